/*
 * Keeps memories as Markdown files in a global and a project folder, each with its own index. The
 * slug of a name ties the parts together: it is the file name, the key of the index line and what
 * archiving looks for. Save writes the file and then its index line under the folder's lock, and
 * afterwards archives copies of the same slug in the other folder. The reading methods walk
 * Dirs(), global folder first, and where names clash they keep the first one found. Delete is
 * Archive without the returned path.
 */
#include "internal/memory/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/config/paths.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/frontmatter/frontmatter.h"
#include "internal/memory/store_internal.h"
#include "internal/retrieval/retrieval.h"

namespace vusk::memory {
namespace {

Error Unavailable() { return Error::New("memory store unavailable (no user config dir)"); }

// Upper case is left out because Slug lower-cases its text before asking.
bool IsAlnumASCII(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The header carries the slug and not m.Name, so that the name read back matches the file. Title
// and description are reduced to one line, since a line break inside them would end the value and
// let the rest pass for another header line.
std::string Render(const Memory& m, const std::string& slug) {
  std::string out = "---\nname: " + slug + "\n";
  if (std::string title = OneLine(m.Title); !title.empty()) out += "title: " + title + "\n";
  out += "description: " + OneLine(m.Description) + "\n";
  out += "metadata:\n  type: " + NormalizeType(m.Type) + "\n---\n\n";
  out += std::string(TrimSpace(m.Body)) + "\n";
  return out;
}

// A missing key reads like an empty value, so callers need only one test for both.
std::string Lookup(const std::map<std::string, std::string>& meta, const std::string& key) {
  auto it = meta.find(key);
  return it == meta.end() ? std::string() : it->second;
}

// The title as the text of its index line's link: the index finds a memory by the first
// "](" of the line, so the title may not hold one of its own.
std::string IndexLinkText(std::string_view title, std::string_view slug) {
  std::string text = DisplayTitle(title, slug);
  // A blank goes between the two characters: "x](y" becomes "x] (y". The search resumes at the
  // moved "(", which cannot start a match, so the loop ends.
  for (size_t at = text.find("]("); at != std::string::npos; at = text.find("](", at + 2)) text.insert(at + 1, " ");
  return text;
}

struct Entry {
  std::string name;
  bool is_dir = false;
  SystemTime mtime = kZeroTime;
};

// The entries of a folder in file-name order (none when it cannot be read).
std::vector<Entry> ListEntries(const std::string& dir) {
  std::vector<Entry> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    Entry entry{name};
    // Does not follow links, so a link to a folder is not reported as a folder. If the call fails,
    // the entry is still listed, as a non-folder with the zero time.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.is_dir = S_ISDIR(st.st_mode);
      entry.mtime = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  // readdir gives no fixed order. With the sort, List picks the same file on every run when two
  // files of a folder carry the same name in their headers.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

bool EndsWithMd(std::string_view name) { return name.size() >= 3 && name.substr(name.size() - 3) == ".md"; }

// The time at the start of an archive file name, or the zero time.
SystemTime ArchiveTimeFromName(std::string_view name) {
  // Expects "yyyymmdd-hhmmss.mmm-" before the rest of the name: 19 characters of time, then a dash
  // at index 19. The length test comes first, so the fixed indexes below stay in range.
  if (name.size() < 20 || name[19] != '-') return kZeroTime;
  const std::string_view t = name.substr(0, 19);
  // Reads `n` digits as a number, or gives -1 at the first other character. Leading zeros are lost
  // here ("045" gives 45) and come back through the padded format below.
  auto digits = [&](size_t from, size_t n) -> int {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  if (t[8] != '-' || t[15] != '.') return kZeroTime;
  const int y = digits(0, 4), mo = digits(4, 2), d = digits(6, 2), h = digits(9, 2), mi = digits(11, 2),
            s = digits(13, 2), ms = digits(16, 3);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || ms < 0) return kZeroTime;
  // Only ordered: a year beyond what a SystemTime holds sorts at its nearest end.
  auto parsed = ParseTimestamp(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, mo, d, h, mi, s, ms));
  // Digits that form no valid time, such as month 13, end as the zero time too, and ListArchived
  // then falls back on the file's own time.
  return parsed.ok() ? parsed->ToSystem() : kZeroTime;
}

}  // namespace

// A memory file of a store folder: regular, not a link, at most 1 MiB.
std::optional<Memory> LoadMemoryFile(const std::string& path) {
  auto text = fileutil::ReadRegularFile(path, {.max_bytes = kMaxMemoryFileBytes, .follow_links = false});
  // A file that cannot be read counts as no memory, so one bad file does not stop a listing.
  if (!text.ok()) return std::nullopt;
  frontmatter::Document doc = frontmatter::Split(*text);
  Memory m;
  m.Name = Lookup(doc.meta, "name");
  if (m.Name.empty()) {
    const std::string base = fileutil::Base(path);
    // Cuts the last three characters, taken to be ".md". List and ListArchived check that ending
    // before they call.
    m.Name = base.substr(0, base.size() - 3);
  }
  m.Title = Lookup(doc.meta, "title");
  m.Description = Lookup(doc.meta, "description");
  m.Type = NormalizeType(Lookup(doc.meta, "type"));
  m.Body = std::string(TrimSpace(doc.body));
  return m;
}

Type NormalizeType(std::string_view s) {
  const std::string t = ToLower(TrimSpace(s));
  if (t == "user" || t == "feedback" || t == "project" || t == "reference") return t;
  return "project";
}

std::string Slug(std::string_view text) {
  const std::string lower = ToLower(TrimSpace(text));
  std::string out;
  bool pending_dash = false;
  for (char c : lower) {
    if (IsAlnumASCII(c)) {
      // The dash is held back until another letter or digit follows, which joins runs and drops
      // dashes at both ends: "Prefers: Tabs!" gives "prefers-tabs". As dots and slashes never get
      // through, "../x" gives just "x".
      if (pending_dash && !out.empty()) out += '-';
      pending_dash = false;
      out += c;
    } else {
      pending_dash = true;
    }
  }
  return out;
}

std::string OneLine(std::string_view text) { return retrieval::CompactWhitespace(text); }

std::string DisplayTitle(std::string_view title, std::string_view name) {
  std::string t = OneLine(title);
  if (!t.empty()) return t;
  std::string n(name);
  std::replace(n.begin(), n.end(), '-', ' ');
  return n;
}

Store StoreFor(const std::string& user_dir, const std::string& cwd) {
  // The store then has two empty paths: Dirs() is empty, reads find nothing, and Save and Archive
  // report the store as unavailable.
  if (user_dir.empty()) return {};
  // The project folder is named from the absolute path, so a relative directory does not get a
  // project of its own.
  const std::string abs_cwd = config::AbsPath(cwd.empty() ? "." : cwd);
  return Store(config::JoinPath({user_dir, "projects", config::WorkspaceSlug(abs_cwd), "memory"}),
               config::JoinPath({user_dir, "memory", "global"}));
}

std::vector<std::string> Store::Dirs() const {
  // Folders with the same path are visited once; otherwise ListArchived, which drops no
  // duplicates, would show its entries twice.
  if (GlobalDir.empty() || GlobalDir == Dir) return Dir.empty() ? std::vector<std::string>{} : std::vector{Dir};
  if (Dir.empty()) return {GlobalDir};
  return {GlobalDir, Dir};
}

std::string Store::DirFor(std::string_view t) const {
  // Without a global folder these two types go to the project folder. The result may be empty,
  // which Save checks.
  if (!GlobalDir.empty() && (t == "user" || t == "feedback")) return GlobalDir;
  return Dir;
}

std::string Store::Index() const {
  std::map<std::string, std::string> kept;
  for (const std::string& dir : Dirs()) {
    auto text = fileutil::ReadRegularFile(config::JoinPath({dir, kIndexFile}),
                                          {.max_bytes = kMaxMemoryFileBytes, .follow_links = false});
    if (!text.ok()) continue;
    for (std::string& line : detail::SplitLines(*text)) {
      while (!line.empty() && line.back() == '\r') line.pop_back();
      // emplace keeps the line already there, so the global folder's line wins a clash. Lines that
      // are not memory lines have no slug and stay out of the merged text, and the map's order
      // sorts the rest.
      if (std::string slug = detail::IndexLineSlug(line); !slug.empty()) kept.emplace(slug, std::move(line));
    }
  }
  std::string out;
  for (const auto& [slug, line] : kept) out += line + "\n";
  return out;
}

std::string Store::Path(std::string_view name) const {
  const std::string file = Slug(name) + ".md";
  for (const std::string& dir : Dirs()) {
    auto p = detail::SafeJoin(dir, file);
    struct stat st {};
    // lstat sees the entry itself, so even a dangling link counts as present.
    if (p.ok() && ::lstat(p->c_str(), &st) == 0) return *p;
  }
  // For a memory found in neither folder this gives the project path it would have, so a returned
  // path does not prove that the file exists.
  auto p = detail::SafeJoin(Dir, file);
  return p.ok() ? *p : std::string();
}

Result<std::string> Store::Save(const Memory& m) const {
  const std::string dir = DirFor(m.Type);
  if (dir.empty()) return Unavailable();
  const std::string s = Slug(m.Name);
  if (s.empty()) return Error::New("memory needs a name");
  // The folder must exist before its lock is taken and the file is written.
  VUSK_TRY(detail::MakeDirs(dir, detail::kPrivateDirMode));
  const std::string path = VUSK_TRY(detail::SafeJoin(dir, s + ".md"));
  // Rendered ahead of the lock, so an oversized memory is refused before any file is touched.
  const std::string text = Render(m, s);
  // The readers skip a larger file: saved, it could never be read back.
  if (text.size() > kMaxMemoryFileBytes) {
    return Error::New(fmt::format("memory {} is larger than {} bytes", s, kMaxMemoryFileBytes));
  }
  {
    // Covers the file and its index line together. The index is read, changed and written back
    // whole, so two processes saving here without the lock could drop each other's lines. The
    // block ends before the other folder is visited.
    auto lock = VUSK_TRY(detail::LockDir(dir));
    VUSK_TRY(fileutil::AtomicWriteFile(path, text, detail::kPrivateFileMode));
    auto read = detail::ReadIndexFile(dir);
    // From here on the memory file is in place and is not rolled back, so the errors say what was
    // saved and which step is missing.
    if (!read.ok()) return Error::Wrap("memory saved to " + path + " but its index line was not written", read.error());
    detail::IndexFile index = std::move(read).value();
    // Keyed by slug: saving a memory again replaces its line and does not add a second one.
    index.lines[s] = fmt::format("- [{}]({}.md) \u2014 {}", IndexLinkText(m.Title, s), s, OneLine(m.Description));
    if (Status st = detail::WriteIndexFile(dir, index); !st.ok()) {
      return Error::Wrap("memory saved to " + path + " but its index line was not written", st.error());
    }
  }
  const std::string abs_dir = config::AbsPath(dir);
  for (const std::string& other : Dirs()) {
    // Compares absolute paths, because two spellings of one folder would otherwise archive the
    // file just written.
    if (config::AbsPath(other) == abs_dir) continue;
    // Takes effect when a memory changes folders, for example from "project" to "user". It runs
    // last, so a failure leaves two copies and not none.
    if (auto moved = detail::RemoveActiveMemoryInDir(other, s); !moved.ok()) {
      return Error::Wrap("memory saved to " + path + " but its old copy was not archived", moved.error());
    }
  }
  return path;
}

Result<std::string> Store::Archive(std::string_view name) const {
  if (Dir.empty() && GlobalDir.empty()) return Unavailable();
  const std::string s = Slug(name);
  if (s.empty()) return Error::New("memory needs a name");
  std::string last;
  for (const std::string& dir : Dirs()) {
    const std::string moved = VUSK_TRY(detail::RemoveActiveMemoryInDir(dir, s));
    // The project folder comes second, so its path replaces the global one when both moved a copy.
    // If the second folder fails, the first move stays done.
    if (!moved.empty()) last = moved;
  }
  return last;
}

Status Store::Delete(std::string_view name) const {
  // A name found nowhere is no error: Archive gives "" for it, and Delete succeeds.
  VUSK_TRY(Archive(name));
  return Ok();
}

std::vector<Memory> Store::List() const {
  std::vector<Memory> out;
  std::set<std::string> taken;
  for (const std::string& dir : Dirs()) {
    for (const Entry& e : ListEntries(dir)) {
      if (e.is_dir || e.name == kIndexFile || !EndsWithMd(e.name)) continue;
      auto m = LoadMemoryFile(config::JoinPath({dir, e.name}));
      // Clashes are judged by the name in the header, not the file name. A file that fails to load
      // is skipped before its name is taken, so an unreadable global file does not hide a project
      // memory.
      if (!m || !taken.insert(m->Name).second) continue;
      out.push_back(std::move(*m));
    }
  }
  std::sort(out.begin(), out.end(), [](const Memory& a, const Memory& b) { return a.Name < b.Name; });
  return out;
}

std::vector<ArchivedMemory> Store::ListArchived() const {
  std::vector<ArchivedMemory> out;
  for (const std::string& dir : Dirs()) {
    const std::string archive = config::JoinPath({dir, kArchiveDir});
    struct stat st {};
    // A missing archive is normal, as nothing may have been archived yet. A link in its place is
    // not a directory to lstat and is passed over.
    if (::lstat(archive.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    for (const Entry& e : ListEntries(archive)) {
      if (e.is_dir || !EndsWithMd(e.name)) continue;
      const std::string path = config::JoinPath({archive, e.name});
      auto m = LoadMemoryFile(path);
      if (!m) continue;
      SystemTime at = ArchiveTimeFromName(e.name);
      // The file's own time stands in when the name carries none, for instance after a rename by
      // hand.
      if (at == kZeroTime) at = e.mtime;
      out.push_back({std::move(*m), path, at});
    }
  }
  // Equal times are settled by name and then by path, so the order does not vary between calls.
  std::sort(out.begin(), out.end(), [](const ArchivedMemory& a, const ArchivedMemory& b) {
    if (a.ArchivedAt != b.ArchivedAt) return a.ArchivedAt > b.ArchivedAt;
    if (a.Memory.Name != b.Memory.Name) return a.Memory.Name < b.Memory.Name;
    return a.Path < b.Path;
  });
  return out;
}

}  // namespace vusk::memory
