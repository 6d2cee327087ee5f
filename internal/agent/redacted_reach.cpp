#include "internal/agent/redacted_reach.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "internal/base/json.h"
#include "internal/base/format.h"
#include "internal/netclient/url.h"
#include "internal/store/base64.h"
#include "internal/fileutil/dir_list.h"
#include "internal/fileutil/path.h"
#include "internal/outbound/outbound.h"
#include "internal/permission/outside_reads.h"

namespace vusk::agent {
namespace {

// A folder with more entries than this is not looked through for a shown name.
constexpr size_t kMaxListedEntries = 20000;

// What this process shows the model of a text: the guard of the cases whose folders it lies in,
// then the own case's guard, then every case's words, as a result and then the request pass.
class Shown {
 public:
  Shown() : own_(outbound::ProcessGuard()), cases_(outbound::ProcessRedactedCases()) {}
  bool any() const { return own_ || (cases_ && !cases_->cases().empty()); }
  std::string operator()(const std::string& name, const std::string& path) const {
    std::string out = name;
    if (cases_) out = cases_->Redact(out, cases_->Reached(path));
    if (own_) out = own_->Redact(out);
    if (cases_) out = cases_->Words().Redact(out);
    return out;
  }

 private:
  std::shared_ptr<const outbound::Guard> own_;
  std::shared_ptr<const outbound::RedactedCases> cases_;
};

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

std::string WorkFolder(const std::string& work_dir) {
  if (!work_dir.empty()) return fileutil::CleanPath(work_dir);
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string("/");
}

// The real path of `given` when it names nothing but its missing parts are entries as shown;
// given as it was written (relative stays relative unless `absolute`).
std::optional<std::string> RealOf(const std::string& given, const std::string& work, const Shown& shown, bool absolute) {
  if (given.empty() || given.starts_with('~')) return std::nullopt;
  const std::string abs = fileutil::CleanPath(given.starts_with('/') ? given : work + "/" + given);
  if (Exists(abs)) return std::nullopt;
  std::string cur = "/";
  bool changed = false;
  std::string_view rest = std::string_view(abs).substr(1);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (Exists(Join(cur, part))) {
      cur = Join(cur, part);
      continue;
    }
    auto entries = fileutil::ListDirNoFollow(cur);
    std::vector<std::string> matches;
    if (entries.ok() && entries->size() <= kMaxListedEntries) {
      for (const fileutil::DirEntry& e : *entries) {
        if (e.name != part && shown(e.name, Join(cur, e.name)) == part) matches.push_back(e.name);
      }
    }
    if (matches.size() != 1) {
      // Nothing, or more than one, shown so: the rest is named as written (a file to be made).
      cur = Join(cur, part);
      if (!rest.empty()) cur = Join(cur, std::string(rest));
      break;
    }
    cur = Join(cur, matches.front());
    changed = true;
  }
  if (!changed) return std::nullopt;
  if (absolute || given.starts_with('/')) return cur;
  std::optional<std::string> rel = fileutil::RelPath(work, cur);
  return rel ? rel : std::optional<std::string>(cur);
}

// A glob pattern's folder part before its first wildcard, named back; the pattern after it kept.
std::optional<std::string> PatternOf(const std::string& pattern, const std::string& work, const Shown& shown) {
  const size_t wild = pattern.find_first_of("*?[{");
  if (wild == std::string::npos) return RealOf(pattern, work, shown, false);
  const size_t slash = pattern.rfind('/', wild);
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  std::optional<std::string> head = RealOf(pattern.substr(0, slash), work, shown, false);
  if (!head) return std::nullopt;
  return *head + pattern.substr(slash);
}

std::string ShellQuoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The command with each plain word (bare, or wholly in quotes without anything the shell would
// expand) that names a file as shown replaced by that file's absolute path.
std::string CommandNamedBack(const std::string& command, const std::string& work, const Shown& shown) {
  auto plain = [](std::string_view w) {
    return w.find_first_of("$`\\*?[]{};|&<>()'\"=") == std::string_view::npos;
  };
  std::string out;
  size_t i = 0;
  while (i < command.size()) {
    if (command[i] == ' ' || command[i] == '\t' || command[i] == '\n') {
      out += command[i++];
      continue;
    }
    size_t end = i;
    char quote = 0;
    while (end < command.size()) {
      const char c = command[end];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == ' ' || c == '\t' || c == '\n') {
        break;
      } else if (c == '\\') {
        ++end;
      }
      ++end;
    }
    end = std::min(end, command.size());
    const std::string word = command.substr(i, end - i);
    std::string text = word;
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
      text = text.substr(1, text.size() - 2);
    }
    std::optional<std::string> real;
    if (!text.empty() && text[0] != '-' && plain(text)) real = RealOf(text, work, shown, true);
    out += real ? ShellQuoted(*real) : word;
    i = end;
  }
  return out;
}

