/*
 * Exercises the pinned JSON reader and writer on a real temporary folder, comparing exact error
 * messages, stored bytes and directory listings. The fixture creates and pins a case folder before
 * each test, so the tests name files relative to that root and inspect the results through
 * ordinary paths. Read wraps the reader in a decoder that knows two keys, and Text turns an
 * outcome into a comparable string. Some tests plant a link, a squatting file or a second folder,
 * then check that the refused write left nothing behind.
 */
#include "desktop/cases/case_private_json.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProfile = "案件材料/领域数据/case-profile.json";

std::string Text(const Status& s) { return s.ok() ? "ok" : s.error().Text(); }
template <typename T>
std::string Text(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().Text();
}

// Sorted because directory iteration has no fixed order. Comparing the whole listing also exposes
// a leftover temporary file.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class CasePrivateJSONTest : public ::testing::Test {
 protected:
  void SetUp() override {
    case_dir_ = tmp_.path().string() + "/case";
    fs::create_directories(case_dir_);
    auto pinned = pinCaseMaterialRoot(case_dir_);
    ASSERT_TRUE(pinned.ok());
    root_ = std::move(*pinned);
  }
  // The switch lives outside the fixture, so it is cleared here even when an assertion ended the
  // test early.
  void TearDown() override { setCasePrivateJSONRandomFailsForTesting(false); }
  // The copy to out comes after the key check, so a record with a key other than a or b leaves out
  // untouched.
  Result<bool> Read(std::string_view rel, int64_t limit, json::Value* out) {
    return readCasePrivateJSONPinned(root_, rel, limit, [&](const json::Value& v) -> Status {
      VUSK_TRY(json::CheckKnownKeys(v, {"a", "b"}, "record"));
      *out = v;
      return Ok();
    });
  }

  vusk::testing::TempDir tmp_;
  std::string case_dir_;
  pinnedCaseMaterialRoot root_;
};

TEST_F(CasePrivateJSONTest, LocationsAreCleanedOrRefusedBeforeAnyDiskAccess) {
  // The explicit length 3 keeps the NUL inside the last string; without it the constructor would
  // stop after "a", an ordinary relative name.
  for (const std::string& bad : std::vector<std::string>{"../x", "/abs", "a/../../x", ".", "", std::string("a\0b", 3)}) {
    EXPECT_EQ(Text(cleanCasePrivateJSONRelative(bad)), "案件私有数据位置无效") << bad;
  }
  EXPECT_EQ(*cleanCasePrivateJSONRelative("a//b/./c.json"), "a/b/c.json");
}

TEST_F(CasePrivateJSONTest, WriteThenReadRoundTripsInTheStoredForm) {
  ASSERT_TRUE(ensureCasePrivateJSONDirectory(root_, "案件材料/领域数据").ok());
  EXPECT_EQ(fs::status(case_dir_ + "/案件材料").permissions() & fs::perms::all, fs::perms::owner_all);
  json::Value v = {{"a", "<x>"}, {"b", 1}};
  ASSERT_EQ(Text(writeCasePrivateJSONPinned(root_, kProfile, 1 << 10, v)), "ok");
  std::ifstream in(case_dir_ + "/" + std::string(kProfile));
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored, "{\n  \"a\": \"\\u003cx\\u003e\",\n  \"b\": 1\n}\n");
  EXPECT_EQ(fs::status(case_dir_ + "/" + std::string(kProfile)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  json::Value got;
  EXPECT_EQ(Text(Read(kProfile, 1 << 10, &got)), "ok");
  EXPECT_EQ(got, v);
  // Missing file or missing folder: not found, nothing created.
  auto missing = Read("nope/x.json", 1 << 10, &got);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(fs::exists(case_dir_ + "/nope"));
}

TEST_F(CasePrivateJSONTest, SizeCapIsExactOnBothSides) {
  ASSERT_TRUE(ensureCasePrivateJSONDirectory(root_, "d").ok());
  json::Value v = {{"a", "xxxx"}};
  // Measured in the stored form, indentation and final newline included: 2 bytes for the opening
  // line, 14 for the member and 2 for the closing line make 18. A cap of 17 must refuse and 18
  // must pass.
  const int64_t size = static_cast<int64_t>(json::Write(v, {.indent = "  ", .trailing_newline = true})->size());
  EXPECT_EQ(Text(writeCasePrivateJSONPinned(root_, "d/f.json", size - 1, v)), "案件私有数据超过安全大小限制");
  EXPECT_FALSE(fs::exists(case_dir_ + "/d/f.json"));
  ASSERT_EQ(Text(writeCasePrivateJSONPinned(root_, "d/f.json", size, v)), "ok");
  json::Value got;
  EXPECT_EQ(Text(Read("d/f.json", size, &got)), "ok");
  EXPECT_EQ(Text(Read("d/f.json", size - 1, &got)), "案件私有数据超过安全大小限制");
  // A cap of zero is reported as an invalid limit, not as a record that is too large.
  EXPECT_EQ(Text(Read("d/f.json", 0, &got)), "案件私有数据大小限制无效");
}

TEST_F(CasePrivateJSONTest, DamagedOrForeignContentIsRefused) {
  fs::create_directories(case_dir_ + "/d");
  // Trailing white space is accepted, while a second JSON value gets its own message. The
  // undeclared key z is refused by the decoder, yet surfaces with the same text as broken syntax
  // or the invalid UTF-8 byte.
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {"{\"a\":1}  \n\n", "ok"},
      {"{\"a\":1,\"z\":2}", "案件私有数据 JSON 损坏"},
      {"{\"a\":1}{\"a\":2}", "案件私有数据 JSON 含有多余内容"},
      {"{\"a\":", "案件私有数据 JSON 损坏"},
      {"{\"a\":\"\xff\"}", "案件私有数据 JSON 损坏"},
  };
  for (const auto& c : cases) {
    { std::ofstream(case_dir_ + "/d/f.json", std::ios::binary) << c.bytes; }
    json::Value got;
    EXPECT_EQ(Text(Read("d/f.json", 1 << 10, &got)), c.want) << c.bytes;
  }
  fs::remove(case_dir_ + "/d/f.json");
  // A plain blocking open of a FIFO for reading waits for a writer, so a reader that did that
  // would hang here instead of returning the error.
  ASSERT_EQ(::mkfifo((case_dir_ + "/d/f.json").c_str(), 0600), 0);
  json::Value got;
  EXPECT_EQ(Text(Read("d/f.json", 1 << 10, &got)), "案件私有数据不是可安全读取的普通文件");
}

