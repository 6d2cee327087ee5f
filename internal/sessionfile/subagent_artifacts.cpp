/*
 * Stores and finds subagent runs by the metadata record that lies beside each transcript.
 * SubagentMetaJSON and ParseSubagentMeta turn a record into text and back, with optional fields
 * surviving the trip. Listing goes from folder entries to references to parsed records, and keeps
 * those whose parent matches. Deletion runs on that same listing, so whatever the listing skips
 * also stays on disk. No state is held between calls; the folder is read anew each time.
 */
#include "internal/sessionfile/subagent_artifacts.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/fileutil/dir_list.h"
#include "internal/fileutil/oserror.h"
#include "internal/store/private_files.h"

namespace vusk::sessionfile {
namespace {

constexpr std::string_view kMetaSuffix = ".meta.json";

std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

// The names of the regular files in `dir` (links and folders left out), sorted; ENOENT kept on
// the error of a missing folder.
Result<std::vector<std::string>> RegularFiles(const std::string& dir) {
  std::vector<fileutil::DirEntry> entries = VUSK_TRY(fileutil::ListDirNoFollow(dir));
  std::vector<std::string> names;
  for (auto& e : entries) {
    if (e.kind == fileutil::EntryKind::kFile) names.push_back(std::move(e.name));
  }
  return names;
}

// The reference of a metadata file's name, or "" when the name is not one.
std::string RefOfMetaName(const std::string& name) {
  // The size test comes first so that the subtraction cannot wrap, and it also refuses a bare
  // ".meta.json", which would leave no reference.
  if (name.size() <= kMetaSuffix.size() ||
      name.compare(name.size() - kMetaSuffix.size(), kMetaSuffix.size(), kMetaSuffix) != 0) {
    return "";
  }
  std::string ref = name.substr(0, name.size() - kMetaSuffix.size());
  // "sa_1.meta.json" gives "sa_1", while "notes.meta.json" gives "" because "notes" lacks the
  // "sa_" start.
  return ValidSubagentRef(ref) ? ref : "";
}

}  // namespace

// References are joined into file paths, so keeping out "/" and "." means that a valid one names
// an entry directly in the folder. The bare "sa_" passes.
bool ValidSubagentRef(std::string_view ref) {
  if (ref.size() < 3 || ref.substr(0, 3) != "sa_") return false;
  return std::all_of(ref.begin(), ref.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::string SubagentMetaJSON(const SubagentMeta& meta) {
  json::Value v = json::Value::object();
  v["ref"] = meta.Ref;
  v["createdAt"] = FormatTimestamp(meta.CreatedAt);
  v["updatedAt"] = FormatTimestamp(meta.UpdatedAt);
  v["status"] = meta.Status;
  v["kind"] = meta.Kind;
  v["name"] = meta.Name;
  v["workspaceRoot"] = meta.WorkspaceRoot;
  if (!meta.ParentSession.empty()) v["parentSession"] = meta.ParentSession;
  if (!meta.ParentToolCallID.empty()) v["parentToolCallId"] = meta.ParentToolCallID;
  v["systemPromptHash"] = meta.SystemPromptHash;
  // A missing scope is written as null and an empty list as a list, since the parser tells the two
  // apart.
  v["toolScope"] = meta.ToolScope ? json::Value(*meta.ToolScope) : json::Value(nullptr);
  v["toolSchemaHash"] = meta.ToolSchemaHash;
  v["model"] = meta.Model;
  v["effort"] = meta.Effort;
  json::WriteOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return json::Write(v, opts).value();  // texts and a list of texts: never refused
}

Result<SubagentMeta> ParseSubagentMeta(std::string_view text) {
  json::Value v = VUSK_TRY(json::Parse(text));
  if (!v.is_object()) return Error::New("metadata is not a JSON object");
  SubagentMeta meta;
  // An absent or null key leaves the field at its default; a value of another type fails the whole
  // parse with the key named.
  auto text_of = [&](const char* key, std::string& out) -> Status {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Error::New(std::string("field \"") + key + "\" must be a string");
    out = it->get<std::string>();
    return Ok();
  };
  // An absent, null or empty time keeps the default Timestamp; other text has to parse.
  auto time_of = [&](const char* key, Timestamp& out) -> Status {
    std::string s;
    VUSK_TRY(text_of(key, s));
    if (s.empty()) return Ok();
    out = VUSK_TRY(ParseTimestamp(s));
    return Ok();
  };
  VUSK_TRY(text_of("ref", meta.Ref));
  VUSK_TRY(time_of("createdAt", meta.CreatedAt));
  VUSK_TRY(time_of("updatedAt", meta.UpdatedAt));
  VUSK_TRY(text_of("status", meta.Status));
  VUSK_TRY(text_of("kind", meta.Kind));
  VUSK_TRY(text_of("name", meta.Name));
  VUSK_TRY(text_of("workspaceRoot", meta.WorkspaceRoot));
  VUSK_TRY(text_of("parentSession", meta.ParentSession));
  VUSK_TRY(text_of("parentToolCallId", meta.ParentToolCallID));
  VUSK_TRY(text_of("systemPromptHash", meta.SystemPromptHash));
  VUSK_TRY(text_of("toolSchemaHash", meta.ToolSchemaHash));
  VUSK_TRY(text_of("model", meta.Model));
  VUSK_TRY(text_of("effort", meta.Effort));
  // Null or absent leaves ToolScope unset, whereas an empty list sets it to a list of no names.
  auto scope = v.find("toolScope");
  if (scope != v.end() && !scope->is_null()) {
    if (!scope->is_array()) return Error::New("field \"toolScope\" must be a list");
    std::vector<std::string> names;
    for (const auto& n : *scope) {
      if (!n.is_string()) return Error::New("field \"toolScope\" must hold texts");
      names.push_back(n.get<std::string>());
    }
    meta.ToolScope = std::move(names);
  }
  return meta;
}

// For one run's three files only the metadata name yields a reference, so a run is counted once
// and a transcript without metadata is not seen.
Result<std::vector<std::string>> SubagentMetaRefs(const std::string& folder) {
  std::vector<std::string> names = VUSK_TRY(RegularFiles(folder));
  std::vector<std::string> refs;
  for (const std::string& name : names) {
    std::string ref = RefOfMetaName(name);
    if (!ref.empty()) refs.push_back(std::move(ref));
  }
  return refs;
}

Result<std::vector<SubagentArtifact>> ListSubagentsByParent(const std::string& session_dir,
                                                            const std::string& parent_session) {
  const std::string dir = Trimmed(session_dir);
  const std::string parent = Trimmed(parent_session);
  std::vector<SubagentArtifact> out;
  // An empty parent must stop here: it would equal the trimmed ParentSession of records that name
  // none, and DeleteSubagentsByParent would then remove those runs.
  if (dir.empty() || parent.empty()) return out;
  const std::string folder = dir + "/subagents";
  Result<std::vector<std::string>> refs = SubagentMetaRefs(folder);
  if (!refs.ok()) {
    // A missing folder means that there are no runs yet; other errors reach the caller.
    if (fileutil::ErrnoOf(refs.error()) == ENOENT) return out;
    return refs.error();
  }
  for (const std::string& ref : *refs) {
    const std::string meta_path = folder + "/" + ref + std::string(kMetaSuffix);
    std::string data = VUSK_TRY(store::ReadPrivateFile(meta_path, kMaxSubagentMetaBytes));
    Result<SubagentMeta> meta = ParseSubagentMeta(data);
    // A record that does not parse is passed over, but a failed read above ends the listing with
    // its error.
    if (!meta.ok() || Trimmed(meta->ParentSession) != parent) continue;
    // Paths come from the metadata file's name, not from the "ref" inside the record. The
    // transcript and the audit log are not checked for existence.
    const std::string session_path = folder + "/" + ref + ".jsonl";
    out.push_back({ref, session_path, meta_path, session_path + ".auditlog", *meta});
  }
  return out;
}

// The listing is complete before the first unlink, so an error in it removes nothing.
Status DeleteSubagentsByParent(const std::string& session_dir, const std::string& parent_session) {
  std::vector<SubagentArtifact> runs = VUSK_TRY(ListSubagentsByParent(session_dir, parent_session));
  for (const SubagentArtifact& run : runs) {
    for (const std::string& path : {run.SessionPath, run.MetaPath, run.AuditPath}) {
      // ENOENT counts as removed, which lets a run without an audit log pass.
      if (unlink(path.c_str()) != 0 && errno != ENOENT) return fileutil::OsError("remove", path, errno);
    }
  }
  return Ok();
}

}  // namespace vusk::sessionfile
