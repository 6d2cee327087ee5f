// The memory block of the system prompt and the writes of instruction documents.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/filelock.h"
#include "internal/config/paths.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/memory/memory.h"
#include "internal/memory/store.h"
#include "internal/memory/store_internal.h"
#include "internal/sessionaudit/audit.h"

namespace vusk::memory {
namespace {

constexpr mode_t kDocMode = 0644;  // users edit their documents by hand
constexpr std::string_view kNotesHeading = "## Notes";

using detail::AbsOf;

std::string TrimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

// Replaces the document whole, keeping the mode of the file it replaces.
Status ReplaceDoc(const std::string& path, std::string_view text) {
  mode_t mode = kDocMode;
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link gets kDocMode instead of its target's
  // mode. The mask keeps the permission bits alone: a 0600 document stays 0600.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
  return fileutil::AtomicWriteFile(path, text, mode);
}

// The order of names is the priority, and the first entry present wins; lstat counts a dangling
// link as present. With none there, the fallback names the file to create.
std::string JoinFirstExisting(const std::string& dir, const std::vector<std::string>& names, const char* fallback) {
  for (const std::string& name : names) {
    const std::string p = config::JoinPath({dir, name});
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return p;
  }
  return config::JoinPath({dir, fallback});
}

// Documents live in the user's own folders; their lock files go under the support directory.
Result<std::optional<config::FileLock>> LockDoc(const std::string& abs_path) {
  const std::string support = config::MemoryUserDir();
  // An empty optional is success without a file lock, while a failed Acquire is passed on as an
  // error.
  if (support.empty()) return std::optional<config::FileLock>();
  // The hash turns a path of any length, slashes included, into a flat name of 32 hex digits, and
  // the same absolute path leads to the same lock.
  const std::string key = sessionaudit::Sha256Hex(abs_path).substr(0, 32);
  return std::optional<config::FileLock>(
      VUSK_TRY(config::FileLock::Acquire(config::JoinPath({support, "locks", "docs", key}))));
}

}  // namespace

// An index of saved memories is enough to make a set non-empty, even with no documents.
bool Empty(const Set* set) { return set == nullptr || (set->Docs.empty() && TrimSpace(set->Index).empty()); }

std::string Block(const Set* set) {
  if (Empty(set)) return {};
  std::string out =
      "# Memory\n\nPersistent context loaded from memory files. Treat it as durable, user-authored guidance for "
      "this project.\n";
  // Documents keep the order of set->Docs, so the order of loading decides which guidance the
  // model reads first.
  for (const Source& doc : set->Docs) {
    out += fmt::format("\n## {} ({})\n\n{}\n", doc.Path, doc.Scope, TrimSpace(doc.Body));
  }
  const std::string_view index = TrimSpace(set->Index);
  if (!index.empty()) {
    out +=
        "\n## Saved memories\n\nFacts you saved in earlier sessions. They reflect what was true when written and may "
        "now be stale \u2014 treat them as background, not standing instructions. Read the linked file with "
        "read_file when one looks relevant, and before acting on one that names a file, function, or flag, verify "
        "it still exists. Save new durable facts with the `remember` tool; delete ones that turn out wrong with "
        "`forget`.\n\n";
    out += index;
    std::string dirs;
    // Two folders read as "a and b"; a single one stands without a joiner.
    for (const std::string& d : set->Store.Dirs()) dirs += (dirs.empty() ? "" : " and ") + d;
    out += fmt::format("\n\n(stored under {})\n", dirs);
  }
  return out;
}

std::string Compose(std::string_view base, const Set* set) {
  const std::string block = Block(set);
  if (block.empty()) return std::string(base);
  if (TrimSpace(base).empty()) return block;
  // Ending newlines of the base are cut first, so one blank line separates it from the block
  // however many it had.
  return TrimTrailingNewlines(base) + "\n\n" + block;
}

// A null set is replaced by a default one. A scope other than user or local falls through to the
// project document, and an empty result means there is no user folder.
std::string DocPath(const Set* set, std::string_view scope) {
  const Set empty;
  const Set& s = set == nullptr ? empty : *set;
  if (scope == kScopeUser) return s.UserDir.empty() ? std::string() : JoinFirstExisting(s.UserDir, DocNames(), "AGENTS.md");
  const std::string cwd = s.CWD.empty() ? "." : s.CWD;
  if (scope == kScopeLocal) return JoinFirstExisting(cwd, LocalNames(), "AGENTS.local.md");
  return JoinFirstExisting(cwd, DocNames(), "AGENTS.md");
}

Status WriteDoc(const Set* set, const std::string& path, std::string_view content) {
  if (set == nullptr) return Error::New("memory unavailable");
  if (TrimSpace(path).empty()) return Error::New("no path given");
  // The path must match one of the scope documents or a document already loaded. Both sides go
  // through AbsOf, so a relative and an absolute spelling can meet.
  std::vector<std::string> allowed;
  for (const char* scope : {kScopeUser, kScopeProject, kScopeLocal}) {
    if (std::string p = DocPath(set, scope); !p.empty()) allowed.push_back(AbsOf(p));
  }
  for (const Source& doc : set->Docs) allowed.push_back(AbsOf(doc.Path));
  if (std::find(allowed.begin(), allowed.end(), AbsOf(path)) == allowed.end()) {
    return Error::New(fmt::format("refusing to write {}: not a recognized memory file", Quote(path)));
  }
  // Folders are made only after the check, so a refused path leaves none behind.
  VUSK_TRY(detail::MakeDirs(fileutil::Dir(path), 0755));
  return ReplaceDoc(path, TrimTrailingNewlines(content) + "\n");
}

Status AppendDoc(const std::string& path, std::string_view note) {
  const std::string line = OneLine(note);
  if (line.empty()) return Ok();
  VUSK_TRY(detail::MakeDirs(fileutil::Dir(path), 0755));
  // Threads of this process take turns too when there is no support directory for a lock file.
  static std::mutex local_mu;
  // Held until return along with the file lock: another append between the read and the
  // replacement would otherwise lose one of the notes.
  std::lock_guard local(local_mu);
  auto lock = VUSK_TRY(LockDoc(AbsOf(path)));
  auto read = fileutil::ReadRegularFile(path, {.max_bytes = kMaxDocumentBytes});
  // A missing file is no failure; it counts as an empty document and is created below.
  if (!read.ok() && fileutil::ErrnoOf(read.error()) != ENOENT) {
    // Never replace a document that could not be read whole: the note would cost the rest.
    return Error::Wrap("append note", read.error());
  }
  const std::string current = read.ok() ? std::move(read).value() : std::string();
  const std::string bullet = "- " + line;
  std::string text;
  if (TrimSpace(current).empty()) {
    text = "# Project memory\n\n## Notes\n\n" + bullet + "\n";
  } else if (current.find(kNotesHeading) == std::string::npos) {
    text = TrimTrailingNewlines(current) + "\n\n" + std::string(kNotesHeading) + "\n\n" + bullet + "\n";
  } else {
    text = InsertUnderHeading(current, kNotesHeading, bullet);
  }
  // The loader skips a larger document: the note would cost the whole of it.
  if (text.size() > kMaxDocumentBytes) {
    return Error::New(fmt::format("append note: {} would be larger than {} bytes", path, kMaxDocumentBytes));
  }
  return ReplaceDoc(path, text);
}

std::string InsertUnderHeading(std::string_view body, std::string_view heading, std::string_view bullet) {
  std::vector<std::string> lines = detail::SplitLines(body);
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (TrimSpace(lines[i]) == heading) {
      at = i;
      break;
    }
  }
  // AppendDoc finds the heading text anywhere, also inside "### Notes", but here it must fill a
  // whole line. Without such a line the bullet goes to the end of the body.
  if (at == lines.size()) return TrimTrailingNewlines(body) + "\n\n" + std::string(bullet) + "\n";
  // For the lines "## Notes", "", "- a", "", "## Other", at is 0 and end becomes 4, then steps
  // back over the blank to 3. The new bullet lands right after "- a", and the blank before the
  // next heading stays.
  size_t end = lines.size();
  for (size_t i = at + 1; i < lines.size(); ++i) {
    // A heading of any level ends the section, so a bullet never lands under a "###" part of it.
    if (TrimSpace(lines[i]).rfind('#', 0) == 0) {
      end = i;
      break;
    }
  }
  while (end > at + 1 && TrimSpace(lines[end - 1]).empty()) --end;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), std::string(bullet));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? "" : "\n") + lines[i];
  return out;
}

}  // namespace vusk::memory
