/*
 * Handles KEY=value text by two routes that share the same trimming, prefix and quote helpers. For
 * edits, the text is split into lines with their endings, the line functions tell which key a line
 * assigns or marks as cleared, and the lines are joined again. For lookups by path,
 * forEachDotEnvLine loads and walks the file, forEachDotEnvAssignment turns its lines into keys
 * and values, and the envFile functions and readDotEnvFileMap are callbacks on top. Only the first
 * route checks the characters of an assigned key. The record of faults already logged is the one
 * state kept between calls, and a mutex guards it.
 */
#include "internal/config/dotenv.h"

#include <mutex>
#include <set>

#include "internal/base/log.h"
#include "internal/config/files.h"
#include "internal/config/strutil.h"

namespace vusk::config {
namespace {

constexpr std::string_view kExportPrefix = "export ";

std::string_view StripExport(std::string_view s) {
  // substr clamps its length, so a line shorter than the prefix compares unequal instead of
  // throwing. The prefix holds exactly one space, so "export" followed by a tab is not removed.
  if (s.substr(0, kExportPrefix.size()) == kExportPrefix) s.remove_prefix(kExportPrefix.size());
  return s;
}

// A run looks at the same credentials files dozens of times (every provider, tool server and
// child environment asks); a file that stays unreadable is reported once per process, not once
// per look. A different fault of the same file is reported again.
bool FirstReportOf(std::string_view what, std::string_view path, std::string_view detail) {
  static std::mutex mu;
  static std::set<std::string> seen;
  constexpr size_t kMaxRemembered = 256;
  // The NUL separators keep different triples apart: without them ("a", "bc") and ("ab", "c")
  // would give the same key.
  std::string key = std::string(what) + '\0' + std::string(path) + '\0' + std::string(detail);
  std::lock_guard<std::mutex> lock(mu);
  if (seen.count(key)) return false;
  // The set stops growing at 256 keys. A fault first met after that is not remembered, so each
  // look at it returns true and is logged again.
  if (seen.size() < kMaxRemembered) seen.insert(std::move(key));
  return true;
}

}  // namespace

bool isCredentialKey(std::string_view key) {
  if (key.empty() || (key.front() >= '0' && key.front() <= '9')) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

// The quotes need not pair up: 'a" gives a, and a value made only of quotes gives an empty string.
// Blanks inside the quotes stay, because trimming happens before the quotes go.
std::string parseDotEnvValue(std::string_view raw) {
  std::string_view v = TrimSpace(raw);
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!v.empty() && quote(v.front())) v.remove_prefix(1);
  while (!v.empty() && quote(v.back())) v.remove_suffix(1);
  return std::string(v);
}

std::pair<std::string, bool> credentialLineKey(std::string_view line) {
  std::string_view s = TrimSpace(StripExport(TrimSpace(line)));
  if (s.empty() || s.front() == '#') return {"", false};
  size_t eq = s.find('=');
  if (eq == std::string_view::npos) return {"", false};
  std::string key(TrimSpace(s.substr(0, eq)));
  const bool ok = isCredentialKey(key);
  // An invalid key is still returned with false, so "A-B=1" gives {"A-B", false}; callers must
  // test the flag, not whether the key is empty.
  return {std::move(key), ok};
}

std::pair<std::string, bool> credentialClearedLineKey(std::string_view line) {
  std::string_view s = TrimSpace(line);
  // The prefix ends in a space and the line is trimmed first, so a marker with no key after it has
  // lost that space and fails here.
  if (s.substr(0, kCredentialTombstonePrefix.size()) != kCredentialTombstonePrefix) {
    return {"", false};
  }
  std::string key(TrimSpace(s.substr(kCredentialTombstonePrefix.size())));
  if (!isCredentialKey(key)) return {"", false};
  return {std::move(key), true};
}

std::map<std::string, std::string> parseCredentialLines(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> out;
  for (const std::string& line : lines) {
    auto [key, ok] = credentialLineKey(line);
    if (!ok) continue;
    // Repeats the trimming of credentialLineKey so that both look at the same '='. Its ok result
    // guarantees that one exists, so find cannot return npos here.
    std::string_view s = TrimSpace(StripExport(TrimSpace(line)));
    std::string value = parseDotEnvValue(s.substr(s.find('=') + 1));
    // A skipped line does not touch the map, so an earlier valid value of the same key stays.
    if (value.find_first_of("\r\n") != std::string::npos) continue;
    out[key] = std::move(value);
  }
  return out;
}

std::vector<CredentialFileLine> splitCredentialFile(std::string_view content) {
  std::vector<CredentialFileLine> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    CredentialFileLine line;
    if (nl == std::string_view::npos) {
      line.text = std::string(content.substr(start));
      start = content.size();
    } else {
      // With "A=1\r\nB=2", nl is 4 and text_end 3, giving "A=1" with "\r\n", then "B=2" with "".
      // The nl > start test keeps nl - 1 from wrapping when the content begins with a line feed.
      size_t text_end = nl > start && content[nl - 1] == '\r' ? nl - 1 : nl;
      line.text = std::string(content.substr(start, text_end - start));
      line.end = std::string(content.substr(text_end, nl + 1 - text_end));
      start = nl + 1;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Inverse of splitCredentialFile: unchanged lines join to the exact input, since each byte went
// into either text or end.
std::string joinCredentialFile(const std::vector<CredentialFileLine>& lines) {
  std::string out;
  for (const CredentialFileLine& line : lines) out += line.text + line.end;
  return out;
}

std::vector<std::string> credentialLineTexts(const std::vector<CredentialFileLine>& lines) {
  std::vector<std::string> texts;
  for (const CredentialFileLine& line : lines) texts.push_back(line.text);
  return texts;
}

// Everything after the blanks that follow '=' is replaced, a trailing remark included: export K=
// "old" # x with the value new becomes export K= "new". A line without '=' comes back unchanged,
// and the value is inserted without escaping.
std::string reassignCredentialLine(std::string_view line, std::string_view value) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::string(line);
  std::string_view rest = line.substr(eq + 1);
  size_t blanks = 0;
  while (blanks < rest.size() && (rest[blanks] == ' ' || rest[blanks] == '\t')) ++blanks;
  std::string out(line.substr(0, eq + 1 + blanks));
  const char first = blanks < rest.size() ? rest[blanks] : '\0';
  if (first == '"' || first == '\'') return out + first + std::string(value) + first;
  return out + std::string(value);
}

bool forEachDotEnvLine(const std::string& path, const std::function<bool(std::string_view)>& fn,
                       const fileutil::ReadOptions& how) {
  Result<std::optional<std::string>> read = readFileIfExists(path, kDotEnvMaxFileBytes, how);
  if (!read.ok()) {
    const std::string err = read.error().Text();
    if (FirstReportOf("unreadable", path, err)) {
      log::Warn("config", "skipped unreadable .env file", {{"err", err}});
    }
    return false;
  }
  // A file that does not exist is no fault, so it returns false without a warning.
  if (!*read) return false;
  std::string_view text = **read;
  bool warned = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    // The length is measured before a carriage return is dropped, so that byte counts towards the
    // limit.
    if (line.size() > kDotEnvMaxLineBytes) {
      // One over-long value must not hide every key after it; the value itself is not logged.
      if (!warned && FirstReportOf("over-long line", path, "")) {
        log::Warn("config", "skipped over-long .env line", {{"path", path}});
      }
      warned = true;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An early stop by the callback still returns true, as the result only tells whether the file
    // was read. The view passed to fn points into the local buffer and must be copied to outlive
    // the call.
    if (!fn(line)) return true;
  }
  return true;
}

bool forEachDotEnvAssignment(const std::string& path,
                             const std::function<bool(const DotEnvAssignment&)>& fn,
                             const fileutil::ReadOptions& how) {
  return forEachDotEnvLine(path, [&fn](std::string_view raw) {
    std::string_view s = TrimSpace(raw);
    if (s.empty() || s.front() == '#') return true;
    // Nothing checks the key after this, so "export #K=1" yields the key "#K" and "=x" yields an
    // empty key; callbacks must filter for themselves.
    s = StripExport(s);
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) return true;
    DotEnvAssignment a{std::string(TrimSpace(s.substr(0, eq))), parseDotEnvValue(s.substr(eq + 1))};
    return fn(a);
  }, how);
}

std::optional<std::string> envFileValue(const std::string& path, std::string_view key,
                                        const fileutil::ReadOptions& how) {
  std::optional<std::string> found;
  forEachDotEnvAssignment(path, [&](const DotEnvAssignment& a) {
    // Stopping at the first match makes the earliest assignment win, unlike readDotEnvFileMap.
    // "K=" counts as found, with an empty value rather than nullopt.
    if (a.key != key) return true;
    found = a.value;
    return false;
  }, how);
  return found;
}

bool envFileHasValue(const std::string& path, std::string_view key) {
  if (TrimSpace(path).empty()) return false;
  std::optional<std::string> v = envFileValue(path, key);
  return v && !TrimSpace(*v).empty();
}

bool envFileHasClearedKey(const std::string& path, std::string_view key) {
  if (TrimSpace(path).empty()) return false;
  bool found = false;
  // Works on raw lines because forEachDotEnvAssignment drops everything that starts with '#',
  // tombstones included.
  forEachDotEnvLine(path, [&](std::string_view line) {
    auto [k, ok] = credentialClearedLineKey(line);
    found = ok && k == key;
    return !found;
  });
  return found;
}

std::optional<std::map<std::string, std::string>> readDotEnvFileMap(
    const std::string& path, const DotEnvAllow& allow, const fileutil::ReadOptions& how) {
  std::map<std::string, std::string> out;
  bool opened = forEachDotEnvAssignment(path, [&](const DotEnvAssignment& a) {
    if (!a.key.empty() && (!allow || allow(a.key))) out[a.key] = a.value;
    return true;
  }, how);
  if (!opened || out.empty()) return std::nullopt;
  return out;
}

}  // namespace vusk::config
