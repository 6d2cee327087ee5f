/*
 * Searches, saves and deletes documents below a knowledge base folder whose location is read from
 * a JSON settings file. Each tool keeps only the path of that file and works out the folder anew
 * on each call, so a changed setting takes effect without a new tool. Saving and deleting first
 * send the relative path through resolveKBPath, which yields a real path inside the real root or
 * an error, and then change the file under a call context confined to that root. Searching passes
 * the root and query to the knowledge index and returns its response as JSON.
 */
#include "internal/tool/builtin/knowledge_base.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/filecas/filecas.h"
#include "internal/filecas/root.h"
#include "internal/fileutil/read.h"
#include "internal/knowledgeindex/search.h"
#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/confine.h"
#include "internal/tool/builtin/stored_keys.h"

namespace vusk::builtin {
namespace fs = std::filesystem;
namespace {

// Placed below the home's Documents folder, or used alone as a relative path when HOME is unset or
// empty.
constexpr std::string_view kDefaultFolder = "VUSKHalvane知识库";
// The owner may write, everyone may read.
constexpr uint32_t kDocumentMode = 0644;

// Lexical cleaning: separators collapsed, "." and ".." resolved, no trailing slash, "." for empty.
std::string Clean(std::string_view p) {
  // Works on the text alone and never looks at the disk, so symbolic links are left for
  // resolveKBPath. "a//b/../c/" becomes "a/c", while "a/../../b" becomes "../b", keeping the
  // leading ".." that resolveKBPath tests for.
  std::string out = fs::path(std::string(p)).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// Shared by the check on the written path and the check on the resolved one, so both refusals read
// the same.
Error Escapes() { return Error::New("path escapes knowledge base root"); }

// `err` is passed in because building the message may change errno.
Error Errno(const char* op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + std::strerror(err));
}

// A missing or null limit gives 0, which is handed to the search as it is. A string or a fraction
// is an error, not a silent default.
Result<int64_t> ReadLimit(const json::Value& obj) {
  auto it = obj.find("limit");
  if (it == obj.end() || it->is_null()) return int64_t{0};
  if (!it->is_number_integer()) return Error::New("field \"limit\" must be an integer");
  return it->get<int64_t>();
}

// A root or, for an account's settings that name none, the refusal.
Result<std::string> RootOf(std::string_view settings) {
  // Empty only when a settings file was given but names no usable root; with an empty `settings`
  // there is always some default folder.
  std::string root = knowledgeBaseRoot(settings);
  if (root.empty()) return Error::New("no knowledge base is set up for this account");
  return root;
}

// Holds the settings path, not the root. An empty path stands for the login's own settings.
class SearchTool : public tool::Tool {
 public:
  explicit SearchTool(std::string settings) : settings_(std::move(settings)) {}
  std::string Name() const override { return "knowledge_base_search"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override {
    return "Search the local legal knowledge base with incremental SQLite full-text indexing. Returns "
           "heading-aware excerpts and stable source/hash citations. Use it before answering from the user's "
           "knowledge base, and cite the returned citation field.";
  }
  std::string Schema() const override {
    json::Value props = json::Value::object();
    props["query"] = {{"type", "string"}, {"description", "The legal question, phrase, statute, case, or topic to find."}};
    props["limit"] = {{"type", "integer"},
                      {"minimum", 1},
                      {"maximum", 50},
                      {"description", "Maximum results; defaults to 8."}};
    // A literal schema of strings: the writer never refuses it.
    return json::Write(json::Value{{"type", "object"}, {"properties", props}, {"required", {"query"}}}).value();
  }
  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view raw) const override {
    std::string query;
    int64_t limit = 0;
    // The lambda gives VUSK_TRY a place to return to: a failed step leaves only the decoding, and
    // the line after it can put one prefix on every argument error.
    Status decoded = [&]() -> Status {
      json::Value obj = VUSK_TRY(ParseArgs(raw));
      VUSK_TRY(ReadString(obj, "query", query));
      limit = VUSK_TRY(ReadLimit(obj));
      return Ok();
    }();
    if (!decoded.ok()) return Error::Wrap("knowledge_base_search: invalid args", decoded.error());
    auto root = RootOf(settings_);
    if (!root.ok()) return Error::Wrap("knowledge_base_search", root.error());
    auto resp = knowledgeindex::Search(ctx.ctx, *root, query, {.Limit = limit, .ForceSync = false});
    if (!resp.ok()) return Error::Wrap("knowledge_base_search", resp.error());
    auto text = json::Write(knowledgeindex::ResponseJSON(*resp));
    if (!text.ok()) return Error::Wrap("knowledge_base_search: encode response", text.error());
    return std::move(text).value();
  }

