/*
 * Works out where sandboxed commands may write and renders that list as a seatbelt profile.
 * Candidate folders are gathered in a fixed order, made absolute, resolved and stripped of
 * repeats; the profile then emits one subpath rule for each. The result depends on the
 * environment, the current folder and the links on disk at the time of the call.
 */
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "internal/fileutil/path.h"
#include "internal/sandbox/resolve.h"
#include "internal/sandbox/sandbox.h"

namespace vusk::sandbox {
namespace {

// Unset and empty become the same "", which writeAllowDirsWith takes as no value given.
std::string EnvOr(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The absolute, cleaned form of `path`; "" when the current folder cannot be read.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return fileutil::CleanPath(path);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return "";
  return fileutil::CleanPath(std::string(cwd) + "/" + path);
}

// Links resolved; the absolute form itself when the folder does not exist (yet).
std::string Resolved(const std::string& abs) {
  std::string real = internal::Real(abs);
  return real.empty() ? abs : real;
}

}  // namespace

std::vector<std::string> writeAllowDirsWith(const std::vector<std::string>& roots,
                                            const std::string& tmpdir, const std::string& home) {
  std::vector<std::string> all = roots;
  for (const char* fixed : {"/dev", "/tmp", "/private/tmp", "/private/var/folders"}) {
    all.push_back(fixed);
  }
  all.push_back(tmpdir.empty() ? "/tmp" : tmpdir);
  if (!home.empty()) {
    for (const char* sub : {"Library/Caches", ".cache", ".npm", ".cargo", "go"}) {
      all.push_back(home + "/" + sub);
    }
  }
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& entry : all) {
    // Must come before Absolute, which would turn an empty entry into the current folder and so
    // make that writable.
    if (entry.empty()) continue;
    std::string abs = Absolute(entry);
    if (abs.empty()) continue;
    std::string dir = Resolved(abs);
    // Repeats are judged by the resolved form and the first one keeps its place: a root "/tmp",
    // the fixed "/tmp" and the fallback for an empty tmpdir give one entry, where the root stood.
    if (seen.insert(dir).second) kept.push_back(dir);
  }
  return kept;
}

std::vector<std::string> writeAllowDirs(const std::vector<std::string>& roots) {
  return writeAllowDirsWith(roots, EnvOr("TMPDIR"), EnvOr("HOME"));
}

// Escapes byte by byte, so a folder name cannot end the literal early: a"b\c becomes "a\"b\\c".
std::string sbplString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Rule order matters, since in this profile language the last matching rule wins: the allow list
// has to follow the general write denial, and the network denial has to follow (allow default).
std::string seatbeltProfile(const Spec& spec) {
  std::string profile = "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write*\n";
  for (const std::string& dir : writeAllowDirs(spec.WriteRoots)) {
    profile += "    (subpath " + sbplString(dir) + ")\n";
  }
  profile += ")\n";
  if (!spec.Network) profile += "(deny network*)\n";
  return profile;
}

}  // namespace vusk::sandbox
