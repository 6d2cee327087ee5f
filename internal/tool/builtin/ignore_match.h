// The gitignore pattern language: wildcard matching of slash-separated paths and compiled,
// ordered lists of ignore lines. The walkers of the search tools merge every ignore file of a
// repository into one list (see ignore.h) and ask it about paths relative to the repository
// root. Matching follows git's rules: "*", "?" and classes never cross "/", "**" between
// slashes spans directories, a trailing "/" restricts a line to directories, a leading "!"
// re-includes, and of all lines that match a path the last one decides.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vusk::builtin {

// Wildcard match of the whole `text`. With `pathname` set, "*", "?" and classes never match "/"
// and "**" between slashes spans any number of directories; without it "*" matches anything.
bool WildMatch(std::string_view pattern, std::string_view text, bool pathname);

// One compiled list of ignore lines (already stripped of comments, blanks and trailing white
// space), matched against paths relative to the list's base directory.
class IgnoreMatcher {
 public:
  explicit IgnoreMatcher(const std::vector<std::string>& lines);

  // True when the last line matching `rel` (no leading or trailing "/") is not a negation.
  bool Ignored(std::string_view rel, bool is_dir) const;

 private:
  struct Rule {
    std::string pattern;  // without "!", the trailing "/" and, for paths, the leading "/"
    bool negated = false;
    bool dir_only = false;       // ended with "/"
    bool basename_only = false;  // held no "/": compared with the last element alone
    bool literal = false;        // no wildcard characters: compared byte for byte
    std::string suffix;          // for "*literal" basename lines: the literal
  };
  bool RuleMatches(const Rule& rule, std::string_view rel, std::string_view base) const;

  std::vector<Rule> rules_;
};

}  // namespace vusk::builtin