 private:
  std::string settings_;
};

// Writes one document and can also name beforehand the file a call would write. ArtifactPaths and
// Execute both go through resolveKBPath, so they agree on the target as long as the settings and
// the folders stay the same.
class SaveTool : public tool::Tool, public tool::ArtifactReporter {
 public:
  explicit SaveTool(std::string settings) : settings_(std::move(settings)) {}
  std::string Name() const override { return "knowledge_base_save"; }
  bool ReadOnly() const override { return false; }
  std::string Description() const override {
    return "Save a document to the legal knowledge base (知识库). Use this to store legal templates, case notes, "
           "legal research, statutes analysis, or any reference material that should persist for future use. The "
           "knowledge base is organized by category (法律法规, 实务指南, 案例库, 模板文档, etc.). Create "
           "subdirectories with path like \"模板文档/民事起诉状\" to organize content.";
  }
  std::string Schema() const override {
    json::Value props = json::Value::object();
    props["path"] = {{"type", "string"},
                     {"description",
                      "Relative path within the knowledge base, e.g. \"模板文档/民事起诉状.md\" or "
                      "\"法律法规/公司法要点.md\". Use forward slashes. Include .md extension for markdown files."}};
    props["content"] = {{"type", "string"}, {"description", "The full content of the document to save."}};
    props["summary"] = {{"type", "string"},
                        {"description", "Optional one-line summary of what was saved, shown to the user."}};
    // A literal schema of strings: the writer never refuses it.
    return json::Write(
        json::Value{{"type", "object"}, {"properties", props}, {"required", {"path", "content"}}}).value();
  }

  Result<std::vector<std::string>> ArtifactPaths(std::string_view raw) const override {
    json::Value obj = VUSK_TRY(ParseArgs(raw));
    std::string path;
    VUSK_TRY(ReadString(obj, "path", path));
    // A blank path is refused here by name; otherwise it would clean to "." and be reported as
    // leaving the root.
    if (TrimSpace(path).empty()) return Error::New("path is required");
    return std::vector<std::string>{VUSK_TRY(resolveKBPath(path, settings_))};
  }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view raw) const override {
    std::string path, content, summary;
    Status decoded = [&]() -> Status {
      json::Value obj = VUSK_TRY(ParseArgs(raw));
      VUSK_TRY(ReadString(obj, "path", path));
      VUSK_TRY(ReadString(obj, "content", content));
      VUSK_TRY(ReadString(obj, "summary", summary));
      return Ok();
    }();
    if (!decoded.ok()) return Error::Wrap("knowledge_base_save: invalid args", decoded.error());
    // Only a truly empty path stops here. One made of spaces goes on to resolveKBPath, which trims
    // it and refuses it.
    if (path.empty()) return Error::New("knowledge_base_save: path is required");
    // An empty document is refused, so a call that left out its content cannot blank an existing
    // file.
    if (content.empty()) return Error::New("knowledge_base_save: content is required");
    // Resolved before any folder is made, so a refused path leaves no new directories behind.
    auto target = resolveKBPath(path, settings_);
    if (!target.ok()) return Error::Wrap("knowledge_base_save", target.error());
    const std::string root = knowledgeBaseRoot(settings_);
    if (Status st = mkdirAllAnchored(root); !st.ok()) {
      return Error::Wrap("knowledge_base_save: failed to create root", st.error());
    }
    // The root must exist by now. Its real path is needed because the target is a real path too,
    // and a root reached through a link would not be a prefix of it.
    auto real_root = realPath(root);
    if (!real_root.ok()) return Error::Wrap("knowledge_base_save: resolve root", real_root.error());
    const std::vector<std::string> roots = {*real_root};
    // Creates the folders between the root and the file, held to the same root list as the write
    // below.
    if (Status st = mkdirParent(roots, *target); !st.ok()) {
      return Error::Wrap("knowledge_base_save: failed to create directories", st.error());
    }
    // The write uses the guard of this confined context, not the caller's, so it is bound to the
    // knowledge base root and not to the roots the caller came with.
    const tool::CallContext confined = confinedContext(ctx, roots);
    if (Status st = filecas::GuardedWrite(confined.guard, *target, content, kDocumentMode); !st.ok()) {
      return Error::Wrap("knowledge_base_save: failed to write", st.error());
    }
    // Shows the path as the call gave it, not the resolved one. A summary replaces the whole
    // message, so the path is then not shown.
    return summary.empty() ? "Saved to knowledge base: " + path : summary;
  }

