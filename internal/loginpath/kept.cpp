#include "internal/loginpath/kept.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/read.h"
#include "internal/loginpath/loginpath.h"

namespace vusk::loginpath::kept {
namespace {

// The shells whose start-up files are listed below.
constexpr std::string_view kKnownShells[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh"};

constexpr const char* kSystemFiles[] = {
    "/etc/profile",      "/etc/bash.bashrc",   "/etc/bashrc",      "/etc/environment",
    "/etc/zsh/zshenv",   "/etc/zsh/zprofile",  "/etc/zsh/zshrc",   "/etc/zsh/zlogin",
    "/etc/zshenv",       "/etc/zprofile",      "/etc/zshrc",       "/etc/zlogin",
    "/etc/mkshrc",       "/etc/ksh.kshrc"};
constexpr const char* kHomeFiles[] = {".profile", ".bash_profile", ".bash_login", ".bashrc",
                                      ".bash_aliases", ".zshenv", ".zprofile", ".zshrc",
                                      ".zlogin", ".kshrc", ".mkshrc"};
constexpr const char* kZshFiles[] = {".zshenv", ".zprofile", ".zshrc", ".zlogin"};

// The file's identity (links followed), "-" when it does not exist, "" when it cannot be told.
// The change time counts for start-up files (an edit that keeps the size and sets the old
// time back); a program's changes with every new hard link to it, and a new version of it is a
// new file anyway.
std::string Identity(const std::string& path, bool with_change_time) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? "-" : "";
  std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                   std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                   std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_mode);
  if (with_change_time) {
    id += ":" + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  }
  return id;
}

// Adds "path identity" to `key`; false when the file cannot be examined.
bool AddFile(std::string& key, const std::string& path, bool with_change_time = true) {
  const std::string id = Identity(path, with_change_time);
  if (id.empty()) return false;
  key += "file " + path + " " + id + "\n";
  return true;
}

// The entries of a folder of start-up snippets (/etc/profile.d), each with its identity.
bool AddFolder(std::string& key, const std::string& dir) {
  if (!AddFile(key, dir)) return false;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return errno == ENOENT || errno == ENOTDIR;
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    if (names.size() > 4096) break;
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!AddFile(key, dir + "/" + name)) return false;
  }
  return true;
}

// One character per folder of the answer: whether it exists now as a folder.
std::string Existence(const std::string& value) {
  std::string bits;
  if (value.empty()) return bits;
  for (const std::string& dir : SplitPathList(value)) {
    struct stat st {};
    bits += !dir.empty() && dir[0] == '/' && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                ? '1'
                : '0';
  }
  return bits;
}


struct Entry {
  std::string key;
  std::string files;
  std::time_t at = 0;
  std::string bits;
  std::string value;
};

bool IsHash(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "key files at bits value", bits and value empty together when the shell gave no answer;
// nullopt for anything else.
std::optional<Entry> ParseLine(std::string_view line) {
  std::string_view field[4];
  for (std::string_view& f : field) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    f = line.substr(0, space);
    line.remove_prefix(space + 1);
  }
  const std::string_view at = field[2];
  if (!IsHash(field[0]) || !IsHash(field[1]) || at.empty() || at.size() > 18 ||
      at.find_first_not_of("0123456789") != std::string_view::npos ||
      field[3].find_first_not_of("01") != std::string_view::npos ||
      field[3].empty() != line.empty()) {
    return std::nullopt;
  }
  Entry e;
  e.key = std::string(field[0]);
  e.files = std::string(field[1]);
  e.at = static_cast<std::time_t>(std::stoll(std::string(at)));
  e.bits = std::string(field[3]);
  e.value = std::string(line);
  return e;
}

std::string Line(const Entry& e) {
  return e.key + " " + e.files + " " + std::to_string(e.at) + " " + e.bits + " " + e.value + "\n";
}

bool Fresh(const Entry& e, std::time_t now) {
  return e.at <= now && now - e.at < kMaxAgeSeconds;
}

