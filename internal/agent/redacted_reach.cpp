#include "internal/agent/redacted_reach.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/outbound/fold.h"
#include "internal/outbound/outbound.h"
#include "internal/permission/outside_reads.h"
#include "internal/store/base64.h"

namespace vusk::agent {
namespace {

// An edit's file is read whole to find its old text; a larger one is left to the tool.
constexpr size_t kMaxWrittenBackBytes = 16u << 20;

// The guards whose pseudonyms the model may have been shown: the own case's, then each other
// redacted case's.
std::vector<std::shared_ptr<const outbound::Guard>> ShownBy() {
  std::vector<std::shared_ptr<const outbound::Guard>> out;
  if (auto own = outbound::ProcessGuard()) out.push_back(std::move(own));
  if (auto cases = outbound::ProcessRedactedCases()) {
    for (const outbound::RedactedCase& c : cases->cases()) {
      if (c.guard) out.push_back(c.guard);
    }
  }
  return out;
}

std::string WorkFolder(const std::string& work_dir) {
  if (!work_dir.empty()) return fileutil::CleanPath(work_dir);
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string("/");
}

std::string Absolute(const std::string& path, const std::string& work) {
  return fileutil::CleanPath(path.starts_with('/') ? path : work + "/" + path);
}

outbound::PathExists ExistsFrom(const std::string& work) {
  return [work](const std::string& path) {
    struct stat st;
    return ::lstat(Absolute(path, work).c_str(), &st) == 0;
  };
}

// `given` with the pseudonyms of `guards` put back. The own case's guard (the first, `own`) also
// names a file to be made; another case's only one that is there.
Result<std::string> Restored(const std::string& given, const std::vector<std::shared_ptr<const outbound::Guard>>& guards,
                             bool own, const std::string& work) {
  const outbound::PathExists exists = ExistsFrom(work);
  std::string out = given;
  for (size_t i = 0; i < guards.size(); ++i) {
    std::string next = VUSK_TRY(guards[i]->RestorePath(out, exists));
    if (next != out && ((own && i == 0) || exists(next))) out = std::move(next);
  }
  return out;
}

// A glob pattern's folder part before its first wildcard, named back; the pattern after it kept.
Result<std::string> PatternOf(const std::string& pattern, const std::vector<std::shared_ptr<const outbound::Guard>>& guards,
                              bool own, const std::string& work) {
  const size_t wild = pattern.find_first_of("*?[{");
  if (wild == std::string::npos) return Restored(pattern, guards, own, work);
  const size_t slash = pattern.rfind('/', wild);
  if (slash == std::string::npos || slash == 0) return pattern;
  return VUSK_TRY(Restored(pattern.substr(0, slash), guards, own, work)) + pattern.substr(slash);
}

std::string ShellQuoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The command with each plain word (bare, or wholly in quotes without anything the shell would
// expand) that names a file as shown replaced by that file's absolute path: a file that is there,
// or a new one in a folder that is there (a copy's or an output's target), which gets the party's
// name as a file tool's new file does. A word that names nothing there stays as written, so text
// that merely holds a pseudonym ("echo 当事人甲") is not made a path. Words end at blanks and at
// the shell's operators outside quotes ("cd '…';ls", "cat '…'|wc").
Result<std::string> CommandNamedBack(const std::string& command,
                                     const std::vector<std::shared_ptr<const outbound::Guard>>& guards, bool own,
                                     const std::string& work) {
  auto plain = [](std::string_view w) {
    return w.find_first_of("$`\\*?[]{};|&<>()'\"=") == std::string_view::npos;
  };
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  auto op = [](char c) { return c == ';' || c == '|' || c == '&' || c == '<' || c == '>' || c == '(' || c == ')'; };
  const outbound::PathExists exists = ExistsFrom(work);
  // A new file in a folder that is there.
  auto made_in = [&](const std::string& text) -> Result<std::string> {
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) return text;
    const std::string folder = text.substr(0, slash);
    const std::string real_folder = exists(folder) ? folder : VUSK_TRY(Restored(folder, guards, false, work));
    if (!exists(real_folder)) return text;
    const std::string name = text.substr(slash + 1);
    const std::string real_name = own ? guards.front()->RestoreText(name) : name;
    return real_folder == folder && real_name == name ? text : real_folder + "/" + real_name;
  };
  std::string out;
  size_t i = 0;
  while (i < command.size()) {
    if (blank(command[i]) || op(command[i])) {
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
      } else if (blank(c) || op(c)) {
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
    std::string real = text;
    if (!text.empty() && text[0] != '-' && plain(text) && !exists(text)) {
      real = VUSK_TRY(Restored(text, guards, false, work));
      if (real == text) real = VUSK_TRY(made_in(text));
    }
    out += real != text ? ShellQuoted(Absolute(real, work)) : word;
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

}  // namespace

Result<std::string> NamedBack(std::string_view tool, std::string_view args, const std::string& work_dir) {
  const std::vector<std::shared_ptr<const outbound::Guard>> guards = ShownBy();
  if (guards.empty()) return std::string(args);
  const bool own = outbound::ProcessGuard() != nullptr;
  const std::string work = WorkFolder(work_dir);
  Result<json::Value> parsed = json::Parse(args);
  if (!parsed.ok() || !parsed->is_object()) return std::string(args);
  bool changed = false;
  auto rename = [&](std::string_view key, auto&& how) -> Status {
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string()) return Ok();
    std::string real = VUSK_TRY(how(it->get<std::string>()));
    if (real != it->get<std::string>()) {
      *it = std::move(real);
      changed = true;
    }
    return Ok();
  };
  if (tool == "bash") {
    VUSK_TRY(rename("command", [&](const std::string& c) { return CommandNamedBack(c, guards, own, work); }));
  } else {
    const outbound::PathExists exists = ExistsFrom(work);
    for (size_t i = 0; i < guards.size(); ++i) {
      const std::string now = *json::Write(*parsed, {.escape_html = false});
      auto next = json::Parse(VUSK_TRY(guards[i]->RestorePathArguments(now, exists)));
      if (!next.ok() || !next->is_object() || *next == *parsed) continue;
      // The own case's guard names files to be made too; another case's only those there.
      const bool makes = own && i == 0;
      auto take = [&](json::Value& mine, const json::Value& theirs) {
        if (mine != theirs && theirs.is_string() && (makes || exists(theirs.get<std::string>()))) {
          mine = theirs;
          changed = true;
        }
      };
      for (auto& [key, value] : parsed->items()) {
        const json::Value& theirs = (*next)[key];
        if (value.is_array() && theirs.is_array() && value.size() == theirs.size()) {
          for (size_t k = 0; k < value.size(); ++k) take(value[k], theirs[k]);
        } else {
          take(value, theirs);
        }
      }
    }
    if (tool == "glob") {
      VUSK_TRY(rename("pattern", [&](const std::string& p) { return PatternOf(p, guards, own, work); }));
    }
  }
  if (!changed) return std::string(args);
  return json::Write(*parsed, {.escape_html = false});
}

Result<std::string> WrittenBack(std::string_view tool, std::string_view args, const std::string& work_dir) {
  const bool pleading = tool == "fill_pleading_template";
  if (tool != "write_file" && tool != "edit_file" && tool != "multi_edit" && !pleading) return std::string(args);
  Result<json::Value> parsed = json::Parse(args);
  const char* path_key = pleading ? "output_path" : "path";
  if (!parsed.ok() || !parsed->is_object() || !parsed->value(path_key, json::Value()).is_string()) return std::string(args);
  const std::string path = Absolute(parsed->value(path_key, ""), WorkFolder(work_dir));
  std::vector<std::shared_ptr<const outbound::Guard>> guards;
  if (auto own = outbound::ProcessGuard()) guards.push_back(std::move(own));
  if (auto cases = outbound::ProcessRedactedCases()) {
    for (const outbound::RedactedCase* c : cases->Reached(path)) {
      if (c->guard) guards.push_back(c->guard);
    }
  }
  if (guards.empty()) return std::string(args);
  // What the file holds now, for an edit's old text and a whole write over it; a file that
  // cannot be read is the tool's to report.
  const std::optional<std::string> now = [&]() -> std::optional<std::string> {
    auto read = fileutil::ReadRegularFile(path, {.max_bytes = kMaxWrittenBackBytes});
    return read.ok() ? std::optional<std::string>(std::move(*read)) : std::nullopt;
  }();
  bool changed = false;
  auto put_back = [&](json::Value& holder, std::string_view key, bool found) -> Status {
    auto it = holder.find(key);
    if (it == holder.end() || !it->is_string()) return Ok();
    std::string text = it->get<std::string>();
    for (const auto& g : guards) text = found && now ? g->RestoreFound(text, *now) : g->RestoreText(text);
    const bool stands = now && now->find(text) != std::string::npos;
    if (found && !stands && std::any_of(guards.begin(), guards.end(), [&](const auto& g) { return g->HoldsMask(text); })) {
      return Error::New(std::string(outbound::kMaskedOldText));
    }
    if (text != it->get<std::string>()) {
      *it = std::move(text);
      changed = true;
    }
    return Ok();
  };
  if (pleading) {
    // A pleading's fields, as the template prints them.
    for (const char* group : {"fields", "checkboxes"}) {
      auto it = parsed->find(group);
      if (it == parsed->end() || !it->is_object()) continue;
      std::vector<std::string> keys;
      for (const auto& [key, value] : it->items()) keys.push_back(key);
      for (const std::string& key : keys) VUSK_TRY(put_back(*it, key, false));
    }
  } else if (tool == "write_file") {
    VUSK_TRY(put_back(*parsed, "content", false));
    const std::string content = parsed->value("content", "");
    for (const auto& g : guards) {
      if (now && g->HoldsMask(content) && !g->HoldsMask(*now) && g->HoldsMask(g->Redact(*now))) {
        return Error::New(std::string(outbound::kMaskedWholeWrite));
      }
    }
  } else if (tool == "edit_file") {
    VUSK_TRY(put_back(*parsed, "old_string", true));
    VUSK_TRY(put_back(*parsed, "new_string", false));
  } else if (auto edits = parsed->find("edits"); edits != parsed->end() && edits->is_array()) {
    for (json::Value& edit : *edits) {
      if (!edit.is_object()) continue;
      VUSK_TRY(put_back(edit, "old_string", true));
      VUSK_TRY(put_back(edit, "new_string", false));
    }
  }
  if (!changed) return std::string(args);
  return json::Write(*parsed, {.escape_html = false});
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
  const std::string out = outbound::UndoPercentEscapes(text);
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

}  // namespace vusk::agent
