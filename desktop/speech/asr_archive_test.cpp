// The engine archive's extraction, download configuration and publish, against archives that
// Python's tarfile writes (names, links and sizes as a hostile archive could hold them).
#include <sys/stat.h>

#include "desktop/speech/asr_engine_install.h"
#include "desktop/speech/speech_test_support.h"

namespace vusk::desktop {
namespace {

using namespace speechtest;

// Each row holds either the cleaned name in want or the exact refusal text in error, and an empty
// error marks a name that must be accepted. The texts matter because they tell apart the four
// rules: invalid characters or start, non-canonical spelling, non-portable parts and a wrong root.
// Near misses sit beside the refused names: COM0 and CONSOLE.txt pass while con, lpt9 and
// Aux.tar.gz do not, so device names are matched without regard to case and with their extensions
// ignored.
TEST(AsrArchiveTest, EntryNamesMustBeCanonicalPortableAndBeneathTheEngineFolder) {
  // The row with an embedded NUL gives its length, 14, because a plain literal would end at the
  // NUL and test only the harmless prefix. The 14 bytes are 11 for the folder and slash, then a,
  // NUL and b.
  struct Case {
    std::string name, want, error;
  } cases[] = {
      {"asr-engine", "asr-engine", ""},
      {"asr-engine/", "asr-engine", ""},
      {"asr-engine/bin/run.sh", "asr-engine/bin/run.sh", ""},
      {"asr-engine/COM0", "asr-engine/COM0", ""},
      {"asr-engine/CONSOLE.txt", "asr-engine/CONSOLE.txt", ""},
      {"asr-engine/模型/说明.txt", "asr-engine/模型/说明.txt", ""},
      {"./asr-engine/x", "", "non-canonical ASR engine archive path"},
      {"asr-engine/../x", "", "non-canonical ASR engine archive path"},
      {"asr-engine//x", "", "non-canonical ASR engine archive path"},
      {"asr-engine/x//", "", "non-canonical ASR engine archive path"},
      {"../asr-engine/x", "", "invalid ASR engine archive path"},
      {"..", "", "invalid ASR engine archive path"},
      {"/asr-engine/x", "", "invalid ASR engine archive path"},
      {"asr-engine\\x", "", "invalid ASR engine archive path"},
      {"asr-engine/c:x", "", "invalid ASR engine archive path"},
      {std::string("asr-engine/a\0b", 14), "", "invalid ASR engine archive path"},
      {"asr-engine/con", "", "non-portable ASR engine archive path"},
      {"asr-engine/Aux.tar.gz", "", "non-portable ASR engine archive path"},
      {"asr-engine/lpt9", "", "non-portable ASR engine archive path"},
      {"asr-engine/x.", "", "non-portable ASR engine archive path"},
      {"asr-engine/x ", "", "non-portable ASR engine archive path"},
      {"asr-engine/a\tb", "", "non-portable ASR engine archive path"},
      {"other/asr-engine", "", "unexpected ASR engine archive root"},
      {"asr-engine-2/x", "", "unexpected ASR engine archive root"},
  };
  for (const Case& c : cases) {
    // The name is a std::string all the way from the table, so the NUL row reaches the function
    // whole.
    auto got = cleanASRArchivePath(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      // An ASSERT ends the whole test here, which keeps error() from being read on a result that
      // succeeded.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
    }
  }
}

// Rows are unpacked one by one, and all of them carry the same valid executable, so a refusal can
// come only from the other entries in the row. Symlink targets are read from the link's own folder
// and hard link targets from the archive root: ../bin/b in asr-engine/lib stays inside the engine
// folder, while ../../x leaves it.
TEST(AsrArchiveTest, ASafeArchiveUnpacksAndEveryUnsafeEntryIsRefused) {
  const json::Value exe = File("asr-engine/asr-engine", "#!/bin/sh\n", 0755);
  // The two limits default to the real ones, so only the rows that test a limit set them. With a
  // limit of 2 entries, the executable, ._a and b make 3; were the skipped ._a not counted, the
  // row would pass. With a limit of 100 bytes, the 10 byte script and the skipped 100 byte
  // .DS_Store make 110, though the script alone would fit.
  struct Case {
    const char* what;
    std::vector<json::Value> entries;
    std::string error;
    int max_entries = kASRMaxEntries;
    int64_t max_bytes = kASRMaxTotalBytes;
  } cases[] = {
      {"a ../ entry", {exe, File("../evil", "x")}, "invalid ASR engine archive path"},
      {"a ../ inside", {exe, File("asr-engine/../../evil", "x")}, "non-canonical ASR engine archive path"},
      {"a link out of the engine folder", {exe, Link("symlink", "asr-engine/lib/a", "../../x")},
       "ASR engine symlink escaped archive root"},
      {"an absolute link", {exe, Link("symlink", "asr-engine/lib/a", "/etc/passwd")}, "invalid ASR engine symlink"},
      {"a file twice", {exe, File("asr-engine/a", "1"), File("asr-engine/a", "2")}, "duplicate ASR engine archive target"},
      {"a link over a file", {exe, File("asr-engine/a", "1"), Link("symlink", "asr-engine/a", "asr-engine")},
       "duplicate ASR engine archive target"},
      {"a file through a link", {exe, Link("symlink", "asr-engine/l", "bin"), File("asr-engine/l/x", "1")},
       "ASR engine archive path crosses a non-directory"},
      {"a hard link to a later file", {exe, Link("hardlink", "asr-engine/h", "asr-engine/later"), File("asr-engine/later", "1")},
       "invalid ASR engine hardlink target"},
      {"a hard link out of the engine folder", {exe, Link("hardlink", "asr-engine/h", "etc/passwd")},
       "unexpected ASR engine archive root"},
      {"another root", {exe, File("tools/x", "1")}, "unexpected ASR engine archive root"},
      {"too many entries, skipped ones counted", {exe, File("asr-engine/._a", ""), File("asr-engine/b", "")},
       "ASR engine archive has too many entries", 2},
      {"too large, skipped ones counted", {exe, File("asr-engine/.DS_Store", std::string(100, 'x'))},
       "ASR engine archive exceeds the extraction limit", kASRMaxEntries, 100},
      {"a safe archive",
       {Dir("asr-engine/"), exe, Dir("asr-engine/bin/"), Dir("asr-engine/bin/"), File("asr-engine/bin/b", "bin"),
        Link("symlink", "asr-engine/lib/a", "../bin/b"), Link("hardlink", "asr-engine/h", "asr-engine/bin/b"),
        File("asr-engine/._engine", "apple"), File("asr-engine/bin/.DS_Store", "finder")},
       ""},
  };
  for (const Case& c : cases) {
    // A new folder for each row keeps one row's files from looking like duplicates or leftovers to
    // the next.
    vusk::testing::TempDir dir;
    const fs::path archive = dir.path() / "a.tar.gz";
    MakeTar(archive, c.entries);
    // Staging lies one level below the temporary folder, so that both ../evil and
    // asr-engine/../../evil would land on the evil path checked below if they were followed.
    const fs::path staging = dir.path() / "staging";
    Status st = extractTarGzToDirWithLimits(archive.string(), staging.string(), c.max_entries, c.max_bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_EQ(st.error().Text(), c.error) << c.what;
      // The error alone would not show that nothing was written before the refusal, so the place
      // outside staging is looked at too.
      EXPECT_FALSE(fs::exists(dir.path() / "evil")) << c.what;
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.what << ": " << st.error().Text();
    // From here on only the archive without an expected error is checked. It lists bin/ twice and
    // has no entry for lib/, so repeated folders and a link whose parent was never listed must
    // both unpack.
    EXPECT_TRUE(validateASRInstallCandidate((staging / "asr-engine").string()).ok());
    // Reading goes through the symlink, so this shows that it resolves to bin/b inside staging.
    EXPECT_EQ(vusk::testing::ReadFile(staging / "asr-engine/lib/a"), "bin");
    // The link must keep its relative text as stored; an absolute target would point back into
    // staging once the folder is moved.
    EXPECT_EQ(fs::read_symlink(staging / "asr-engine/lib/a"), "../bin/b");
    EXPECT_EQ(vusk::testing::ReadFile(staging / "asr-engine/h"), "bin");
    // Finder and AppleDouble files are passed over without an error, although they count towards
    // both limits.
    EXPECT_FALSE(fs::exists(staging / "asr-engine/._engine"));
    EXPECT_FALSE(fs::exists(staging / "asr-engine/bin/.DS_Store"));
  }
}

// The address and the digest are normalised as well as checked: white space around the address is
// trimmed and the digest comes back in lower case, so later comparisons can be plain string
// equality.
TEST(AsrArchiveTest, TheDownloadAddressIsHttpsAndRedirectsStayWithinItsOrigin) {
  const std::string digest(64, 'A');
  auto ok = validateASREngineDownloadConfig("  https://dl.example/asr.tar.gz \n", digest);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->url, "https://dl.example/asr.tar.gz");
  EXPECT_EQ(ok->digest, std::string(64, 'a'));
  // In turn: not HTTPS, a fragment, user information, an empty host and an empty address. All give
  // the same text.
  for (const char* url : {"http://dl.example/a", "https://dl.example/a#x", "https://u:p@dl.example/a", "https:///a", ""}) {
    auto bad = validateASREngineDownloadConfig(url, digest);
    ASSERT_FALSE(bad.ok()) << url;
    EXPECT_EQ(bad.error().Text(), "invalid ASR engine URL") << url;
  }
  // One digit short, the right length with a letter past f, and empty.
  for (const std::string& d : {std::string(63, 'a'), std::string(64, 'g'), std::string()}) {
    auto bad = validateASREngineDownloadConfig("https://dl.example/a", d);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Text(), "invalid ASR engine SHA-256");
  }
  // An origin is the scheme, the host in any case and the port, with 443 standing for an absent
  // one. The path plays no part, and a sibling host does not count as the same origin.
  struct Case {
    const char* to;
    bool same;
  } hops[] = {
      {"https://DL.example:443/cdn/a", true},
      {"https://dl.example/other", true},
      {"https://cdn.example/a", false},
      {"http://dl.example/a", false},
      {"https://dl.example:8443/a", false},
  };
  for (const Case& c : hops) EXPECT_EQ(sameASRDownloadOrigin("https://dl.example/a", c.to), c.same) << c.to;
}

// The steps share one install root and build on each other: c1 is published into an empty root, c2
// over a damaged c1, c3 fails against c2, and c4 is refused. Reordering them changes what each one
// finds in place.
TEST(AsrArchiveTest, APublishKeepsTheReplacedFolderAndABrokenSwapPutsItBack) {
  vusk::testing::TempDir dir;
  const fs::path root = dir.path();
  auto candidate = [&](const std::string& name) {
    const fs::path c = root / name;
    fs::create_directories(c);
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // the mode is changed and the candidate is published.
    std::ofstream(c / "asr-engine") << "#!/bin/sh\n";
    // The owner's execute bit is part of what makes a candidate valid.
    fs::permissions(c / "asr-engine", fs::perms::owner_all);
    return c.string();
  };
  // Nothing there yet: no backup.
  auto first = publishASREngineWithRename(candidate("c1"), root.string(), renameFile);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // An empty string means that no folder was replaced; otherwise the result is the path of the
  // backup.
  EXPECT_EQ(*first, "");
  // Over an invalid folder: it stays as the backup.
  fs::remove(root / "asr-engine/asr-engine");
  // This file marks the first folder, so that the backup can be told from the newly published one.
  std::ofstream(root / "asr-engine/old") << "old";
  auto second = publishASREngineWithRename(candidate("c2"), root.string(), renameFile);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  // Searching backwards from position 0 can match only at the start, so 0 means that the name
  // begins with the prefix.
  EXPECT_EQ(fs::path(*second).filename().string().rfind(".asr-engine.previous-", 0), 0u) << *second;
  EXPECT_EQ(vusk::testing::ReadFile(fs::path(*second) / "old"), "old");
  EXPECT_TRUE(validateASRInstallCandidate((root / "asr-engine").string()).ok());
  // The new folder cannot be moved in: the old one is put back.
  int calls = 0;
  // Only the second call fails, the one that moves the candidate in after the old folder was moved
  // aside. The others really rename, which lets the old folder go back by the same function.
  auto failing = [&](const std::string& from, const std::string& to) -> Status {
    if (++calls == 2) return Error::New("disk full");
    return renameFile(from, to);
  };
  std::ofstream(root / "asr-engine/marker") << "current";
  auto third = publishASREngineWithRename(candidate("c3"), root.string(), failing);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().Text(), "disk full");
  // The marker was written into the folder c2 became, so finding it at the root's usual path
  // proves that this very folder returned.
  EXPECT_EQ(vusk::testing::ReadFile(root / "asr-engine/marker"), "current");
  // A candidate without its executable is never published.
  fs::create_directories(root / "c4");
  // The folder exists but is empty, so the refusal comes from the missing executable and not from
  // a missing path.
  auto invalid = publishASREngineWithRename((root / "c4").string(), root.string(), renameFile);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().Text(), "invalid ASR engine executable");
}

}  // namespace
}  // namespace vusk::desktop