 private:
  std::string settings_;
};

// Removes one regular file. The file type is checked before the guarded removal, so directories
// and special files are turned away with their own messages.
class DeleteTool : public tool::Tool {
 public:
  explicit DeleteTool(std::string settings) : settings_(std::move(settings)) {}
  std::string Name() const override { return "knowledge_base_delete"; }
  bool ReadOnly() const override { return false; }
  std::string Description() const override {
    return "Delete a file from the legal knowledge base (知识库). Use this to remove outdated or incorrect "
           "documents. Directory deletion is intentionally unavailable; manage empty folders in the file manager.";
  }
  std::string Schema() const override {
    json::Value props = json::Value::object();
    props["path"] = {{"type", "string"},
                     {"description", "Relative path of a regular file within the knowledge base, e.g. \"模板文档/旧版本.md\"."}};
    // A literal schema of strings: the writer never refuses it.
    return json::Write(json::Value{{"type", "object"}, {"properties", props}, {"required", {"path"}}}).value();
  }
  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view raw) const override {
    std::string path;
    Status decoded = [&]() -> Status {
      json::Value obj = VUSK_TRY(ParseArgs(raw));
      return ReadString(obj, "path", path);
    }();
    if (!decoded.ok()) return Error::Wrap("knowledge_base_delete: invalid args", decoded.error());
    if (path.empty()) return Error::New("knowledge_base_delete: path is required");
    auto target = resolveKBPath(path, settings_);
    if (!target.ok()) return Error::Wrap("knowledge_base_delete", target.error());
    // stat would follow a link, but the target has already been resolved, and resolveKBPath
    // refuses a link as the last name.
    struct stat st {};
    if (::stat(target->c_str(), &st) != 0) return Error::New("knowledge_base_delete: " + path + " not found");
    if (S_ISDIR(st.st_mode)) {
      return Error::New(
          "knowledge_base_delete: directory deletion is disabled for safety; remove empty folders in the file "
          "manager");
    }
    // Catches what is neither directory nor file, such as a FIFO, a socket or a device.
    if (!S_ISREG(st.st_mode)) return Error::New("knowledge_base_delete: only regular files can be deleted");
    // Nothing is created here, unlike in saving: the file was just found, so its root exists.
    auto real_root = realPath(knowledgeBaseRoot(settings_));
    if (!real_root.ok()) return Error::Wrap("knowledge_base_delete: resolve root", real_root.error());
    const tool::CallContext confined = confinedContext(ctx, {*real_root});
    // Goes through the guard of the confined context, as the write in saving does, and not through
    // a plain unlink.
    if (Status s = filecas::GuardedRemove(confined.guard, *target); !s.ok()) {
      return Error::Wrap("knowledge_base_delete: failed to delete", s.error());
    }
    return "Deleted from knowledge base: " + path;
  }

 private:
  std::string settings_;
};

}  // namespace

// Empty when HOME is unset or not an absolute path, which knowledgeBaseRoot treats as having no
// settings. A HOME of "/home/u" gives "/home/u/.vusk/knowledge-base.json".
std::string loginKnowledgeBaseSettings() {
  const char* home = std::getenv("HOME");
  return home == nullptr || home[0] != '/' ? std::string() : (fs::path(home) / ".vusk" / "knowledge-base.json").string();
}

