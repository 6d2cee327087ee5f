#include "internal/sessionfile/legacy_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <set>
#include <vector>

#include "internal/base/json_raw.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/sessionaudit/audit.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/json_stream.h"
#include "internal/sessionfile/session.h"
#include "internal/sessionfile/subagent_artifacts.h"
#include "internal/store/private_files.h"

namespace vusk::sessionfile {

namespace fs = std::filesystem;

namespace {

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<struct timespec> MTime(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

int64_t Nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

void SetMTime(const std::string& p, const std::optional<struct timespec>& t) {
  if (!t) return;
  struct timespec ts[2] = {*t, *t};
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

std::optional<std::string> ReadAll(const std::string& p) {
  auto text = store::ReadPrivateFile(p);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

bool SameDirPath(const std::string& a, const std::string& b) {
  fs::path ca = fs::path(a).lexically_normal(), cb = fs::path(b).lexically_normal();
  if (ca == cb) return true;
  std::error_code e1, e2;
  fs::path aa = fs::absolute(ca, e1), ab = fs::absolute(cb, e2);
  return !e1 && !e2 && aa.lexically_normal() == ab.lexically_normal();
}

std::string Join(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

// Names in a directory in lexical order; nullopt when it cannot be listed.
std::optional<std::vector<fs::directory_entry>> List(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> out;
  for (const auto& e : it) out.push_back(e);
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.path().filename() < y.path().filename(); });
  return out;
}

bool IsMessageFormat(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  std::string_view s(buf, static_cast<size_t>(n));
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\r' || s[0] == '\n')) s.remove_prefix(1);
  return s.substr(0, 8) == "{\"role\":";
}

// Parsed values of a JSON stream up to the end or the first value that does not parse.
std::vector<std::pair<json::Value, std::string_view>> ReadValues(std::string_view data) {
  std::vector<std::pair<json::Value, std::string_view>> out;
  json::ReadOptions opts;
  opts.allow_duplicate_keys = true;
  size_t i = detail::SkipJSONSpace(data, 0);
  while (i < data.size()) {
    size_t end = detail::JSONValueEnd(data, i);
    if (end == std::string_view::npos) break;
    auto v = json::Parse(data.substr(i, end - i), opts);
    if (!v.ok()) break;
    out.emplace_back(std::move(v).value(), data.substr(i, end - i));
    i = detail::SkipJSONSpace(data, end);
  }
  return out;
}

std::string RandomPart() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng());
}

// Writes `data` to `target` through an exclusively created temporary name and a rename.
Status WriteViaTemp(const std::string& target, std::string_view data, const std::string& prefix) {
  std::string dir = fs::path(target).parent_path().string();
  if (dir.empty()) dir = ".";
  VUSK_TRY(store::MakePrivateDirs(dir));
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    tmp = Join(dir, prefix + RandomPart() + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fileutil::OsError("open", tmp, errno);
  bool ok = true;
  while (ok && !data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) data.remove_prefix(static_cast<size_t>(n));
  }
  int err = errno;
  ok = ok && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return fileutil::OsError("write", target, err);
  }
  return Ok();
}

// A converting copy: nested legacy tool calls become flat ones, everything else is kept.
Status TransformAndCopyJsonl(const std::string& source, const std::string& target) {
  auto data = ReadAll(source);
  if (!data) return fileutil::OsError("open", source, errno ? errno : EIO);
  std::string out;
  for (auto& [value, raw] : ReadValues(*data)) {
    bool nested = value.is_object() && value.contains("role") && value["role"] == "assistant" &&
                  value.contains("tool_calls") && value["tool_calls"].is_array() && !value["tool_calls"].empty();
    if (nested) {
      for (const auto& call : value["tool_calls"]) {
        nested = nested && call.is_object() && call.contains("function") && call["function"].is_object();
        if (!nested) break;
        auto str_or_missing = [](const json::Value& o, const char* k) { return !o.contains(k) || o[k].is_string(); };
        nested = str_or_missing(call, "id") && str_or_missing(call["function"], "name") &&
                 str_or_missing(call["function"], "arguments");
      }
    }
    if (!nested) {
      out += VUSK_TRY(json::Compact(raw, /*escape_html=*/true)) + "\n";
      continue;
    }
    json::Map line = json::Map::parse(value.dump());
    json::Value calls = json::Value::array();
    for (const auto& call : value["tool_calls"]) {
      const auto& fn = call["function"];
      calls.push_back(json::Value{{"id", call.value("id", "")},
                                  {"name", fn.value("name", "")},
                                  {"arguments", fn.value("arguments", "")}});
    }
    std::string calls_text = VUSK_TRY(json::Write(calls));
    line["tool_calls"] = json::Map::binary(std::vector<uint8_t>(calls_text.begin(), calls_text.end()));
    // Keys of the rewritten line are sorted; each call keeps the record order of a tool call.
    out += VUSK_TRY(json::Write(line)) + "\n";
  }
  return WriteViaTemp(target, out, ".session.");
}

std::vector<provider::Message> ReconstructSession(const std::string& log, bool& opened) {
  std::vector<provider::Message> out;
  auto data = ReadAll(log);
  opened = data.has_value();
  if (!data) return out;
  std::map<std::string, std::string> names;
  auto str = [](const json::Value& o, const char* k) {
    return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
  };
  for (auto& [ev, raw] : ReadValues(*data)) {
    if (!ev.is_object()) continue;
    std::string type = str(ev, "type");
    provider::Message m;
    if (type == "user.message") {
      m.Role = "user";
      m.Content = str(ev, "text");
      if (m.Content.empty()) continue;
    } else if (type == "model.final") {
      m.Role = "assistant";
      m.Content = str(ev, "content");
      m.ReasoningContent = str(ev, "reasoningContent");
      if (ev.contains("toolCalls") && ev["toolCalls"].is_array()) {
        for (const auto& c : ev["toolCalls"]) {
          if (!c.is_object()) continue;
          provider::ToolCall call;
          call.ID = str(c, "id");
          if (c.contains("function") && c["function"].is_object()) {
            call.Name = str(c["function"], "name");
            call.Arguments = str(c["function"], "arguments");
          }
          names[call.ID] = call.Name;
          m.ToolCalls.push_back(std::move(call));
        }
      }
    } else if (type == "tool.result") {
      m.Role = "tool";
      m.ToolCallID = str(ev, "callId");
      m.Name = names.count(m.ToolCallID) ? names[m.ToolCallID] : "";
      m.Content = str(ev, "output");
    } else {
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

struct SideFile {
  std::string workspace;
  std::string summary;
};

SideFile ReadSideFile(const std::string& dir, const std::string& base) {
  SideFile side;
  auto data = ReadAll(Join(dir, base + ".meta.json"));
  if (!data) return side;
  auto v = json::Parse(*data, json::ReadOptions{0, true});
  if (!v.ok() || !v->is_object()) return side;
  if (v->contains("workspace") && (*v)["workspace"].is_string()) side.workspace = Trim((*v)["workspace"].get<std::string>());
  if (v->contains("summary") && (*v)["summary"].is_string()) side.summary = Trim((*v)["summary"].get<std::string>());
  return side;
}

std::string ProjectFolder(const ProjectMapping& mapping, const std::string& workspace) {
  if (!mapping || workspace.empty() || !IsDir(workspace)) return "";
  return mapping(workspace);
}

// (destination, title) chosen by the legacy side file.
std::pair<std::string, std::string> DestBySide(const std::string& dir, const std::string& base,
                                               const std::string& global, const ProjectMapping& mapping) {
  SideFile side = ReadSideFile(dir, base);
  std::string project = ProjectFolder(mapping, side.workspace);
  return {project.empty() ? global : project, side.summary};
}

struct Routing {
  std::string dest;  // empty: stay
  std::string title;
  bool routed = false;
};

// Phase B and re-homing: by branch metadata, else by the legacy side file. `stranded` turns
// every "no project folder" outcome into "stay".
Routing RouteByMeta(const std::string& dir, const std::string& name, const std::string& global,
                    const ProjectMapping& mapping, bool stranded) {
  std::string base = name.substr(0, name.size() - 6);
  auto meta = LoadBranchMeta(Join(dir, name));
  if (meta.ok() && meta->second) {
    const BranchMeta& m = meta->first;
    std::string title = Trim(m.TopicTitle);
    if (m.Scope == "project") {
      std::string project = ProjectFolder(mapping, m.WorkspaceRoot);
      if (!project.empty()) return {project, title, true};
    }
    if (!m.Scope.empty()) {
      if (stranded) return {"", title, false};
      return {global, title, m.DefaultScope() == "global"};
    }
  }
  SideFile side = ReadSideFile(dir, base);
  std::string project = ProjectFolder(mapping, side.workspace);
  if (stranded) return {project, side.summary, false};
  return {project.empty() ? global : project, side.summary, false};
}

void RecordImportedTitle(const std::string& dest, const std::string& base, const std::string& title) {
  if (title.empty()) return;
  std::string path = Join(dest, kTitlesFile);
  json::Map titles = json::Map::object();
  if (auto data = ReadAll(path)) {
    auto v = json::Parse(*data, json::ReadOptions{0, true});
    if (v.ok() && v->is_object()) titles = json::Map::parse(v->dump());
  }
  std::string key = base + ".jsonl";
  if (titles.contains(key) && titles[key].is_string() && !titles[key].get<std::string>().empty()) return;
  titles[key] = title;
  json::WriteOptions opts;
  opts.indent = "  ";
  auto text = json::Write(titles, opts);
  if (!text.ok()) return;  // the old titles stay; the import itself does not depend on them
  // A private temporary file of its own, never a fixed name that a link could stand under.
  (void)store::ReplacePrivateFile(path, *text, ".titles.");
}

void CopyBranchMetaSidecar(const std::string& source, const std::string& target) {
  auto data = ReadAll(source + ".meta");
  if (!data) return;
  (void)WriteViaTemp(target + ".meta", *data, ".branch.");
}

Status CopyFileIfExists(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return fileutil::OsError("stat", source, errno);
  }
  if (S_ISDIR(st.st_mode) || Exists(target)) return Ok();
  auto data = ReadAll(source);
  if (!data) return fileutil::OsError("read", source, EIO);
  VUSK_TRY(WriteViaTemp(target, *data, ".subagent."));
  SetMTime(target, st.st_mtim);
  return Ok();
}

// Copies transcript, metadata and audit log of every subagent whose parent is `base`.
Status CopySubagentArtifacts(const std::string& src_dir, const std::string& dest_dir, const std::string& base) {
  if (SameDirPath(src_dir, dest_dir) || Trim(base).empty()) return Ok();
  auto runs = ListSubagentsByParent(src_dir, base);
  if (!runs.ok()) return Error::Wrap("read subagents of " + src_dir, runs.error());
  const std::string dest = Join(dest_dir, "subagents");
  std::vector<std::string> failures;
  for (const SubagentArtifact& run : *runs) {
    for (const std::string& file : {run.SessionPath, run.MetaPath, run.AuditPath}) {
      auto s = CopyFileIfExists(file, Join(dest, file.substr(file.find_last_of('/') + 1)));
      if (!s.ok()) failures.push_back(s.error().Text());
    }
  }
  if (failures.empty()) return Ok();
  std::string text;
  for (const auto& f : failures) text += (text.empty() ? "" : "\n") + f;
  return Error::New(text);
}

// A previously unrouted import moved into its project folder.
bool MoveFlatImport(const std::string& global, const std::string& base, const std::string& log,
                    const std::string& target) {
  std::string flat = Join(global, base + ".jsonl");
  auto flat_time = MTime(flat);
  auto log_time = MTime(log);
  if (!flat_time || !log_time) return false;
  if (std::llabs(Nanos(*flat_time) - Nanos(*log_time)) > 2000000000LL) return false;
  if (!store::MakePrivateDirs(fs::path(target).parent_path().string()).ok()) return false;
  return ::rename(flat.c_str(), target.c_str()) == 0;
}

bool NotOlder(const std::string& file, const std::string& log) {
  auto lt = MTime(log);
  if (!lt) return true;
  auto ft = MTime(file);
  return ft && Nanos(*ft) >= Nanos(*lt);
}

std::set<std::string> EventBases(const std::vector<fs::directory_entry>& entries) {
  std::set<std::string> bases;
  for (const auto& e : entries) {
    std::string n = e.path().filename().string();
    if (EndsWith(n, ".events.jsonl")) bases.insert(n.substr(0, n.size() - 13));
  }
  return bases;
}

Result<int> MigrateSubDirectory(const std::string& sub, const std::string& global, const ProjectMapping& mapping) {
  auto entries = List(sub);
  if (!entries) return 0;
  auto events = EventBases(*entries);
  int count = 0;
  for (const auto& e : *entries) {
    std::error_code ec;
    if (e.is_directory(ec)) continue;
    std::string name = e.path().filename().string();
    std::string base, examined = e.path().string(), copy_from;
    bool reconstruct = false;
    if (EndsWith(name, ".events.jsonl")) {
      base = name.substr(0, name.size() - 13);
      std::string msg = Join(sub, base + ".jsonl");
      if (Exists(msg) && IsMessageFormat(msg) && NotOlder(msg, examined)) {
        copy_from = msg;
      } else {
        reconstruct = true;
      }
    } else if (EndsWith(name, ".jsonl")) {
      base = name.substr(0, name.size() - 6);
      if (events.count(base) || !IsMessageFormat(examined)) continue;
      copy_from = examined;
    } else {
      continue;
    }
    auto [dest, title] = DestBySide(sub, base, global, mapping);
    std::string target = Join(dest, base + ".jsonl");
    if (Exists(target)) continue;
    if (reconstruct) {
      bool opened = false;
      auto msgs = ReconstructSession(examined, opened);
      if (msgs.empty()) continue;
      Session s(std::move(msgs));
      auto saved = s.Save(target);
      if (!saved.ok()) return saved.error();
    } else if (!TransformAndCopyJsonl(copy_from, target).ok()) {
      continue;
    }
    SetMTime(target, MTime(examined));
    RecordImportedTitle(dest, base, title);
    ++count;
  }
  return count;
}

int RehomeStrandedSessions(const std::string& source, const std::string& global, const std::string& marker,
                           const ProjectMapping& mapping) {
  if (!mapping) return 0;
  auto cutoff = MTime(Join(global, marker));
  if (!cutoff) return 0;
  auto entries = List(source);
  if (!entries) return 0;
  bool failed = false;
  int count = 0;
  for (const auto& e : *entries) {
    std::string name = e.path().filename().string();
    std::string path = e.path().string();
    if (!EndsWith(name, ".jsonl") || EndsWith(name, ".events.jsonl") || name.rfind("subagent-", 0) == 0) continue;
    auto mtime = MTime(path);
    if (!mtime || Nanos(*mtime) <= Nanos(*cutoff) || !IsMessageFormat(path)) continue;
    Routing r = RouteByMeta(source, name, global, mapping, true);
    if (r.dest.empty() || SameDirPath(r.dest, global)) continue;
    std::string base = name.substr(0, name.size() - 6);
    std::string target = Join(r.dest, name);
    if (Exists(target)) {
      if (!CopySubagentArtifacts(source, r.dest, base).ok()) failed = true;
      continue;
    }
    if (!TransformAndCopyJsonl(path, target).ok()) {
      failed = true;
      continue;
    }
    SetMTime(target, mtime);
    CopyBranchMetaSidecar(path, target);
    if (!CopySubagentArtifacts(source, r.dest, base).ok()) failed = true;
    RecordImportedTitle(r.dest, base, r.title);
    ++count;
  }
  if (!failed) ::utimensat(AT_FDCWD, Join(global, marker).c_str(), nullptr, 0);
  return count;
}

Result<int> MigratePass(const std::string& source, const std::string& global, std::string marker,
                        const ProjectMapping& mapping) {
  if (Trim(marker).empty()) marker = kLegacyMarker;
  if (Exists(Join(global, marker)) && Exists(Join(global, kLegacyMarkerJsonl))) {
    return RehomeStrandedSessions(source, global, marker, mapping);
  }
  auto entries = List(source);
  if (!entries) return 0;
  auto events = EventBases(*entries);
  int count = 0;
  bool artifact_failure = false;

  for (const auto& e : *entries) {  // event logs
    std::string name = e.path().filename().string();
    if (!EndsWith(name, ".events.jsonl")) continue;
    std::string base = name.substr(0, name.size() - 13);
    std::string log = e.path().string();
    auto [dest, title] = DestBySide(source, base, global, mapping);
    std::string target = Join(dest, base + ".jsonl");
    if (Exists(target)) continue;
    bool done = !SameDirPath(dest, global) && MoveFlatImport(global, base, log, target);
    if (!done) {
      std::string msg = Join(source, base + ".jsonl");
      done = Exists(msg) && IsMessageFormat(msg) && NotOlder(msg, log) && TransformAndCopyJsonl(msg, target).ok();
      if (!done) {
        bool opened = false;
        auto msgs = ReconstructSession(log, opened);
        if (msgs.empty()) continue;
        Session s(std::move(msgs));
        auto saved = s.Save(target);
        if (!saved.ok()) return saved.error();
      }
      SetMTime(target, MTime(log));
    }
    RecordImportedTitle(dest, base, title);
    ++count;
  }

  if (!Exists(Join(global, kLegacyMarkerJsonl))) {  // message files and backups
    for (const auto& e : *entries) {
      std::string name = e.path().filename().string();
      std::error_code ec;
      if (e.is_directory(ec) || !EndsWith(name, ".jsonl") || EndsWith(name, ".events.jsonl")) continue;
      std::string base = name.substr(0, name.size() - 6);
      std::string path = e.path().string();
      if (events.count(base) || name.rfind("subagent-", 0) == 0 || !IsMessageFormat(path)) continue;
      Routing r = RouteByMeta(source, name, global, mapping, false);
      std::string target = Join(r.dest, name);
      if (!Exists(target)) {
        if (!TransformAndCopyJsonl(path, target).ok()) continue;
        SetMTime(target, MTime(path));
        if (r.routed) {
          CopyBranchMetaSidecar(path, target);
          if (!CopySubagentArtifacts(source, r.dest, base).ok()) artifact_failure = true;
        }
        RecordImportedTitle(r.dest, base, r.title);
        ++count;
      } else if (r.routed && !CopySubagentArtifacts(source, r.dest, base).ok()) {
        artifact_failure = true;
      }
    }
    for (const auto& e : *entries) {
      std::string name = e.path().filename().string();
      if (!EndsWith(name, ".jsonl.bak")) continue;
      std::string base = name.substr(0, name.size() - 10);
      if (events.count(base) || Exists(Join(source, base + ".jsonl"))) continue;
      auto [dest, title] = DestBySide(source, base, global, mapping);
      std::string target = Join(dest, base + ".jsonl");
      if (Exists(target) || !IsMessageFormat(e.path().string())) continue;
      if (!TransformAndCopyJsonl(e.path().string(), target).ok()) continue;
      SetMTime(target, MTime(e.path().string()));
      RecordImportedTitle(dest, base, title);
      ++count;
    }
  }

  for (const auto& e : *entries) {  // nested sources
    std::error_code ec;
    std::string name = e.path().filename().string();
    if (!e.is_directory(ec) || name == "subagents") continue;
    auto sub = List(e.path().string());
    if (!sub) continue;
    bool holds = std::any_of(sub->begin(), sub->end(), [](const fs::directory_entry& x) {
      std::error_code e3;
      return !x.is_directory(e3) && EndsWith(x.path().filename().string(), ".jsonl");
    });
    if (!holds) continue;
    auto n = MigrateSubDirectory(e.path().string(), global, mapping);
    if (n.ok()) count += *n;
  }

  if (!artifact_failure) {
    std::set<std::string> markers = {marker, kLegacyMarker, kLegacyMarkerEventsHome, kLegacyMarkerEventsConfig,
                                     kLegacyMarkerJsonl};
    if (store::MakePrivateDirs(global).ok()) {
      for (const auto& m : markers) {
        if (Trim(m).empty()) continue;
        // A marker only has to exist: a link or FIFO under its name is never followed or waited on.
        int fd = ::open(Join(global, m).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                        0600);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  return count;
}

}  // namespace

Result<int> MigrateLegacySessions(const std::string& source, const std::string& destination,
                                  const ProjectMapping& mapping) {
  return MigratePass(source, destination, kLegacyMarkerRouted, mapping);
}

Result<int> MigrateLegacySessionsFromConfigDir(const std::string& source, const std::string& destination,
                                               const ProjectMapping& mapping) {
  return MigratePass(source, destination, kLegacyMarkerConfigRouted, mapping);
}

}  // namespace vusk::sessionfile