std::vector<Entry> ReadEntries(const std::string& file) {
  std::vector<Entry> out;
  // Ours alone: never through a link, never blocking on a FIFO or device, capped; and written
  // by us, since what it holds goes in front of every command's search path (a cache folder
  // others may write to must not hand us their programs).
  const fileutil::ReadOptions how{.max_bytes = kMaxFileBytes, .follow_links = false};
  Result<fileutil::UniqueFd> fd = fileutil::OpenRegularFile(file, how);
  struct stat st {};
  if (!fd.ok() || fstat(fd->get(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    return out;
  }
  Result<std::string> text = fileutil::ReadAllCapped(fd->get(), kMaxFileBytes, file);
  if (!text.ok()) return out;
  size_t start = 0;
  while (start < text->size() && out.size() < kMaxEntries) {
    const size_t nl = text->find('\n', start);
    if (nl == std::string::npos) break;  // a line without its end was cut: passed over
    if (auto e = ParseLine(std::string_view(*text).substr(start, nl - start))) {
      out.push_back(std::move(*e));
    }
    start = nl + 1;
  }
  return out;
}

bool Printable(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

}  // namespace

Conditions Examine(const std::string& shell, const std::vector<std::string>& env) {
  const std::string_view name = std::string_view(shell).substr(shell.rfind('/') + 1);
  if (std::find(std::begin(kKnownShells), std::end(kKnownShells), name) ==
      std::end(kKnownShells)) {
    return {};
  }
  std::string key = "vusk login path 2\n";
  key += "user " + std::to_string(getuid()) + ":" + std::to_string(geteuid()) + "\n";
  key += "shell " + shell + "\n";
  std::string files = "vusk login files 2\n";
  if (!AddFile(files, shell, false)) return {};
  for (const char* path : kSystemFiles) {
    if (!AddFile(files, path)) return {};
  }
  if (!AddFolder(files, "/etc/profile.d")) return {};
  const std::string home = EnvValue(env, "HOME");
  if (home.empty() || home[0] != '/') return {};
  for (const char* leaf : kHomeFiles) {
    if (!AddFile(files, home + "/" + leaf)) return {};
  }
  if (const std::string zdot = EnvValue(env, "ZDOTDIR"); !zdot.empty()) {
    for (const char* leaf : kZshFiles) {
      if (!AddFile(files, zdot + "/" + leaf)) return {};
    }
  }
  for (const char* name : {"ENV", "BASH_ENV"}) {
    if (const std::string file = EnvValue(env, name); !file.empty() && !AddFile(files, file)) {
      return {};
    }
  }
  // The whole environment the probe runs with (HOME, ZDOTDIR, ENV and BASH_ENV among it), less
  // what a parent shell changes at every command without meaning anything to a profile, and the
  // folder the program was started in: one program answers once for every folder it works in,
  // so runs in other folders may too.
  std::vector<std::string> sorted;
  for (const std::string& e : env) {
    if (e.rfind("_=", 0) != 0 && e.rfind("OLDPWD=", 0) != 0 && e.rfind("PWD=", 0) != 0) sorted.push_back(e);
  }
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& e : sorted) {
    key += "env ";
    key += e;
    key += '\0';
  }
  return {Sha256Hex(key), Sha256Hex(files)};
}

std::optional<Kept> Find(const std::string& file, const Conditions& c, std::time_t now) {
  if (file.empty() || c.key.empty()) return std::nullopt;
  for (const Entry& e : ReadEntries(file)) {
    if (e.key != c.key) continue;
    const bool current = !e.value.empty() && e.files == c.files && Fresh(e, now) &&
                         e.bits == Existence(e.value);
    return Kept{e.value, current};
  }
  return std::nullopt;
}

void Keep(const std::string& file, const Conditions& c, const std::string& value,
          std::time_t now) {
  if (file.empty() || !IsHash(c.key) || !IsHash(c.files) || !Printable(value)) return;
  std::string text = Line({c.key, c.files, now, Existence(value), value});
  size_t kept = 1;
  for (const Entry& e : ReadEntries(file)) {
    if (kept >= kMaxEntries) break;
    if (e.key == c.key) continue;
    text += Line(e);
    ++kept;
  }
  if (text.size() > kMaxFileBytes) return;
  (void)fileutil::AtomicWriteFile(file, text, 0600);
}

}  // namespace vusk::loginpath::kept
