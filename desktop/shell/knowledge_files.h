// The knowledge-base folder as the panel sees it: the tree, reading a note, saving, creating,
// renaming and deleting entries. Every path the page passes is confined to the root first
// (resolveKnowledgeBasePath) and then used through a handle of the root that reaches nothing
// outside it and follows no symbolic link, so a link swapped in between cannot carry an access out.
// The knowledge base is the one a settings file names (the signed-in account's: knowledgebase.h).
//
//   const KnowledgeBasePath where = VUSK_TRY(resolveKnowledgeBasePath(kb, "案例库/判决.md"));
//   VUSK_TRY(saveKnowledgeBaseFile(kb, "案例库/判决.md", text));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

// A note read in the panel is at most this large; the lawyer opens bigger files elsewhere.
inline constexpr size_t kMaxKnowledgeBaseContentBytes = size_t{20} << 20;
// The tree stops listing after this many entries or this depth: the page re-reads it every few
// seconds, and a folder of a million files must not stall the window.
inline constexpr size_t kMaxKnowledgeBaseTreeEntries = 20000;
inline constexpr int kMaxKnowledgeBaseTreeDepth = 32;
inline constexpr std::string_view kKnowledgeBasePathRefused = "permission denied";

struct KnowledgeBasePath {
  std::string root;      // the root as configured, absolute
  std::string relative;  // cleaned, '/'-separated, never "." or leaving the root
  std::string target;    // root + "/" + relative
};

// Refuses ("permission denied") a blank path, one with NUL, a leading '/', a "." or ".." element
// (between '/' or '\'), the root itself, and one that leads out of the real root through links.
Result<KnowledgeBasePath> resolveKnowledgeBasePath(std::string_view kb, std::string_view rel);

struct KnowledgeBaseEntry {
  std::string name;
  std::string path;
  bool isDir = false;  // a symbolic link is a file, whatever it points to
  std::vector<KnowledgeBaseEntry> children;
};

// The root's visible entries (names not starting with '.'), folders first, then by bytes of the name.
Result<std::vector<KnowledgeBaseEntry>> knowledgeBaseTree(std::string_view kb);
json::Value knowledgeBaseTreeJSON(const std::vector<KnowledgeBaseEntry>& entries);

// {path, name, content}: the file's bytes, at most kMaxKnowledgeBaseContentBytes.
Result<json::Value> readKnowledgeBaseFile(std::string_view kb, std::string_view rel);
// Parents made (0755), the file replaced whole through a flushed temporary file (0644).
Status saveKnowledgeBaseFile(std::string_view kb, std::string_view rel, std::string_view content);
Status createKnowledgeBaseDirectory(std::string_view kb, std::string_view rel);
// A folder with all it holds; a link is removed as a link.
Status deleteKnowledgeBaseEntry(std::string_view kb, std::string_view rel);
// Never over an existing entry ("target already exists: %s"); the new parent must exist.
Status renameKnowledgeBaseEntry(std::string_view kb, std::string_view from, std::string_view to);

}  // namespace vusk::desktop
