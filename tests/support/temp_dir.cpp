/*
 * Creates and removes temporary directories, reads and writes files in them, and overrides
 * environment variables. Both classes acquire in the constructor and undo in the destructor, so
 * nested overrides of one variable must end in reverse order.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vusk::testing {

TempDir::TempDir() {
  // mkdtemp rewrites the X's in place, so it needs a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vusk-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolves symlinks in the temporary path, so it compares equal to paths a program reports in
  // resolved form.
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again so that permission tests do not leave litter.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows links and could alter a folder outside the tree. Each folder is
    // opened up before the iterator descends into it.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(const std::string& rel, const std::string& content) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p;
}

std::string TempDir::Read(const std::string& rel) const { return ReadFile(path_ / rel); }

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

EnvOverride::EnvOverride(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
  // Copied at once, because setenv may invalidate the pointer.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

EnvOverride::~EnvOverride() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace vusk::testing
