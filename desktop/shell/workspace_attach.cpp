/*
 * Takes files into the active tab's conversation and writes exports to paths picked in the save
 * dialog. A drop is first checked for permission, then for redacted cases, and only then copied as
 * an attachment or referenced in place. An export takes two calls: PickExportFile grants the
 * chosen path and SaveExportFile spends that grant. Both flows rest on OneTimePaths, but with
 * separate lists, so a dropped path never becomes a place to write to.
 */
#include "desktop/shell/workspace_attach.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "desktop/shell/app.h"
#include "desktop/shell/panel_args.h"
#include "desktop/shell/workspace_files.h"
#include "internal/base/strings.h"
#include "internal/control/attachments.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/outbound/redacted_cases.h"
#include "internal/store/base64.h"

namespace vusk::desktop {

namespace {

// Lower case with the dot, the form LowerExt returns; an entry written otherwise would never
// match.
constexpr std::string_view kImageExts[] = {".gif", ".png", ".jpg", ".jpeg", ".webp"};

// The extension of the last element, from its last ".", with the dot; lower-cased.
std::string LowerExt(std::string_view path) {
  const std::string base = fileutil::Base(path);
  const size_t dot = base.rfind('.');
  // "Report.PDF" gives ".pdf" and "a.tar.gz" gives ".gz". A leading dot alone starts a hidden
  // name, not an extension, so ".bashrc" gives "".
  return dot == std::string::npos || dot == 0 ? "" : ToLower(base.substr(dot));
}

bool isImageExt(std::string_view path) {
  const std::string ext = LowerExt(path);
  return std::find(std::begin(kImageExts), std::end(kImageExts), ext) != std::end(kImageExts);
}

// The active tab's workspace, or the working folder without one (as the attachments of a blank
// window have always gone).
std::string AttachBase(App& app) {
  auto base = activeWorkspaceBase(app.tabs());
  return base.ok() ? *base : workspaceBaseFromRoot("");
}

// The nearest existing folder of the workspace root, else the home folder.
std::string DialogDirectory(App& app) {
  // Climbs from the base until a folder exists: with "/w/case" deleted, "/w" is offered. The stops
  // at "/" and "." end the loop, as neither has a parent to climb to.
  std::string dir = AttachBase(app);
  std::error_code ec;
  while (dir != "/" && dir != "." && !std::filesystem::is_directory(dir, ec)) dir = fileutil::Dir(dir);
  if (std::filesystem::is_directory(dir, ec)) return dir;
  const char* home = std::getenv("HOME");
  return home ? home : "/";
}

// A file of a redacted case reaches no other conversation by a drop: a copy would leave the
// case's folder, and an image's text cannot be redacted. Its own conversation takes it as ever
// (its requests carry pseudonyms and no image).
Status refuseAnotherRedactedCase(const std::string& base, const std::string& dropped) {
  const std::shared_ptr<const outbound::RedactedCases> cases = outbound::ProcessRedactedCases();
  if (!cases) return Ok();
  const std::vector<const outbound::RedactedCase*> own = cases->Reached(base);
  // Cases are compared by pointer, which works because both lists come from the same snapshot,
  // kept alive by `cases`. One foreign case is enough to refuse: a base in case A cannot take a
  // path that reaches A and B.
  for (const outbound::RedactedCase* c : cases->Reached(dropped)) {
    if (std::find(own.begin(), own.end(), c) == own.end()) {
      return Error::New("「" + fileutil::Base(dropped) + "」属于已开启程序化脱敏的案件「" + c->name +
                        "」，不能附加到其他会话；请在该案件的会话中使用，发给模型的内容会先脱敏");
    }
  }
  return Ok();
}

// Tries three ways in order: an image is copied and gets a preview, an item inside the workspace
// is referenced in place, and an outside file is copied. Expects the caller to have settled
// whether the path may be used.
Result<json::Value> attachDropped(const std::string& base, const std::string& dropped) {
  struct stat st {};
  // lstat describes a link itself, so a link to a folder does not count as a folder below and has
  // to pass the no-links open instead.
  if (::lstat(dropped.c_str(), &st) != 0) return fileutil::OsError("lstat", dropped, errno);
  if (isImageExt(dropped)) {
    // A failed image save is not reported: the file goes on as an ordinary one. A missing preview
    // likewise only leaves out `previewUrl`.
    if (auto saved = control::SaveImageFile(base, dropped); saved.ok()) {
      json::Value item = {{"kind", "attachment"}, {"path", *saved}};
      if (auto url = control::ImageDataURL(base, *saved); url.ok()) item["previewUrl"] = *url;
      return item;
    }
  }
  auto inside = workspacePathForBase(base, dropped);
  if (inside.ok()) {
    const std::string rel = fileutil::RelPath(fileutil::CleanPath(base), *inside).value_or(".");
    // A reference in place must itself be reached through no link.
    auto opened = fileutil::OpenRegularFile(*inside, {.max_bytes = 0, .follow_links = false, .beneath = base});
    // Folders are excused because the open accepts regular files only; for files it serves purely
    // as a check and its result is not read further.
    if (!S_ISDIR(st.st_mode) && !opened.ok()) return opened.error();
    json::Value item = {{"kind", "workspace"}, {"path", rel}};
    if (S_ISDIR(st.st_mode)) item["isDir"] = true;
    return item;
  }
  if (S_ISDIR(st.st_mode)) return Error::New("can only attach files from outside the workspace");
  const std::string saved = VUSK_TRY(control::SaveAttachmentFile(base, dropped));
  return json::Value{{"kind", "attachment"}, {"path", saved}};
}

}  // namespace

void OneTimePaths::Grant(std::string path) {
  // The same path granted twice is held twice and can be taken twice. Entries stand in grant
  // order, so the front is the oldest: with a cap of 64, the 65th grant drops the first.
  std::lock_guard lock(mu_);
  held_.emplace_back(std::move(path), std::chrono::steady_clock::now() + ttl_);
  while (held_.size() > cap_) held_.pop_front();
}

bool OneTimePaths::Take(const std::string& path) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // Expired entries go before the search, so a stale grant cannot match. Search and removal share
  // one lock, so of two callers racing for a single grant only one gets true. Paths are compared
  // as exact strings, without normalizing.
  std::erase_if(held_, [&](const auto& h) { return h.second < now; });
  auto it = std::find_if(held_.begin(), held_.end(), [&](const auto& h) { return h.first == path; });
  if (it == held_.end()) return false;
  held_.erase(it);
  return true;
}

