/*
 * Pins the printed form of a record and the rules for opening its file. Formatting is checked on
 * the returned string alone, while the file tests send records through the process-wide logger and
 * read them back from a fresh directory per test. LogToFile must succeed before Warn, or the
 * record goes to whichever logger was installed earlier.
 */
#include "internal/base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vusk::log {
namespace {

TEST(Log, ValuesThatCouldForgeALineOrFieldAreQuoted) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"plain", "path=plain"},
      {"中文/路径", "path=中文/路径"},
      {"", "path=\"\""},
      {"a b", "path=\"a b\""},
      {"x component=auth", "path=\"x component=auth\""},
      {"a\nlevel=error msg=forged", "path=\"a\\nlevel=error msg=forged\""},
      {"ok\xe2\x80\xa8" "FORGED", "path=\"ok\\u2028FORGED\""},  // line separator
      {"ok\xc2\x85" "FORGED", "path=\"ok\\u0085FORGED\""},      // NEL
      {"report\xe2\x80\xae" "fdp.exe", "path=\"report\\u202efdp.exe\""},  // right-to-left override
      {"a\x7f" "b", "path=\"a\\x7fb\""},
      {"a\xff\xfe" "b", "path=\"a\\xff\\xfeb\""},
      {"say \"hi\"", "path=\"say \\\"hi\\\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRecord("fs", "m", {{"path", c.value}}), "component=fs msg=m " + c.want) << c.value;
  }
  // The blank and the line break in the key each become "_", and an empty key prints as "_".
  EXPECT_EQ(FormatRecord("fs", "two words", {{"bad key\nlevel", "v"}, {"", "w"}}),
            "component=fs msg=\"two words\" bad_key_level=v _=w");
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vusk-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The logger outlives the test and may still hold the removed file open.
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(LogFileTest, CreatesPrivateFileAndAppends) {
  const std::string path = dir_ + "/vusk.log";
  ASSERT_TRUE(LogToFile(path).ok());
  Warn("test", "first", {{"n", "1"}});
  // Opening the same path again must append: truncating here would lose the first record.
  ASSERT_TRUE(LogToFile(path).ok());
  Warn("test", "second");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = Read(path);
  EXPECT_NE(text.find("level=warning component=test msg=first n=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("msg=second\n"), std::string::npos) << text;
}

TEST_F(LogFileTest, RefusesLinksFifosAndDirectories) {
  const std::string target = dir_ + "/other.txt";
  std::ofstream(target) << "keep\n";
  const std::string link = dir_ + "/link.log";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = dir_ + "/fifo.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The link fails on O_NOFOLLOW, the FIFO because a non-blocking write-only open needs a reader,
  // the directory because it cannot be opened for writing.
  for (const std::string& path : {link, fifo, dir_}) {
    auto st = LogToFile(path);
    EXPECT_FALSE(st.ok()) << path;
  }
  // A refused call leaves the previous logger in place, so this record must not reach the target.
  Warn("test", "not into the link");
  EXPECT_EQ(Read(target), "keep\n");
}

}  // namespace
}  // namespace vusk::log
