// A word's leading "~" as the shell expands it, so that every check reading a path a shell or a
// document names sees the folder the shell would open.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vusk::fileutil {

// The folders a leading "~" may stand for; "" where unknown.
struct TildeFolders {
  std::string home;      // "~", "~/…"
  std::string work;      // "~+", "~+/…" (the shell's $PWD)
  std::string previous;  // "~-", "~-/…" (the shell's $OLDPWD)
};

enum class TildeKind {
  kNone,     // no "~" in front, or "~name" of no user: the shell keeps the word as it is
  kFolder,   // expanded: `path` is absolute
  kUnknown,  // the folder it names is not known here (no home, no previous folder)
};

struct Tilde {
  TildeKind kind = TildeKind::kNone;
  std::string path;
};

// "~" and "~/…" the home folder, "~name" and "~name/…" that user's home folder (the user
// database), "~+" and "~-" the working and previous folder. The rest of the word is appended
// as it is (not cleaned).
Tilde ExpandTilde(std::string_view word, const TildeFolders& folders);

}  // namespace vusk::fileutil
