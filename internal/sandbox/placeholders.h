// Places a sandboxed command may not create: a settings file or a repository that does not
// exist yet would run commands later outside the sandbox. Each is made first as a harmless
// placeholder (empty, a list of no tool servers, or what git reads as "no other folder"), so
// that its place can be bound read-only; the last sandboxed command of a write root to end
// removes the placeholders that are still as made. A user's own empty file or folder of such a name is never a placeholder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/sandbox/sandbox.h"

namespace vusk::sandbox::internal {

// One protected place of a write root.
struct Place {
  enum class Kind { kFile, kDir };
  std::string path;
  Kind kind = Kind::kFile;
  // What a placeholder file holds.
  std::string placeholder;
  // A placeholder folder that stays (git and this program make these folders themselves).
  bool keep = false;
};

// The places of `top` (a write root, links resolved): the program's project folder and
// settings files, and the repository's configuration, hooks and what git reads as such; the
// whole `.git` when the root is no repository.
std::vector<Place> ProtectedPlaces(const std::string& top);

// Held while a sandboxed command runs: a shared lock on each write root, taken before its
// placeholders are made; when it ends, a holder that finds itself alone removes them.
class PlaceHold {
 public:
  ~PlaceHold();
  PlaceHold(const PlaceHold&) = delete;
  PlaceHold& operator=(const PlaceHold&) = delete;

  // Fails when a root stays locked past a short wait (only a command holding the lock does
  // that): the command is then not run, since its placeholders could be taken away under it.
  static Result<std::shared_ptr<PlaceHold>> Take(const Spec& spec);

  // Whether this hold still stands for the places `spec` protects (a folder may have become a
  // repository since, which has places of its own).
  bool Covers(const Spec& spec) const;

 private:
  PlaceHold() = default;
  // What the places of `spec` are, in one text.
  static std::string Signature(const Spec& spec);
  std::vector<std::string> write_roots_;
  std::string signature_;
  struct Root {
    int fd = -1;
    std::vector<Place> places;
    std::vector<bool> made;  // by this hold, per place
  };
  std::vector<Root> roots_;
};

}  // namespace vusk::sandbox::internal
