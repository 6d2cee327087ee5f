#include "desktop/core/crash_scrub.h"

#include <cstdlib>
#include <vector>

#include "desktop/core/patterns.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {
namespace {

constexpr std::string_view kRedactedPath = "[redacted-path]";

// Characters that end a path inside a text (those that also end a user name, less the slashes).
bool EndsPath(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '"' || c == '\'' ||
         c == ':';
}
bool PathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '~' || c == '/' || c == '\\' || static_cast<unsigned char>(c) >= 0x80;
}

// Replaces `home` where it stands as a whole path (not inside a longer name) with "~", and the
// path below it with "~/[redacted-path]".
std::string RedactOwnHome(std::string text, std::string_view home) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find(home, i);
    if (at == std::string::npos) break;
    size_t end = at + home.size();
    const bool starts_clean = at == 0 || !PathChar(text[at - 1]);
    const bool ends_clean = end == text.size() || text[end] == '/' || text[end] == '\\' || !PathChar(text[end]);
    if (!starts_clean || !ends_clean) {
      out.append(text, i, end - i);
      i = end;
      continue;
    }
    out.append(text, i, at - i);
    if (end < text.size() && (text[end] == '/' || text[end] == '\\')) {
      while (end < text.size() && !EndsPath(text[end])) ++end;
      out += "~/";
      out += kRedactedPath;
    } else {
      out += "~";
    }
    i = end;
  }
  out.append(text, i, std::string::npos);
  return out;
}

std::vector<std::string> OwnHomes() {
  std::vector<std::string> homes;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/') {
    std::string cleaned = fileutil::CleanPath(h);
    if (cleaned != "/") homes.push_back(cleaned);
  }
  if (homes.empty() || homes[0] != "/root") homes.push_back("/root");
  // The longer first, so that a home inside another is taken whole.
  if (homes.size() == 2 && homes[1].size() > homes[0].size()) std::swap(homes[0], homes[1]);
  return homes;
}

// Home folders of any user: the prefix stays, the user name becomes "_", the rest of the path
// "[redacted-path]".
std::string RedactOtherHomes(std::string_view text) {
  const RE2& re = Patterns().homePathPattern;
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match[2];
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, match, 2)) {
    size_t start = static_cast<size_t>(match[0].data() - text.data());
    size_t end = start + match[0].size();
    out.append(text.substr(pos, start - pos));
    out.append(match[1].data(), match[1].size());
    out += "_";
    if (end < text.size() && (text[end] == '/' || text[end] == '\\')) {
      const char separator = text[end];
      while (end < text.size() && !EndsPath(text[end])) ++end;
      out += separator;
      out += kRedactedPath;
    }
    pos = end;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

void ReplaceAll(std::string* text, const RE2& re, std::string_view rewrite) {
  RE2::GlobalReplace(text, re, re2::StringPiece(rewrite.data(), rewrite.size()));
}

}  // namespace

std::string RedactHomePaths(std::string_view text) {
  std::string s(text);
  for (const std::string& home : OwnHomes()) s = RedactOwnHome(std::move(s), home);
  return RedactOtherHomes(s);
}

std::string ScrubSensitiveText(std::string_view text) {
  const PatternTable& p = Patterns();
  std::string s = RedactHomePaths(text);
  ReplaceAll(&s, p.scrubEmailPattern, "[redacted-email]");
  ReplaceAll(&s, p.bearerTokenPattern, "Bearer [redacted]");
  ReplaceAll(&s, p.secretAssignmentPattern, "\\1=[redacted]");
  ReplaceAll(&s, p.secretEnvNamePattern, "[redacted-env]");
  ReplaceAll(&s, p.jwtPattern, "[redacted-jwt]");
  ReplaceAll(&s, p.apiKeyPattern, "[redacted-key]");
  ReplaceAll(&s, p.longHexPattern, "[redacted-hex]");
  ReplaceAll(&s, p.longBase64Pattern, "[redacted-token]");
  ReplaceAll(&s, p.longTokenPattern, "[redacted-token]");
  return s;
}

std::string_view CutUTF8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t n = limit;
  // Back off over at most three continuation bytes to the start of the character cut in two.
  for (int k = 0; k < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++k) --n;
  if ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n = limit;  // not UTF-8 anyway
  return text.substr(0, n);
}

std::string SanitizeCrashField(std::string_view text, size_t limit) {
  std::string s = RedactHomePaths(TrimSpace(text));
  return std::string(CutUTF8(s, limit));
}

std::string SanitizeCrashText(std::string_view text, size_t limit) {
  std::string s = ScrubSensitiveText(text);
  return std::string(CutUTF8(TrimSpace(s), limit));
}

}  // namespace vusk::desktop
