// Test helpers for the file system and the environment: a temporary directory removed at the end
// of the test, and an environment variable override restored at the end of its scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vusk::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
  // Writes `content` to `rel` (creating parent folders) and returns the full path.
  std::filesystem::path Write(const std::string& rel, const std::string& content) const;
  std::string Read(const std::string& rel) const;

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) a variable for the scope's lifetime.
class EnvOverride {
 public:
  EnvOverride(std::string name, std::optional<std::string> value);
  ~EnvOverride();
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string ReadFile(const std::filesystem::path& path);

}  // namespace vusk::testing
