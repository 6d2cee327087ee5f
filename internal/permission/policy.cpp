// The policy's decision over the subjects of a call.
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/real_path.h"
#include "internal/permission/match.h"
#include "internal/permission/outside_reads.h"
#include "internal/permission/permission.h"

namespace vusk::permission {
namespace {

using internal::Refs;

constexpr std::array<std::string_view, 7> kSubjectKeys = {
    "command", "file_path", "path", "output_path", "source_path", "destination_path", "pattern"};

std::vector<Rule> ParseRules(const std::vector<std::string>& texts) {
  std::vector<Rule> out;
  for (const std::string& text : texts) {
    if (std::optional<Rule> rule = ParseRule(text)) out.push_back(std::move(*rule));
  }
  return out;
}

// The value under `key` when it is a non-empty text.
std::string TextField(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void AddOnce(std::vector<std::string>* out, std::string s) {
  if (!s.empty() && std::find(out->begin(), out->end(), s) == out->end()) {
    out->push_back(std::move(s));
  }
}

// The path with its links resolved; for a file not there yet, its folder's.
std::string RealPath(const std::string& abs) {
  if (std::optional<std::string> real = fileutil::RealPath(abs)) return *real;
  const std::string dir = fileutil::Dir(abs);
  if (dir == abs) return {};
  if (std::optional<std::string> real = fileutil::RealPath(dir)) {
    return fileutil::CleanPath(*real + "/" + fileutil::Base(abs));
  }
  return {};
}

// The spellings of a file subject that deny and ask rules see: as given, cleaned, absolute and
// relative to the working folder, and both again with links resolved, so that "./secrets/x",
// "a/../secrets/x", the absolute path and a link into the folder all meet `Edit(secrets/*)`.
std::vector<std::string> PathSpellings(std::string_view subject, std::string_view work_dir) {
  std::vector<std::string> out{std::string(subject)};
  if (subject.empty()) return out;
  AddOnce(&out, fileutil::CleanPath(subject));
  std::string base(work_dir);
  if (base.empty()) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) base = cwd;
  }
  if (base.empty() || base.front() != '/') return out;
  base = fileutil::CleanPath(base);
  const std::string abs = subject.front() == '/'
                              ? fileutil::CleanPath(subject)
                              : fileutil::CleanPath(base + "/" + std::string(subject));
  const std::string real = RealPath(abs);
  const std::string real_base = RealPath(base);
  for (const auto& [path, root] : {std::pair{abs, base}, std::pair{real, real_base}}) {
    if (path.empty()) continue;
    AddOnce(&out, path);
    std::optional<std::string> rel = fileutil::RelPath(root, path);
    if (rel && fileutil::IsBelow(*rel)) AddOnce(&out, *rel);
  }
  return out;
}

// Whether a path of a file-changing call lies in a repository's own folder: its configuration
// (core.fsmonitor, aliases, filters), hooks and links to other repositories are programs that
// git runs later outside every sandbox, so the sandbox keeps commands from writing there and a
// file tool's write there is asked in every mode.
bool InRepositoryFolder(const std::vector<std::string>& spellings) {
  for (const std::string& s : spellings) {
    if (s.empty() || s.front() != '/') continue;
    for (size_t at = 0; at < s.size();) {
      const size_t slash = std::min(s.find('/', at), s.size());
      if (ToLowerASCII(std::string_view(s).substr(at, slash - at)) == ".git") return true;
      at = slash + 1;
    }
  }
  return false;
}

const Rule* FirstMatchOfAnySpelling(const std::vector<const Rule*>& rules, std::string_view tool,
                                    std::string_view subject, std::string_view work_dir) {
  if (tool == "bash") return internal::FirstMatchAnywhere(rules, tool, subject);
  for (const std::string& spelling : PathSpellings(subject, work_dir)) {
    if (const Rule* r = internal::FirstMatchAnywhere(rules, tool, spelling)) return r;
  }
  return nullptr;
}

}  // namespace

namespace internal {

bool ChangesRepositoryFolder(std::string_view tool, std::string_view subject,
                             std::string_view work_dir) {
  return IsFileMutationTool(tool) && !subject.empty() &&
         InRepositoryFolder(PathSpellings(subject, work_dir));
}

}  // namespace internal

Policy New(std::string_view mode, const std::vector<std::string>& allow,
           const std::vector<std::string>& ask, const std::vector<std::string>& deny) {
  Policy p;
  p.Mode = ParseDecision(mode);
  p.Allow = ParseRules(allow);
  p.Ask = ParseRules(ask);
  p.Deny = ParseRules(deny);
  p.Tightened = std::make_shared<Tightening>();
  return p;
}

void Tightening::Add(bool deny_mode, const std::vector<Rule>& ask, const std::vector<Rule>& deny, bool ask_mode) {
  std::lock_guard lock(mu_);
  added_.deny_mode = added_.deny_mode || deny_mode;
  added_.ask_mode = added_.ask_mode || ask_mode;
  for (const auto& [from, to] : {std::pair{&ask, &added_.ask}, std::pair{&deny, &added_.deny}}) {
    for (const Rule& r : *from) {
      if (std::find(to->begin(), to->end(), r) == to->end()) to->push_back(r);
    }
  }
}

Tightening::Added Tightening::Get() const {
  std::lock_guard lock(mu_);
  return added_;
}

