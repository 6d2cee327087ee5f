/*
 * Matches shell patterns against names and expands a pattern into existing paths. MatchPattern
 * cuts the pattern with ScanChunk into pieces, each an optional star and the text after it, and
 * MatchChunk takes one such piece off the front of the name; after a star the piece is tried
 * further and further along. ExpandGlob resolves the folder part first, calling itself while that
 * part holds wildcards, and GlobDir matches the last element in each folder found. A malformed
 * pattern is an error, whereas a folder that can't be read just adds nothing.
 */
#include "internal/tool/builtin/glob_match.h"

#include <sys/stat.h>

#include "internal/fileutil/path.h"
#include "internal/tool/builtin/ignore_walk.h"

namespace vusk::builtin {
namespace {

Error BadPattern() { return Error::New(std::string(kBadPatternText)); }

// One code point of `s` and its byte length; an invalid byte counts as one replacement.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  // char may be signed, and the comparisons with 0x80 and above need the plain byte value.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return {0xFFFD, 0};
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n = 0;
  char32_t r = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    // `min` is the smallest code point that needs this length. The bytes C3 A9 give r = 3, then (3
    // << 6) | 0x29 = 0xE9 with length 2.
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (s.size() < n) return {0xFFFD, 1};
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range: C0 AF would decode to
  // 0x2F, below the minimum 0x80 for two bytes.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, n};
}

// A class member: an escaped or plain character other than "-" and "]" at the start.
Result<char32_t> ClassChar(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return BadPattern();
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return BadPattern();
  }
  auto [r, n] = DecodeRune(chunk);
  // A real U+FFFD in the pattern is three bytes long, so the length of 1 tells an invalid byte
  // from it.
  const bool invalid = r == 0xFFFD && n == 1 && static_cast<unsigned char>(chunk[0]) >= 0x80;
  chunk.remove_prefix(n);
  // A class still needs its closing bracket, so running out here is malformed. This also lets the
  // caller read chunk[0] after a success.
  if (invalid || chunk.empty()) return BadPattern();
  return r;
}

// Splits off the next run of stars and the chunk up to the following unbracketed star.
void ScanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  // `*a[*]b*c` gives star = true and the chunk `a[*]b`, and leaves `*c` in the pattern.
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      // Steps over the escaped character, so `\*` stays inside the chunk. A backslash at the very
      // end is left for MatchChunk to report.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// Matches `chunk` at the start of `s`; on success `rest` is what is left of `s`. The whole
// chunk is parsed even after a mismatch so that malformed classes are always reported.
Result<bool> MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  bool failed = false;
  while (!chunk.empty()) {
    // From here on only the pattern is read; the reads of s[0] below rely on this flag when the
    // name has run out.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [rune, n] = DecodeRune(s);
          r = rune;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        // Only `^` negates; `!` is an ordinary member.
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          // The bracket closes the class only after a first member, so `[]` and `[]a]` are
          // malformed.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          const char32_t lo = VUSK_TRY(ClassChar(chunk));
          char32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            hi = VUSK_TRY(ClassChar(chunk));
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        // For `[^a]` and the character b, match is false and negated true, so it passes; for a
        // both are true and it fails.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          // Takes a whole code point, so one `?` covers a two-byte letter.
          s.remove_prefix(DecodeRune(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        // Without its backslash the next character is compared literally, even if it is `[`, `?`
        // or `*`.
        chunk.remove_prefix(1);
        if (chunk.empty()) return BadPattern();
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return false;
  rest = s;
  return true;
}

// stat follows links, so a link to a folder counts as a folder.
bool IsDirPath(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Appends the names in `dir` matching `pattern` (one element) to `out`.
Status GlobDir(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  // A path that is no folder is passed over quietly; ExpandGlob hands in every match of the folder
  // part, files included.
  if (!IsDirPath(dir)) return Ok();
  auto entries = readDirSorted(dir);
  if (!entries.ok()) return Ok();
  for (const DirEntry& e : *entries) {
    if (VUSK_TRY(MatchPattern(pattern, e.name))) {
      out.push_back(fileutil::CleanPath(joinPath(dir, e.name)));
    }
  }
  return Ok();
}

}  // namespace

bool HasGlobMeta(std::string_view pattern) {
  // The backslash counts as well: an escaped name is not the literal file name and has to go
  // through matching.
  return pattern.find_first_of("*?[\\") != std::string_view::npos;
}

Result<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    ScanChunk(pattern, star, chunk);
    if (star && chunk.empty()) {
      // A trailing star takes the rest of the element.
      return name.find('/') == std::string_view::npos;
    }
    std::string_view rest;
    auto ok = MatchChunk(chunk, name, rest);
    // The last chunk must use up the name: `ab` on `abc` leaves `c` and is not accepted.
    if (ok.ok() && *ok && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (!ok.ok()) return ok.error();
    bool advanced = false;
    if (star) {
      // The star taking nothing was tried above, so this starts with one byte swallowed and stops
      // at a slash. For `*.go` on `a.b.go`, the tries at 1 and 2 fail and the one at 3 matches.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto m = MatchChunk(chunk, name.substr(i + 1), rest);
        if (!m.ok()) return m.error();
        if (*m) {
          // `*.c` on `x.c.c` first fits at 1 with `.c` left over, so the search goes on to the fit
          // at the end.
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // No match; the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      ScanChunk(pattern, star, chunk);
      std::string_view ignored;
      // Matching against an empty name only checks the syntax, so `a*[` on `x` is an error and not
      // a plain mismatch.
      VUSK_TRY(MatchChunk(chunk, "", ignored));
    }
    return false;
  }
  return name.empty();
}

Result<std::vector<std::string>> ExpandGlob(const std::string& pattern) {
  // Checked up front, because otherwise a malformed pattern would go unnoticed whenever no folder
  // entry is there to match against it.
  VUSK_TRY(MatchPattern(pattern, ""));
  std::vector<std::string> out;
  if (!HasGlobMeta(pattern)) {
    struct stat st {};
    // lstat looks at the link itself, so a link with a missing target is still found.
    if (lstat(pattern.c_str(), &st) == 0) out.push_back(pattern);
    return out;
  }
  const size_t slash = pattern.rfind('/');
  std::string dir = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  if (dir.empty()) {
    dir = ".";
  } else if (dir != "/") {
    dir.pop_back();
  }
  if (!HasGlobMeta(dir)) {
    VUSK_TRY(GlobDir(dir, file, out));
    return out;
  }
  // Each level has to work on a shorter pattern, or the recursion would not end.
  if (dir == pattern) return BadPattern();
  for (const std::string& d : VUSK_TRY(ExpandGlob(dir))) VUSK_TRY(GlobDir(d, file, out));
  return out;
}

}  // namespace vusk::builtin
