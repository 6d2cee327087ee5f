// A workspace folder with a session file tracker for the tests of the file tools, and the
// `iconv` command as the independent judge of encoded bytes.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/json.h"
#include "internal/filecas/filecas.h"
#include "internal/tool/builtin/confine.h"
#include "internal/tool/tool.h"
#include "tests/support/temp_dir.h"

namespace vusk::builtin {

// googletest builds a new fixture object for each test, so each one starts with its own folder and
// an empty tracker.
class FileToolFixture : public ::testing::Test {
 protected:
  // The temp folder's path goes through realPath once, and P, Roots and the helpers below all
  // build on that one form.
  FileToolFixture() : root_(*realPath(tmp_.path().string())) {}

  // The absolute path of `rel` inside the workspace.
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  std::vector<std::string> Roots() const { return {root_}; }

  // Missing parent folders are made and an existing file is replaced. The unnamed stream closes at
  // the end of its statement, so the bytes are out before the path is returned.
  std::string Write(const std::string& rel, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(P(rel)).parent_path());
    std::ofstream(P(rel), std::ios::binary) << bytes;
    return P(rel);
  }
  std::string Read(const std::string& rel) const { return testing::ReadFile(P(rel)); }
  bool Exists(const std::string& rel) const { return std::filesystem::exists(P(rel)); }

  // Each call makes a new context around the same tracker_, so what Observe records holds for tool
  // calls made later in the test.
  tool::CallContext Tracked() const {
    tool::CallContext ctx;
    ctx.guard = filecas::WithTracker({}, tracker_);
    return ctx;
  }
  // What read_file records for `rel`.
  void Observe(const std::string& rel) const {
    auto state = filecas::Snapshot(P(rel));
    // A fatal assertion leaves only this helper; the calling test goes on, with nothing recorded.
    ASSERT_TRUE(state.ok()) << state.error().Text();
    filecas::Observe(Tracked().guard, *state);
  }

  static std::string Args(const json::Value& v) { return v.dump(); }

  // `utf8` converted by the iconv command into `charset`.
  std::string Iconv(const std::string& utf8, const std::string& from, const std::string& to) const {
    // Scratch files sit in the workspace under fixed names and are removed before returning, so
    // tests that list the folder afterwards don't meet them.
    const std::string in = P(".iconv-in"), out = P(".iconv-out");
    std::ofstream(in, std::ios::binary) << utf8;
    const std::string cmd = "iconv -f " + from + " -t " + to + " '" + in + "' > '" + out + "'";
    // ASSERT_* needs a void function, so a failed command is only noted here and whatever it wrote
    // is still returned.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string result = testing::ReadFile(out);
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return result;
  }
  std::string ToCharset(const std::string& utf8, const std::string& charset) const {
    return Iconv(utf8, "UTF-8", charset);
  }
  std::string FromCharset(const std::string& bytes, const std::string& charset) const {
    return Iconv(bytes, charset, "UTF-8");
  }

  static uint32_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Keeps the permission bits alone: a regular file's 0100644 comes out as 0644.
    return st.st_mode & 0777;
  }

  // Must stay declared before root_, whose initializer reads it.
  testing::TempDir tmp_;
  std::string root_;
  std::shared_ptr<filecas::Tracker> tracker_ = filecas::NewTracker();
};

}  // namespace vusk::builtin