void Tightening::SetLookup(std::function<void()> look_up) {
  std::lock_guard lock(mu_);
  look_up_ = std::move(look_up);
}

void Tightening::LookUp() {
  std::lock_guard one(look_up_mu_);
  std::function<void()> look_up;
  {
    std::lock_guard lock(mu_);
    look_up = look_up_;
  }
  // Called without mu_: the lookup Adds.
  if (look_up) look_up();
}

Policy Policy::Narrowed() const {
  Policy out = *this;
  if (!Tightened) return out;
  const Tightening::Added added = Tightened->Get();
  if (added.deny_mode) {
    out.Mode = Decision::Deny;
  } else if (added.ask_mode && out.Mode == Decision::Allow) {
    out.Mode = Decision::Ask;
  }
  out.Ask.insert(out.Ask.end(), added.ask.begin(), added.ask.end());
  out.Deny.insert(out.Deny.end(), added.deny.begin(), added.deny.end());
  return out;
}

std::vector<std::string> Subjects(std::string_view args) {
  if (TrimSpace(args).empty()) return {};
  // The last of duplicate keys wins, as in the tools' own argument decoding.
  Result<json::Value> parsed = json::Parse(args, {.allow_duplicate_keys = true});
  if (!parsed.ok() || !parsed->is_object()) return {};
  const json::Value& object = *parsed;
  std::string source = TextField(object, "source_path");
  std::string destination = TextField(object, "destination_path");
  if (!source.empty() && !destination.empty()) {
    std::vector<std::string> out{source};
    if (destination != source) out.push_back(std::move(destination));
    return out;
  }
  for (std::string_view key : kSubjectKeys) {
    if (std::string value = TextField(object, key); !value.empty()) return {std::move(value)};
  }
  return {};
}

Verdict Policy::ExplainSubjects(std::string_view tool, bool read_only,
                                const std::vector<std::string>& subjects, bool talks_outside) const {
  auto one = [&](std::string_view subject) -> Verdict {
    const std::vector<const Rule*> deny = Refs(Deny);
    if (const Rule* r = FirstMatchOfAnySpelling(deny, tool, subject, WorkDir)) {
      return {Decision::Deny, *r};
    }
    const std::vector<const Rule*> ask = Refs(Ask);
    if (const Rule* r = FirstMatchOfAnySpelling(ask, tool, subject, WorkDir)) {
      return {Decision::Ask, *r};
    }
    const std::vector<const Rule*> allow = Refs(Allow);
    const internal::ShellPlace place{WorkDir, WriteRoots};
    const Rule* allowed = internal::AllowMatches(allow, tool, subject, place);
    if (internal::ChangesRepositoryFolder(tool, subject, WorkDir) &&
        (allowed == nullptr || allowed->Subject.empty())) {
      // Only a rule that names the path lets it through; the mode and a whole-tool rule do not.
      return {Decision::Ask, std::nullopt};
    }
    // Under the mode deny only reading runs: an allow rule lets a read through (one that sends
    // its request beyond this machine needs it), never a change.
    if (allowed != nullptr && (read_only || Mode != Decision::Deny)) {
      return {Decision::Allow, *allowed};
    }
    if (read_only && !talks_outside) return {Decision::Allow, std::nullopt};
    return {Mode, std::nullopt};
  };
  if (subjects.empty()) return one("");
  std::optional<Verdict> asked;
  std::optional<Verdict> allowed;
  for (const std::string& subject : subjects) {
    Verdict v = one(subject);
    if (v.decision == Decision::Deny) return v;
    if (v.decision == Decision::Ask && !asked) asked = std::move(v);
    if (v.decision == Decision::Allow && !allowed) allowed = std::move(v);
  }
  if (asked) return *asked;
  return allowed ? *allowed : Verdict{Decision::Allow, std::nullopt};
}

std::vector<std::string> CallSubjects(std::string_view tool, std::string_view args) {
  std::vector<std::string> out = Subjects(args);
  if (tool == "bash" || out.empty()) return out;
  Result<json::Value> parsed = json::Parse(args, {.allow_duplicate_keys = true});
  if (!parsed.ok() || !parsed->is_object()) return out;
  for (std::string_view key : kSubjectKeys) AddOnce(&out, TextField(*parsed, key));
  return out;
}

Verdict Policy::Explain(std::string_view tool, bool read_only, std::string_view args) const {
  return internal::WithReadRules(*this, ExplainSubjects(tool, read_only, CallSubjects(tool, args)),
                                 tool, args);
}

Decision Policy::Decide(std::string_view tool, bool read_only, std::string_view args) const {
  return Explain(tool, read_only, args).decision;
}

Decision Policy::DecideSubject(std::string_view tool, bool read_only,
                               std::string_view subject) const {
  // The subject of a prompt (whether a mode may answer it): the Read rules hold for it too.
  const json::Value args = {{tool == "bash" ? "command" : "path", std::string(subject)}};
  return internal::WithReadRules(*this, ExplainSubjects(tool, read_only, {std::string(subject)}),
                                 tool, args.dump())
      .decision;
}

Decision Policy::DecideSubjects(std::string_view tool, bool read_only,
                                const std::vector<std::string>& subjects) const {
  return ExplainSubjects(tool, read_only, subjects).decision;
}

}  // namespace vusk::permission