OneTimePaths& windowDroppedPaths() {
  // One list for the whole process, since the window layer and the bound method must meet in the
  // same object.
  static OneTimePaths drops(256, std::chrono::minutes(10));
  return drops;
}

std::pair<std::string, std::string> exportFileFilters(std::string_view mime, std::string_view ext) {
  if (mime == "image/png") return {"PNG 图片 (*.png)", "*.png"};
  if (mime == "text/markdown") return {"Markdown (*.md)", "*.md"};
  if (mime == "application/pdf") return {"PDF (*.pdf)", "*.pdf"};
  if (mime == "application/json") return {"JSON (*.json)", "*.json"};
  // Reached only for other MIME types: ".docx" gives the label "DOCX 文件 (*.docx)" with the pattern
  // "*.docx", while "" and "." have nothing after the dot and fall to the filter for any file.
  if (ext.size() > 1) {
    std::string upper(ext.substr(1));
    // toupper is undefined for negative values, hence the cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {upper + " 文件 (*" + std::string(ext) + ")", "*" + std::string(ext)};
  }
  return {"全部文件 (*.*)", "*.*"};
}

std::string safeExportFilename(std::string_view name) {
  const std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) return "vusk-session.md";
  return fileutil::Base(trimmed);
}

void registerAttachmentMethods(App& app) {
  BoundMethods& m = app.methods();
  m.Register("SavePastedImage", [&app](const json::Value& args) -> Result<json::Value> {
    return VUSK_TRY(control::SaveImageDataURL(AttachBase(app), argString(args, 0)));
  });
  m.Register("SaveClipboardImage", [&app](const json::Value&) -> Result<json::Value> {
    return VUSK_TRY(control::SaveClipboardImage(AttachBase(app)));
  });
  m.Register("SavePastedFile", [&app](const json::Value& args) -> Result<json::Value> {
    return VUSK_TRY(control::SaveAttachmentDataURL(AttachBase(app), argString(args, 0), argString(args, 1)));
  });
  m.Register("AttachmentDataURL", [&app](const json::Value& args) -> Result<json::Value> {
    return VUSK_TRY(control::ImageDataURL(AttachBase(app), argString(args, 0)));
  });
  m.Register("AttachDropped", [&app](const json::Value& args) -> Result<json::Value> {
    const std::string dropped = argString(args, 0);
    const std::string base = AttachBase(app);
    // The empty test comes first because front() on an empty string is undefined.
    if (dropped.empty() || dropped.front() != '/') return Error::New("attach " + dropped + ": not an absolute path");
    // Outside the workspace only what the window's drop delivered: the page cannot name
    // ~/.ssh/id_rsa and have it copied into the conversation.
    if (!workspacePathForBase(base, dropped).ok() && !windowDroppedPaths().Take(dropped)) {
      return Error::New("attach " + dropped + ": not a dropped file");
    }
    VUSK_TRY(refuseAnotherRedactedCase(base, dropped));
    return attachDropped(base, dropped);
  });

  // Shared by the two lambdas below, which keep it alive; a grant lasts a day, leaving time
  // between picking and saving.
  auto exports = std::make_shared<OneTimePaths>(64, std::chrono::hours(24));
  m.Register("PickExportFile", [&app, exports](const json::Value& args) -> Result<json::Value> {
    Dialogs* dialogs = app.dialogs();
    if (dialogs == nullptr) return std::string();
    const std::string name = safeExportFilename(argString(args, 0));
    const std::string ext = LowerExt(name);
    const auto [filter, pattern] = exportFileFilters(argString(args, 1), ext);
    std::string chosen = VUSK_TRY(dialogs->ChooseSaveFile({.title = "导出会话",
                                                           .defaultDirectory = DialogDirectory(app),
                                                           .defaultFilename = name,
                                                           .filterName = filter,
                                                           .filterPattern = pattern}));
    // A cancelled dialog and a missing one both give "", and no path is granted.
    if (chosen.empty()) return std::string();
    // `ext` is that of the proposed name: with "vusk-session.md" proposed, "notes" becomes
    // "notes.md" but "notes.txt" stays as typed.
    if (!ext.empty() && LowerExt(chosen).empty()) {
      // The dialog asked before replacing the name as typed; a file standing under the name
      // with the extension is the lawyer's and is never replaced unasked.
      chosen += ext;
      struct stat st {};
      // lstat also finds a dangling link, which stat would report as free.
      if (::lstat(chosen.c_str(), &st) == 0) {
        return Error::New("已有同名文件「" + fileutil::Base(chosen) + "」，请重新选择保存位置或文件名");
      }
    }
    // Granted after the extension is added, so the page must hand back exactly the returned
    // string.
    exports->Grant(chosen);
    return chosen;
  });
  m.Register("SaveExportFile", [exports](const json::Value& args) -> Result<json::Value> {
    const std::string path = argString(args, 0);
    if (TrimSpace(path).empty()) return json::Value();
    const bool b64 = argBool(args, 2);
    std::string bytes = argString(args, 1);
    // Decoding comes before Take so that a bad payload leaves the grant for another try; a failed
    // write, coming after it, does not.
    if (b64) bytes = VUSK_TRY(store::Base64Decode(bytes).Wrap("decode export payload"));
    if (!exports->Take(path)) return Error::New("export " + path + ": not a path chosen in the save dialog");
    // An export holds case material: private, and whole or not at all.
    VUSK_TRY(fileutil::AtomicWriteFile(path, bytes, 0600));
    return json::Value();
  });
}

}  // namespace vusk::desktop