// Tries the settings file first and a default second. Empty `settings` means the login's own file;
// anything else is an account's file, for which the result may be empty, so callers must handle
// that or go through RootOf.
std::string knowledgeBaseRoot(std::string_view settings) {
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env == nullptr ? "" : home_env;
  const bool login = settings.empty();
  const std::string file = login ? loginKnowledgeBaseSettings() : std::string(settings);
  // Without a home there is neither a settings file nor a Documents folder to look in, so the bare
  // folder name is returned, relative to the working directory.
  if (login && home.empty()) return std::string(kDefaultFolder);
  // The desktop writes this small file; anything that is not a regular file of at most 1 MiB
  // (a FIFO, /dev/zero) is ignored rather than waited on.
  auto text = file.empty() ? Result<std::string>(Error::New("no settings"))
                           : fileutil::ReadRegularFile(file, {.max_bytes = size_t{1} << 20});
  // An unreadable file, broken JSON, and a missing or non-string "root" all fall through to the
  // default at the end and raise no error.
  if (text.ok()) {
    auto v = json::Parse(*text);
    if (v.ok() && v->is_object()) {
      auto it = v->find("root");
      if (it != v->end() && it->is_string()) {
        const std::string root(TrimSpace(it->get<std::string>()));
        // The tilde is expanded here because no shell does it. With HOME "/home/u", "~/kb" loses
        // its first two characters and becomes "/home/u/kb".
        if (!home.empty() && root == "~") return home;
        if (!home.empty() && root.rfind("~/", 0) == 0) return (fs::path(home) / root.substr(2)).string();
        // Only absolute paths are taken. A relative one such as "kb" is ignored like a missing
        // setting, as it would depend on the working directory.
        if (!root.empty() && root.front() == '/') return root;
      }
    }
  }
  // An account's knowledge base is only ever the one it chose: never the login's default.
  if (!login || home.empty()) return {};
  return (fs::path(home) / "Documents" / std::string(kDefaultFolder)).string();
}

// Turns a path given by a call into the real path to act on, or an error. The text is checked
// first, then the last name on disk, then the resolved location; each step catches what the one
// before cannot see.
Result<std::string> resolveKBPath(std::string_view rel, std::string_view settings) {
  const std::string root = VUSK_TRY(RootOf(settings));
  const std::string cleaned = Clean(TrimSpace(rel));
  // Indexing the first character is fine because Clean never returns an empty string. The test is
  // for "../" with its slash, so a file named "..notes" is still allowed.
  if (cleaned == "." || cleaned == ".." || cleaned[0] == '/' || cleaned.rfind("../", 0) == 0) return Escapes();
  const std::string real_root = VUSK_TRY(realPath(root));
  // Built from the unresolved root and name so that lstat sees a link in the last place; realPath
  // would already have followed it. A missing file is accepted, since a save may create it.
  const std::string joined = (fs::path(root) / cleaned).string();
  struct stat st {};
  if (::lstat(joined.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return Error::New("final knowledge base path must not be a symbolic link");
  } else if (errno != ENOENT) {
    return Errno("lstat", joined, errno);
  }
  const std::string real_target = VUSK_TRY(realPath(joined));
  // Catches a linked folder on the way: if "laws" inside the root points elsewhere, "laws/a.md"
  // passes the text check but its real path lies outside the real root.
  if (!within(real_root, real_target)) return Escapes();
  // Asked about the real path, so reaching a stored key file by way of a linked folder is refused
  // as well.
  VUSK_TRY(refuseStoredKeyFile(real_target));
  return real_target;
}

// The New functions take the settings path directly; the Bind functions below take it from the
// workspace and ignore their second argument.
tool::ToolPtr NewKnowledgeBaseSearch(std::string settings) { return std::make_shared<SearchTool>(std::move(settings)); }
tool::ToolPtr NewKnowledgeBaseSave(std::string settings) { return std::make_shared<SaveTool>(std::move(settings)); }
tool::ToolPtr NewKnowledgeBaseDelete(std::string settings) { return std::make_shared<DeleteTool>(std::move(settings)); }
tool::ToolPtr BindKnowledgeBaseSearch(const Workspace& ws, const std::vector<std::string>&) {
  return NewKnowledgeBaseSearch(ws.KnowledgeBaseSettings);
}
tool::ToolPtr BindKnowledgeBaseSave(const Workspace& ws, const std::vector<std::string>&) {
  return NewKnowledgeBaseSave(ws.KnowledgeBaseSettings);
}
tool::ToolPtr BindKnowledgeBaseDelete(const Workspace& ws, const std::vector<std::string>&) {
  return NewKnowledgeBaseDelete(ws.KnowledgeBaseSettings);
}

}  // namespace vusk::builtin
