// Shared fixture of the domain store tests: a private directory and a small case domain whose
// "cases" records must be objects with a text "title".
#pragma once

#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/domainstore/domainstore.h"
#include "tests/support/temp_dir.h"

namespace vusk::domainstore::testing {

inline Status ValidateCase(const std::string&, std::string_view record) {
  // Repeated keys do not fail the parse here, so a record can reach the store's own code with the
  // same key twice. Text that is not JSON is refused with the parser's own error.
  auto v = json::Parse(record, json::ReadOptions{.allow_duplicate_keys = true});
  if (!v) return std::move(v).error();
  // The tests run left to right: the key is asked for only on an object and read only when
  // present. A list, {} and {"title":1} therefore all end in the same error.
  if (!v->is_object() || !v->contains("title") || !(*v)["title"].is_string()) {
    return Error::New("title is required");
  }
  return Ok();
}

inline Spec CaseSpec(int64_t version = 1) {
  Spec spec;
  spec.Name = "legal_case";
  spec.Version = version;
  spec.Tables["cases"] = ValidateCase;
  spec.Tables["notes"] = [](const std::string&, std::string_view) { return Ok(); };
  return spec;
}

// lstat does not follow links, so a symbolic link reports its own mode and not its target's. The
// mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A path that
// cannot be read gives 0, the same as a file with no bits set.
inline mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names of publication leftovers in `dir`.
inline int TempFilesIn(const std::filesystem::path& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // A search from the end limited to position 0 can match only at the start, which makes this a
    // prefix test.
    if (e.path().filename().string().rfind(".domain-", 0) == 0) ++n;
  }
  return n;
}

class DomainDir : public ::testing::Test {
 protected:
  DomainDir() : dir_(tmp_.path() / "领域数据") { std::filesystem::create_directories(dir_); }
  std::string FilePath() const { return (dir_ / "case.json").string(); }
  std::string ReadFile() const { return vusk::testing::ReadFile(dir_ / "case.json"); }
  Store OpenStore(const Spec& spec = CaseSpec()) {
    auto store = Open(FilePath(), spec);
    EXPECT_TRUE(store.ok()) << store.error().Text();
    return std::move(store).value();
  }

  // Must stay declared before dir_, whose initialiser takes its path from it.
  vusk::testing::TempDir tmp_;
  std::filesystem::path dir_;
};

}  // namespace vusk::domainstore::testing