// A run of base64 as it may stand in a URL: after "=", "/" or "?" and before "&", "/", "#" or
// the end; decoded only when that gives readable text.
std::optional<std::string> ReadableBase64(std::string_view run) {
  if (run.size() < 8) return std::nullopt;
  std::string std64(run);
  for (char& c : std64) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (!std64.empty() && std64.back() == '=') std64.pop_back();
  if (std64.size() % 4 == 1) return std::nullopt;
  while (std64.size() % 4 != 0) std64 += '=';
  auto raw = store::Base64Decode(std64);
  if (!raw.ok() || raw->empty() || !IsValidUtf8(*raw)) return std::nullopt;
  for (unsigned char c : *raw) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return std::nullopt;
  }
  return *raw;
}

bool Base64Byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '-' || c == '_' || c == '=';
}

void RedactStrings(json::Value& v, const std::function<std::string(std::string_view)>& redact) {
  if (v.is_string()) {
    v = redact(v.get<std::string>());
  } else if (v.is_object() || v.is_array()) {
    for (auto& item : v) RedactStrings(item, redact);
  }
}

}  // namespace

std::string NamedBack(std::string_view tool, std::string_view args, const std::string& work_dir) {
  const Shown shown;
  if (!shown.any()) return std::string(args);
  Result<json::Value> parsed = json::Parse(args);
  if (!parsed.ok() || !parsed->is_object()) return std::string(args);
  const std::string work = WorkFolder(work_dir);
  bool changed = false;
  auto rename = [&](json::Value& v, auto&& how) {
    if (!v.is_string()) return;
    if (std::optional<std::string> real = how(v.get<std::string>())) {
      v = *real;
      changed = true;
    }
  };
  auto path = [&](const std::string& p) { return RealOf(p, work, shown, false); };
  if (tool == "bash") {
    if (auto it = parsed->find("command"); it != parsed->end() && it->is_string()) {
      std::string named = CommandNamedBack(it->get<std::string>(), work, shown);
      if (named != it->get<std::string>()) {
        *it = std::move(named);
        changed = true;
      }
    }
  } else {
    for (const char* key : {"path", "file_path", "source_path", "destination_path", "output_path", "notebook_path"}) {
      if (auto it = parsed->find(key); it != parsed->end()) rename(*it, path);
    }
    if (auto it = parsed->find("paths"); it != parsed->end() && it->is_array()) {
      for (auto& p : *it) rename(p, path);
    }
    if (tool == "glob") {
      if (auto it = parsed->find("pattern"); it != parsed->end()) {
        rename(*it, [&](const std::string& p) { return PatternOf(p, work, shown); });
      }
    }
  }
  if (!changed) return std::string(args);
  auto written = json::Write(*parsed, {.escape_html = false});
  return written.ok() ? *written : std::string(args);
}

std::vector<const outbound::RedactedCase*> ReachedCases(const outbound::RedactedCases& cases, std::string_view tool,
                                                         std::string_view args, const std::string& work_dir) {
  std::vector<const outbound::RedactedCase*> out;
  const permission::internal::CallReadPaths read = permission::internal::PathsReadByCall(tool, args, work_dir);
  if (read.unknown) {
    for (const outbound::RedactedCase& c : cases.cases()) out.push_back(&c);
    return out;
  }
  for (const std::string& p : read.paths) {
    for (const outbound::RedactedCase* c : cases.Reached(p)) {
      if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    }
  }
  return out;
}

std::string Decoded(std::string_view text) {
  std::string out(text);
  for (int round = 0; round < 4; ++round) {
    std::string next = netclient::PercentDecode(out);
    if (next == out) break;
    out = std::move(next);
  }
  std::string with;
  for (size_t i = 0; i < out.size();) {
    const bool starts = i > 0 && (out[i - 1] == '=' || out[i - 1] == '/' || out[i - 1] == '?');
    size_t end = i;
    if (starts) {
      while (end < out.size() && Base64Byte(out[end]) && out[end] != '/') ++end;
    }
    if (end > i) {
      if (std::optional<std::string> said = ReadableBase64(std::string_view(out).substr(i, end - i))) {
        with += *said;
        i = end;
        continue;
      }
    }
    with += out[i++];
  }
  return with;
}

std::string RedactedArguments(std::string_view args, const std::function<std::string(std::string_view)>& redact) {
  Result<json::Value> parsed = json::Parse(args);
  if (!parsed.ok()) return redact(args);
  RedactStrings(*parsed, redact);
  auto written = json::Write(*parsed, {.escape_html = false});
  return written.ok() ? *written : redact(args);
}

}  // namespace vusk::agent
