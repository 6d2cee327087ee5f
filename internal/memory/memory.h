// Instruction documents and the memory block. The user's standing instructions live in Markdown
// files (BRIMLOW.md, AGENTS.md, CLAUDE.md and their .local.md forms) in the user's support
// directory, in the folders from the repository root down to the working directory and, for
// personal notes, in the working directory. `Load` finds and reads them, expands their `@`
// imports and reads the saved-memory index; `Compose` appends the resulting memory block to a
// system prompt. `WriteDoc` and `AppendDoc` write documents back.
//
// Invariant: a `Set` is a snapshot, never changed after `Load`. Documents and imports are read
// only as regular files of at most 1 MiB, never blocking. A document outside the user's support
// directory and its imports resolve only beneath their root (the repository root, else the
// working directory): `~`, absolute paths out of the root, ".." escapes and links out stay text,
// so a received case folder cannot pull the user's keys into the prompt. Writes replace a file
// through a flushed temporary file and a rename; `AppendDoc` of one document holds a lock file
// under the support directory across processes.
//
//   auto set = memory::Load({.CWD = root, .UserDir = config::MemoryUserDir()});
//   std::string prompt = memory::Compose(base_prompt, set.get());
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/memory/store.h"

namespace vusk::memory {

// "user", "project", "ancestor" or "local".
using Scope = std::string;

inline constexpr char kScopeUser[] = "user";
inline constexpr char kScopeProject[] = "project";
inline constexpr char kScopeAncestor[] = "ancestor";
inline constexpr char kScopeLocal[] = "local";

inline constexpr int kMaxImportDepth = 5;
inline constexpr size_t kMaxDocumentBytes = size_t{1} << 20;
// What all the imports of one document may add together; an import past it stays a line of text
// with a note.
inline constexpr size_t kMaxImportedBytes = size_t{1} << 20;

// The document names looked for in every folder, and the personal ones of the working directory.
inline const std::vector<std::string>& DocNames() {
  static const std::vector<std::string> names = {"BRIMLOW.md", "AGENTS.md", "CLAUDE.md"};
  return names;
}
inline const std::vector<std::string>& LocalNames() {
  static const std::vector<std::string> names = {"BRIMLOW.local.md", "AGENTS.local.md", "CLAUDE.local.md"};
  return names;
}

struct Source {
  std::string Path;  // the scope's folder joined with the file name
  memory::Scope Scope;
  std::string Body;  // trimmed, imports expanded
};

struct Options {
  std::string CWD;      // "" means "."
  std::string UserDir;  // "" means no user documents and no memory store
};

struct Set {
  std::vector<Source> Docs;  // in discovery order
  memory::Store Store;
  std::string Index;  // the store's merged index at load time
  std::string CWD;
  std::string UserDir;
};

// Discovers and reads the documents and the store's index; never fails (what cannot be read is
// skipped) and never returns null.
std::shared_ptr<const Set> Load(const Options& opts);

// A null set behaves as an empty one everywhere.
bool Empty(const Set* set);
// The memory block, or "" for an empty set.
std::string Block(const Set* set);
// `base` with the memory block appended.
std::string Compose(std::string_view base, const Set* set);
// The file a write for `scope` goes to: the first existing document name of the scope's folder,
// else its AGENTS form; "" for "user" without a user directory.
std::string DocPath(const Set* set, std::string_view scope);
// Replaces a document that the set recognises (one of its DocPath files or a loaded document).
Status WriteDoc(const Set* set, const std::string& path, std::string_view content);
// Adds "- <note>" (the note on one line) under the document's "## Notes" heading.
Status AppendDoc(const std::string& path, std::string_view note);

// The lines of `body` with `bullet` inserted after the last non-blank line of the section that
// `heading` starts; without that heading, the bullet appended after an empty line.
std::string InsertUnderHeading(std::string_view body, std::string_view heading, std::string_view bullet);

}  // namespace vusk::memory
