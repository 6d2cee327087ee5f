/*
 * Compiles ignore lines into rules and decides a path by trying them from last to first, so the
 * first hit is the answer. A rule without wildcards is compared byte for byte, a "*literal"
 * basename rule by its ending, and the others go through a recursive wildcard matcher. That
 * matcher reports why it failed, which lets enclosing stars stop retrying early; callers of
 * `WildMatch` see only match or no match. The rule list is filled by the constructor and only read
 * afterwards.
 */
#include "internal/tool/builtin/ignore_match.h"

#include <cstddef>

namespace vusk::builtin {
namespace {

// `kAbortAll` means the text ran out or a bracket expression is malformed, so giving a star more
// text cannot help. `kAbortToStarStar` means a star that may not cross "/" is stuck at one, so
// only an enclosing star that may cross can go on.
enum Outcome { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

// The backslash counts as a wildcard, so a line such as "\#x" goes through the matcher, which
// removes the escape, and is not compared byte for byte.
bool IsWildcard(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool HasWildcard(std::string_view s) {
  for (char c : s) {
    if (IsWildcard(c)) return true;
  }
  return false;
}

// The named character classes of "[[:name:]]", in the C locale. Unknown names are errors.
bool ClassMember(std::string_view name, unsigned char c, bool* known) {
  *known = true;
  // Fixed ASCII ranges keep the result independent of the process locale; bytes from 0x80 up
  // belong to no class.
  const bool upper = c >= 'A' && c <= 'Z';
  const bool lower = c >= 'a' && c <= 'z';
  const bool digit = c >= '0' && c <= '9';
  const bool alpha = upper || lower;
  const bool print = c >= 0x20 && c < 0x7f;
  if (name == "alnum") return alpha || digit;
  if (name == "alpha") return alpha;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7f;
  if (name == "digit") return digit;
  if (name == "graph") return print && c != ' ';
  if (name == "lower") return lower;
  if (name == "print") return print;
  if (name == "punct") return print && c != ' ' && !alpha && !digit;
  if (name == "space") return c == ' ' || (c >= '\t' && c <= '\r');
  if (name == "upper") return upper;
  if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  *known = false;
  return false;
}

// Matches p[pi..] against t[ti..]. The abort outcomes let a "*" that cannot cross "/" give up
// early and leave the work to an enclosing "**".
int Wild(std::string_view p, size_t pi, std::string_view t, size_t ti, bool pathname) {
  // Recursive calls pass the whole pattern with an index, not its tail, because the "**" case
  // looks back at `p[pi - 1]`.
  for (; pi < p.size(); ++pi, ++ti) {
    const unsigned char pc = static_cast<unsigned char>(p[pi]);
    if (ti >= t.size() && pc != '*') return kAbortAll;
    const unsigned char tc = ti < t.size() ? static_cast<unsigned char>(t[ti]) : 0;
    switch (pc) {
      case '\\':
        // A backslash takes the next character literally; a lone one at the end never matches.
        ++pi;
        if (pi >= p.size() || static_cast<unsigned char>(p[pi]) != tc) return kNoMatch;
        continue;
      case '?':
        if (pathname && tc == '/') return kNoMatch;
        continue;
      case '*': {
        size_t np = pi + 1;
        bool match_slash = !pathname;
        if (np < p.size() && p[np] == '*') {
          while (np < p.size() && p[np] == '*') ++np;
          if (!pathname) {
            match_slash = true;
          } else if ((pi == 0 || p[pi - 1] == '/') &&
                     (np == p.size() || p[np] == '/' ||
                      (p[np] == '\\' && np + 1 < p.size() && p[np + 1] == '/'))) {
            // "**/" may also stand for no directory at all.
            if (np < p.size() && p[np] == '/' && Wild(p, np + 1, t, ti, pathname) == kMatch) {
              return kMatch;
            }
            match_slash = true;
          } else {
            match_slash = false;
          }
        }
        if (np == p.size()) {
          if (!match_slash && t.substr(ti).find('/') != std::string_view::npos) return kNoMatch;
          return kMatch;
        }
        if (!match_slash && p[np] == '/') {
          // One "*" before a slash consumes exactly the rest of this element.
          const size_t slash = t.find('/', ti);
          if (slash == std::string_view::npos) return kNoMatch;
          pi = np;
          ti = slash;
          continue;
        }
        while (ti < t.size()) {
          // Jumping to the next place where the literal occurs saves a recursive call for each
          // character in between.
          if (!IsWildcard(p[np])) {
            // The text up to the next literal belongs to the star.
            const char lit = p[np];
            while (ti < t.size() && (match_slash || t[ti] != '/') && t[ti] != lit) ++ti;
            if (ti >= t.size() || t[ti] != lit) return kNoMatch;
          }
          const int m = Wild(p, np, t, ti, pathname);
          // A plain failure lets the star take one more character. A match or `kAbortAll` is
          // final, while `kAbortToStarStar` is ignored by a star that crosses slashes, since that
          // one can still move on.
          if (m != kNoMatch) {
            if (!match_slash || m != kAbortToStarStar) return m;
          } else if (!match_slash && t[ti] == '/') {
            return kAbortToStarStar;
          }
          ++ti;
        }
        return kAbortAll;
      }
      case '[': {
        ++pi;
        if (pi >= p.size()) return kAbortAll;
        unsigned char c = static_cast<unsigned char>(p[pi]);
        const bool negated = c == '!' || c == '^';
        if (negated) {
          ++pi;
          if (pi >= p.size()) return kAbortAll;
        }
        unsigned char prev = 0;
        bool matched = false;
        // The closing "]" is looked for only after one member has been read, so "[]]" is a class
        // that holds "]".
        while (true) {
          c = static_cast<unsigned char>(p[pi]);
          if (c == '\\') {
            ++pi;
            if (pi >= p.size()) return kAbortAll;
            c = static_cast<unsigned char>(p[pi]);
            if (tc == c) matched = true;
          } else if (c == '-' && prev != 0 && pi + 1 < p.size() && p[pi + 1] != ']') {
            ++pi;
            c = static_cast<unsigned char>(p[pi]);
            if (c == '\\') {
              ++pi;
              if (pi >= p.size()) return kAbortAll;
              c = static_cast<unsigned char>(p[pi]);
            }
            if (tc <= c && tc >= prev) matched = true;
            c = 0;  // a range cannot start another range
          } else if (c == '[' && pi + 1 < p.size() && p[pi + 1] == ':') {
            const size_t s = pi + 2;
            size_t q = s;
            while (q < p.size() && p[q] != ']') ++q;
            if (q >= p.size()) return kAbortAll;
            if (q == s || p[q - 1] != ':') {
              // Not a "[:name:]": the "[" is an ordinary member.
              if (tc == '[') matched = true;
            } else {
              bool known = false;
              if (ClassMember(p.substr(s, q - s - 1), tc, &known)) matched = true;
              if (!known) return kAbortAll;
              pi = q;
              c = 0;
            }
          } else if (tc == c) {
            matched = true;
          }
          prev = c;
          ++pi;
          if (pi >= p.size()) return kAbortAll;
          if (p[pi] == ']') break;
        }
        // `matched == negated` covers both failures: no member hit in a plain class, or a hit in a
        // negated one. The slash test comes on top, so even "[/]" cannot match "/" in a path.
        if (matched == negated || (pathname && tc == '/')) return kNoMatch;
        continue;
      }
      default:
        if (tc != pc) return kNoMatch;
        continue;
    }
  }
  return ti >= t.size() ? kMatch : kNoMatch;
}

// Length of the part before the first wildcard character.
size_t LiteralPrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && !IsWildcard(s[i])) ++i;
  return i;
}

}  // namespace

bool WildMatch(std::string_view pattern, std::string_view text, bool pathname) {
  return Wild(pattern, 0, text, 0, pathname) == kMatch;
}

IgnoreMatcher::IgnoreMatcher(const std::vector<std::string>& lines) {
  rules_.reserve(lines.size());
  for (const std::string& line : lines) {
    std::string_view p = line;
    Rule rule;
    if (!p.empty() && p.front() == '!') {
      rule.negated = true;
      p.remove_prefix(1);
    }
    if (!p.empty() && p.back() == '/') {
      rule.dir_only = true;
      p.remove_suffix(1);
    }
    // A line that was only "!", "/" or "!/" has nothing left and makes no rule.
    if (p.empty()) continue;
    // The test runs after the trailing "/" is gone but before the leading one is: "build/" applies
    // to the last element at any depth, while "/out" stays a path rule tied to the base directory.
    rule.basename_only = p.find('/') == std::string_view::npos;
    if (!rule.basename_only && p.front() == '/') p.remove_prefix(1);
    rule.pattern = std::string(p);
    rule.literal = !HasWildcard(p);
    if (rule.basename_only && p.size() > 1 && p.front() == '*' && !HasWildcard(p.substr(1))) {
      rule.suffix = std::string(p.substr(1));
    }
    rules_.push_back(std::move(rule));
  }
}

bool IgnoreMatcher::RuleMatches(const Rule& rule, std::string_view rel,
                                std::string_view base) const {
  if (rule.basename_only) {
    if (rule.literal) return base == rule.pattern;
    if (!rule.suffix.empty()) {
      return base.size() >= rule.suffix.size() &&
             base.substr(base.size() - rule.suffix.size()) == rule.suffix;
    }
    // `base` holds no "/", so the slash rules have nothing to decide here.
    return WildMatch(rule.pattern, base, false);
  }
  // The literal head is compared first, so a "**" right after it spans directories as it does
  // in git.
  const std::string_view pat = rule.pattern;
  // For "foo**" and "foo/x" the head "foo" is compared directly; the stars then open the remaining
  // pattern, count as a whole element and match "/x".
  const size_t prefix = LiteralPrefix(pat);
  if (rel.substr(0, prefix) != pat.substr(0, prefix)) return false;
  if (prefix == pat.size()) return rel.size() == prefix;
  return WildMatch(pat.substr(prefix), rel.substr(prefix), true);
}

bool IgnoreMatcher::Ignored(std::string_view rel, bool is_dir) const {
  const size_t slash = rel.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  // With the lines "*.log" and "!keep.log", "keep.log" meets the negation first and is kept, while
  // "x.log" falls through to "*.log". Parent directories are not consulted: "build/" does not
  // match the file "build/o.c", so a caller must stop at the ignored directory itself.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (RuleMatches(*it, rel, base)) return !it->negated;
  }
  return false;
}

}  // namespace vusk::builtin
