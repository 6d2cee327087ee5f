// Taking executables out of release archives made with tar and python's zipfile, and putting
// them in place of installed ones.
#include "internal/selfreplace/selfreplace.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vusk::selfreplace {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void Sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// The names in a folder, sorted.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ExtractBinary, FindsTheExecutableInFoldersOfBothArchiveKinds) {
  TempDir dir;
  dir.Write("pkg/vusk", "new binary");
  dir.Write("pkg/README", "x");
  dir.Write("other/vusk-helper", "no");
  const std::string d = dir.path().string();
  Sh("cd " + d + " && ln -s /etc/passwd link && tar czf link.tar.gz link && "
     "tar czf a.tar.gz other pkg && tar czf none.tar.gz other");
  Sh("cd " + d + " && python3 -c \"import zipfile; z=zipfile.ZipFile('a.zip','w'); "
     "z.writestr('pkg/',''); z.write('pkg/README'); z.write('pkg/vusk'); z.close()\"");
  auto read = [&](const char* name) { return dir.Read(name); };
  auto tar = extractBinary(read("a.tar.gz"), "vusk-linux-amd64.tar.gz", "vusk");
  ASSERT_TRUE(tar.ok()) << tar.error().Text();
  EXPECT_EQ(*tar, "new binary");
  auto zip = extractBinary(read("a.zip"), "vusk-linux-amd64.zip", "vusk");
  ASSERT_TRUE(zip.ok()) << zip.error().Text();
  EXPECT_EQ(*zip, "new binary");
  auto none = extractBinary(read("none.tar.gz"), "x.tar.gz", "vusk");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "\"vusk\" not found in archive");
  // A link named like a wanted file is not an executable, in either kind of archive; nor is an
  // empty file.
  EXPECT_FALSE(extractBinary(read("link.tar.gz"), "x.tar.gz", "link").ok());
  Sh("cd " + d + " && python3 -c \"import zipfile; z=zipfile.ZipFile('link.zip','w'); "
     "i=zipfile.ZipInfo('vusk'); i.external_attr=0o120777<<16; z.writestr(i,'/etc/passwd'); "
     "z.writestr('empty/vusk',''); z.close()\" && : > vusk && tar czf empty.tar.gz vusk");
  EXPECT_FALSE(extractBinary(read("link.zip"), "x.zip", "vusk").ok());
  auto empty = extractBinary(read("empty.tar.gz"), "x.tar.gz", "vusk");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "executable in archive is empty");
  EXPECT_FALSE(extractBinary("not an archive", "x.tar.gz", "vusk").ok());
  EXPECT_FALSE(extractBinary(read("a.tar.gz").substr(0, 40), "x.tar.gz", "vusk").ok());
}

TEST(ExtractBinary, FindsAHelperByItsFolderAndName) {
  TempDir dir;
  dir.Write("app/vusk-desktop", "desktop");
  dir.Write("app/vusk-runtime/vusk", "runtime");
  dir.Write("app/other/vusk", "not this one");
  const std::string d = dir.path().string();
  Sh("cd " + d + " && tar czf a.tar.gz app/other app/vusk-runtime app/vusk-desktop");
  Sh("cd " + d + " && python3 -c \"import zipfile; z=zipfile.ZipFile('a.zip','w'); "
     "z.write('app/other/vusk'); z.write('app/vusk-runtime/vusk'); z.close()\"");
  for (const char* name : {"a.tar.gz", "a.zip"}) {
    auto runtime = extractBinary(dir.Read(name), name, "vusk-runtime/vusk");
    ASSERT_TRUE(runtime.ok()) << name << ": " << runtime.error().Text();
    EXPECT_EQ(*runtime, "runtime") << name;
  }
  auto desktop = extractBinary(dir.Read("a.tar.gz"), "a.tar.gz", "vusk-desktop");
  ASSERT_TRUE(desktop.ok()) << desktop.error().Text();
  EXPECT_EQ(*desktop, "desktop");
}

TEST(ReplaceBinary, ReplacesThroughALinkAndLeavesNoTemporaryFile) {
  TempDir dir;
  dir.Write("bin/prog", "old");
  fs::create_symlink(dir / "bin/prog", dir / "link");
  // A planted temporary name that links elsewhere is removed, never written through.
  dir.Write("victim", "keep");
  fs::create_symlink(dir / "victim", dir / "bin/.prog.new");
  ASSERT_TRUE(replaceBinary("new", (dir / "link").string()).ok());
  EXPECT_EQ(dir.Read("bin/prog"), "new");
  EXPECT_EQ(dir.Read("victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(Names(dir / "bin"), (std::vector<std::string>{".prog.new", "prog"}));
  struct stat st {};
  ASSERT_EQ(stat((dir / "bin/prog").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(ReplaceBinary, APairChangesTogetherOrNotAtAll) {
  TempDir dir;
  dir.Write("app/prog", "old prog");
  dir.Write("app/rt/helper", "old helper");
  ASSERT_TRUE(replaceBinaries({{"new prog", (dir / "app/prog").string()},
                               {"new helper", (dir / "app/rt/helper").string()}})
                  .ok());
  EXPECT_EQ(dir.Read("app/prog"), "new prog");
  EXPECT_EQ(dir.Read("app/rt/helper"), "new helper");
  // The second target's folder cannot take a new file: neither is replaced, nothing is left.
  Status failed = replaceBinaries({{"newer prog", (dir / "app/prog").string()},
                                   {"newer helper", (dir / "app/missing/helper").string()}});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().Text().find("write temp"), std::string::npos) << failed.error().Text();
  EXPECT_EQ(dir.Read("app/prog"), "new prog");
  EXPECT_EQ(Names(dir / "app"), (std::vector<std::string>{"prog", "rt"}));
}

// Another update of the same program may be writing its file beside the target right now (the
// desktop's updater while the user runs `vusk upgrade`): its file is neither removed nor
// renamed in, whatever its name, so neither update can install the other's half-written file.
// What an update killed mid-write left (also one of an earlier version, under the old name) is
// swept once it has stood untouched for a while.
TEST(ReplaceBinary, UpdatesAtOnceNeverTakeEachOthersFiles) {
  TempDir dir;
  dir.Write("bin/prog", "old");
  dir.Write("bin/.prog.new", "half of another update");
  dir.Write("bin/.prog.new-1.tmp", "half of another update");
  dir.Write("bin/.prog.new-2.tmp", "left by a killed update");
  dir.Write("bin/old/.prog.new", "left by a killed update of an earlier version");
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* left : {"bin/.prog.new-2.tmp", "bin/old/.prog.new"}) fs::last_write_time(dir / left, long_ago);
  dir.Write("bin/old/prog", "old");
  ASSERT_TRUE(replaceBinary("new", (dir / "bin/old/prog").string()).ok());
  EXPECT_EQ(Names(dir / "bin/old"), std::vector<std::string>{"prog"});
  ASSERT_TRUE(replaceBinary("new", (dir / "bin/prog").string()).ok());
  EXPECT_EQ(dir.Read("bin/prog"), "new");
  EXPECT_EQ(dir.Read("bin/.prog.new"), "half of another update");
  EXPECT_EQ(dir.Read("bin/.prog.new-1.tmp"), "half of another update");
  EXPECT_EQ(Names(dir / "bin"),
            (std::vector<std::string>{".prog.new", ".prog.new-1.tmp", "old", "prog"}));
}

}  // namespace
}  // namespace vusk::selfreplace
