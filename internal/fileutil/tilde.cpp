/*
 * Expands a leading "~", "~+", "~-" or "~name" in a word, as a shell does. ExpandTilde splits the
 * word at its first slash and picks the folder, from the caller's set or the user database, and
 * Folder joins it to the rest.
 */
#include "internal/fileutil/tilde.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vusk::fileutil {
namespace {

// The home folder of login `name` from the user database; nullopt when there is no such user.
std::optional<std::string> HomeOfUser(const std::string& name) {
  // The limit is only a hint and may be -1, so the buffer doubles on ERANGE. From 16384 bytes it
  // reaches 1 MiB after six doublings and then gives up.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = 0;
  while ((rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // An unknown user gives rc 0 with `found` null, so both are tested.
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

Tilde Folder(const std::string& folder, std::string_view rest) {
  if (folder.empty()) return {TildeKind::kUnknown, ""};
  return {TildeKind::kFolder, folder + std::string(rest)};
}

}  // namespace

Tilde ExpandTilde(std::string_view word, const TildeFolders& folders) {
  if (!word.starts_with('~')) return {};
  const size_t slash = word.find('/');
  // For "~bob/x" the slash is at 4, so the prefix is the 3 characters "bob" and the rest is "/x".
  const std::string_view prefix = word.substr(1, slash == std::string_view::npos ? word.npos : slash - 1);
  const std::string_view rest = slash == std::string_view::npos ? "" : word.substr(slash);
  if (prefix.empty()) return Folder(folders.home, rest);
  if (prefix == "+") return Folder(folders.work, rest);
  if (prefix == "-") return Folder(folders.previous, rest);
  // getpwnam_r takes a C string, so a NUL inside would look up a shorter name.
  if (prefix.find('\0') != std::string_view::npos) return {};
  std::optional<std::string> home = HomeOfUser(std::string(prefix));
  if (!home) return {};
  return Folder(*home, rest);
}

}  // namespace vusk::fileutil
