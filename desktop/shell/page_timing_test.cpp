/*
 * Exercises notePageTiming directly with files in a temporary folder: the line format and file
 * mode, the refused marks, the empty file name and the special files. The file name is passed in,
 * so no test depends on the environment variable.
 */
#include "desktop/shell/page_timing.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

using vusk::testing::TempDir;

// Two calls show that the second appends instead of replacing. The times check the three fixed
// decimals: 1798783215662.5 is written as 1798783215662.500, and the whole number gets .000.
TEST(PageTiming, MarksAreAppendedAsNameAndTime) {
  TempDir dir;
  const std::string file = (dir / "marks").string();
  ASSERT_TRUE(notePageTiming(file, json::Value::array({"tab-new", 1798783215662.5})).ok());
  ASSERT_TRUE(notePageTiming(file, json::Value::array({"conversation-shown", 1798783215700})).ok());
  EXPECT_EQ(dir.Read("marks"), "tab-new 1798783215662.500\nconversation-shown 1798783215700.000\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The name with a newline would otherwise add a forged line, and 65 letters is one over the limit.
// The file must not exist afterwards, since the checks come before the open that creates it.
TEST(PageTiming, WhatIsNoMarkIsRefusedAndNothingWritten) {
  TempDir dir;
  const std::string file = (dir / "marks").string();
  const json::Value refused[] = {
      json::Value::array(),
      json::Value::array({"tab-new"}),
      json::Value::array({"tab-new", "12"}),
      json::Value::array({"", 1}),
      json::Value::array({"Tab new", 1}),
      json::Value::array({"tab-new\nforged 1", 1}),
      json::Value::array({"-tab", 1}),
      json::Value::array({std::string(65, 'a'), 1}),
  };
  for (const json::Value& args : refused) EXPECT_FALSE(notePageTiming(file, args).ok()) << args.dump();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(PageTiming, WithoutAFileNothingIsWritten) {
  EXPECT_TRUE(notePageTiming("", json::Value::array({"tab-new", 1})).ok());
}

// Nothing reads the FIFO, so a blocking open would hang the test here instead of failing.
TEST(PageTiming, NeverWritesThroughALinkOrIntoAFifo) {
  TempDir dir;
  dir.Write("target", "");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  EXPECT_FALSE(notePageTiming((dir / "link").string(), json::Value::array({"tab-new", 1})).ok());
  EXPECT_EQ(dir.Read("target"), "");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(notePageTiming((dir / "fifo").string(), json::Value::array({"tab-new", 1})).ok());
}

}  // namespace
}  // namespace vusk::desktop
