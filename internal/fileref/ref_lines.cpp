// Input lines that are only a path (a pasted or dropped file), told apart from slash commands.
#include <sys/stat.h>

#include "internal/base/strings.h"
#include "internal/fileref/ref_fs.h"
#include "internal/fileref/refs.h"

namespace vusk::fileref {
namespace {

// Quotes are not matched in pairs: any run and mix of them goes from both ends, and a text made
// only of quotes becomes empty.
std::string_view StripQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

bool IsExistingFile(const std::string& path) {
  // c_str() would end at the NUL, and a different, shorter name would be tested.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Only the first word of the line counts: "/src/a.cpp:12 fails" gives "/src/a.cpp:12". A word
// starting with "//" is refused.
std::optional<std::string> LeadingSlashPathToken(std::string_view line) {
  std::string_view t = TrimSpace(line);
  size_t end = 0;
  while (end < t.size() && t[end] != ' ' && t[end] != '\t' && t[end] != '\n' && t[end] != '\r' &&
         t[end] != '\v' && t[end] != '\f') {
    ++end;
  }
  std::string_view field = StripQuotes(t.substr(0, end));
  if (field.empty() || field.front() != '/' || field.rfind("//", 0) == 0) return std::nullopt;
  return std::string(field);
}

// The token without a trailing ":line" or ":line:column" (and one more ':' a compiler puts
// after them). Scanned by hand: a pattern matcher recurses once per digit, and a pasted line of
// a few hundred thousand digits overflowed the stack.
std::string_view WithoutLineSuffix(std::string_view t) {
  // Returns where the run of digits ending at `end` starts, or `end` itself when there is none.
  const auto digits_before = [&](size_t end) {
    size_t begin = end;
    while (begin > 0 && t[begin - 1] >= '0' && t[begin - 1] <= '9') --begin;
    return begin;
  };
  size_t end = t.size();
  if (end > 0 && t[end - 1] == ':') --end;
  const size_t last = digits_before(end);
  if (last == end || last == 0 || t[last - 1] != ':') return t;
  size_t cut = last - 1;
  const size_t first = digits_before(cut);
  // For "/a.c:12:5:" the last colon is dropped, "5" starts at 8 and sets the cut to 7, then "12"
  // starts at 5 and moves it to 4, leaving "/a.c".
  if (first < cut && first > 0 && t[first - 1] == ':') cut = first - 1;
  return t.substr(0, cut);
}

// The full token comes first, so a file really named "a.c:12" wins over "a.c". "/a.c:12," gives
// "/a.c:12" and then "/a.c".
std::vector<std::string> PathTokenCandidates(std::string_view token) {
  std::string_view t = StripQuotes(token);
  while (!t.empty() && std::string_view(".,;!?)]}").find(t.back()) != std::string_view::npos) {
    t.remove_suffix(1);
  }
  if (t.empty()) return {};
  std::vector<std::string> out{std::string(t)};
  std::string bare(WithoutLineSuffix(t));
  if (bare != out.front()) out.push_back(bare);
  return out;
}

}  // namespace

// The whole line is one path here, spaces included; a relative one is tested against the working
// directory.
std::optional<std::string> FileRefLine(std::string_view line) {
  std::string path(StripQuotes(TrimSpace(line)));
  if (path.empty() || !IsExistingFile(path)) return std::nullopt;
  return "@" + path;
}

std::optional<std::string> SlashPathLineRef(std::string_view line, const std::string& root) {
  auto token = LeadingSlashPathToken(line);
  if (!token) return std::nullopt;
  std::optional<internal::Confined> confined;
  if (!root.empty()) {
    auto c = internal::OpenRoot(root);
    // A root that cannot be opened gives no reference; falling back to the unconfined test would
    // accept paths outside it.
    if (!c.ok()) return std::nullopt;
    confined = std::move(*c);
  }
  for (const std::string& candidate : PathTokenCandidates(*token)) {
    if (!confined) {
      if (IsExistingFile(candidate)) return "@" + candidate;
      continue;
    }
    auto rel = internal::WorkspaceRel(confined->abs_root, candidate);
    if (!rel) continue;
    auto st = internal::StatBeneath(*confined, *rel);
    if (st.ok() && !S_ISDIR(st->st_mode)) return "@" + candidate;
  }
  return std::nullopt;
}

// Judges the text alone, without looking at the disk: a second slash makes it a path, so
// "/src/a.cpp" is one and "/help" is not.
bool SlashPathLikeLine(std::string_view line) {
  auto token = LeadingSlashPathToken(line);
  if (!token) return false;
  for (const std::string& candidate : PathTokenCandidates(*token)) {
    if (candidate.find('/', 1) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vusk::fileref