TEST_F(CasePrivateJSONTest, LinksAreRefusedAtEveryLevelAndNoTemporaryFileStays) {
  const std::string outside = tmp_.path().string() + "/outside";
  fs::create_directories(outside + "/领域数据");
  { std::ofstream(outside + "/领域数据/case-profile.json") << "{\"a\":1}"; }
  // The link target holds a complete folder and a valid record, so following the link would
  // succeed and the test would notice.
  fs::create_symlink(outside, case_dir_ + "/案件材料");
  json::Value got;
  EXPECT_EQ(Text(Read(kProfile, 1 << 10, &got)), "案件私有数据目录不可安全读取");
  EXPECT_EQ(Text(writeCasePrivateJSONPinned(root_, kProfile, 1 << 10, {{"a", 2}})), "案件私有数据目录不可安全读取");
  EXPECT_EQ(Text(ensureCasePrivateJSONDirectory(root_, "案件材料/领域数据")), "案件私有数据目录不可安全使用");

  // Removing a symbolic link leaves its target alone. Real folders take its place, so that the
  // next refusals concern the file itself.
  fs::remove(case_dir_ + "/案件材料");
  fs::create_directories(case_dir_ + "/案件材料/领域数据");
  fs::create_symlink(outside + "/领域数据/case-profile.json", case_dir_ + "/" + std::string(kProfile));
  EXPECT_EQ(Text(Read(kProfile, 1 << 10, &got)), "案件私有数据不是可安全读取的普通文件");
  EXPECT_EQ(Text(writeCasePrivateJSONPinned(root_, kProfile, 1 << 10, {{"a", 2}})),
            "案件私有数据不是可安全替换的普通文件");
  EXPECT_EQ(Entries(case_dir_ + "/案件材料/领域数据"), std::vector<std::string>{"case-profile.json"});
  std::ifstream in(outside + "/领域数据/case-profile.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "{\"a\":1}");
}

TEST_F(CasePrivateJSONTest, TemporaryNameCollisionsEndAfterBoundedAttempts) {
  fs::create_directories(case_dir_ + "/d");
  setCasePrivateJSONRandomFailsForTesting(true);
  char suffix[17];
  // With the random source failing, the name carries the process id as 16 hex digits; 4660 gives
  // 0000000000001234. The buffer's 17th byte is the terminator.
  std::snprintf(suffix, sizeof suffix, "%016" PRIx64, static_cast<uint64_t>(::getpid()));
  const std::string squatter = case_dir_ + "/d/.f.json.vusk-" + suffix + ".tmp";
  { std::ofstream(squatter) << "someone else's"; }
  // The fallback name is the same on every attempt, so the writer must give up, and must not
  // delete a file it did not create.
  EXPECT_EQ(Text(writeCasePrivateJSONPinned(root_, "d/f.json", 1 << 10, {{"a", 1}})), "案件私有数据临时文件创建失败");
  EXPECT_EQ(Entries(case_dir_ + "/d"), std::vector<std::string>{fs::path(squatter).filename().string()});
  fs::remove(squatter);
  EXPECT_EQ(Text(writeCasePrivateJSONPinned(root_, "d/f.json", 1 << 10, {{"a", 1}})), "ok");
  EXPECT_EQ(Entries(case_dir_ + "/d"), std::vector<std::string>{"f.json"});
}

TEST_F(CasePrivateJSONTest, AMovedCaseFolderStopsTheWrite) {
  fs::create_directories(case_dir_ + "/d");
  // The pinned root still refers to the renamed folder while its path now names a new one. The
  // write must touch neither.
  fs::rename(case_dir_, case_dir_ + "-moved");
  fs::create_directories(case_dir_ + "/d");
  EXPECT_EQ(Text(writeCasePrivateJSONPinned(root_, "d/f.json", 1 << 10, {{"a", 1}})), "案件根路径在操作期间发生变化");
  EXPECT_TRUE(fs::is_empty(case_dir_ + "/d"));
  EXPECT_TRUE(fs::is_empty(case_dir_ + "-moved/d"));
  EXPECT_EQ(Text(writeCasePrivateJSON(tmp_.path().string() + "/none", "d/f.json", 1 << 10, {{"a", 1}})), "案件目录不可安全写入");
}

}  // namespace
}  // namespace vusk::desktop
