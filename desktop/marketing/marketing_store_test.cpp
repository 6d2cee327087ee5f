/*
 * Opens the store through a signed-in App's session and checks it against real folders below a
 * test home. The fixture starts the App and signs in first, because openMarketingStore takes the
 * session as its argument. The tests then plant files, links and folders on disk between store
 * calls and compare the outcome. Error texts are matched word for word, so rewording a message in
 * the store breaks these tests.
 */
#include "desktop/marketing/marketing_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "desktop/shell/app_test_support.h"
#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

class MarketingStoreTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    StartApp();
    // A fatal failure in SetUp keeps the test body from running, so no test opens a store without
    // a session.
    ASSERT_TRUE(AppSignIn("good").ok());
    base_ = home_->home() + "/.vusk/marketing";
  }
  // Success becomes "(ok)", so a single EXPECT_EQ, or one table row, can expect either success or
  // an exact message.
  std::string Failure(const Status& s) { return s.ok() ? "(ok)" : s.error().Text(); }
  template <typename T>
  std::string Failure(const Result<T>& r) {
    return r.ok() ? "(ok)" : r.error().Text();
  }
  // Only the permission bits; a failed stat gives 0, which can never match the expected 0700 or
  // 0600.
  mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  // Reads through app_, so it must not be called between app_.reset() and the next StartApp().
  const AuthSession& Session() { return app_->account().session; }
  std::string base_;
};

TEST_F(MarketingStoreTest, FilesAreWrittenWholeWithinTheirLimits) {
  auto store = openMarketingStore(Session());
  ASSERT_TRUE(store.ok()) << Failure(store);
  EXPECT_EQ(store->dirPath, base_ + "/accounts/" + store->scopeID);
  EXPECT_EQ(store->accountKey, "acct_" + store->scopeID);
  EXPECT_EQ(marketingDataLocator(store->scopeID), "~/.vusk/marketing/accounts/" + store->scopeID);
  EXPECT_FALSE(store->legacyPending);
  for (const std::string& dir : {base_, base_ + "/accounts", store->dirPath}) EXPECT_EQ(Mode(dir), 0700u) << dir;

  auto missing = readMarketingFile(*store, "plan.md", kMarketingFileLimit);
  ASSERT_TRUE(missing.ok()) << Failure(missing);
  // A missing file is a success with the flag false; the status alone does not tell whether
  // anything was read.
  EXPECT_FALSE(missing->second);
  // Limits are inclusive: plan.md with exactly kMarketingFileLimit bytes is written, ledger.md
  // with one byte more is refused. The journal file is held to its own constant.
  struct Case {
    std::string name;
    size_t size;
    std::string want;
  } cases[] = {
      {"plan.md", kMarketingFileLimit, "(ok)"},
      {"ledger.md", kMarketingFileLimit + 1, "经营数据超出安全大小限制"},
      {std::string(kMarketingJournalFile), kMarketingJournalLimit, "(ok)"},
      {"../plan.md", 1, "经营数据文件名无效"},
      {"", 1, "经营数据文件名无效"},
  };
  for (const Case& c : cases) EXPECT_EQ(Failure(writeMarketingFileAtomic(*store, c.name, std::string(c.size, 'x'))), c.want) << c.name;
  auto plan = readMarketingFile(*store, "plan.md", kMarketingFileLimit);
  ASSERT_TRUE(plan.ok()) << Failure(plan);
  EXPECT_TRUE(plan->second);
  EXPECT_EQ(plan->first.size(), kMarketingFileLimit);
  EXPECT_EQ(Mode(store->dirPath + "/plan.md"), 0600u);
  // The caller's limit governs a read: the stored file fits the write limit, yet asking for at
  // most 10 bytes gives an error, not a shortened text.
  EXPECT_EQ(Failure(readMarketingFile(*store, "plan.md", 10)), "经营数据 plan.md 超出安全大小限制");
  // Neither the completed nor the refused writes above may leave a temporary file behind.
  for (const auto& e : fs::directory_iterator(store->dirPath)) EXPECT_FALSE(e.path().filename().string().ends_with(".tmp"));
  fs::create_directory(store->dirPath + "/assets");
  EXPECT_EQ(Failure(readMarketingFile(*store, "assets", kMarketingFileLimit)), "经营数据 assets 不是安全普通文件");
  // The link's target is a regular file, so the refusal must come from the entry itself; the write
  // below is refused too and does not replace the link.
  fs::create_symlink("/etc/passwd", store->dirPath + "/strategy.md");
  EXPECT_EQ(Failure(readMarketingFile(*store, "strategy.md", kMarketingFileLimit)), "经营数据 strategy.md 不是安全普通文件");
  EXPECT_EQ(Failure(writeMarketingFileAtomic(*store, "strategy.md", "x")), "经营数据 strategy.md 不是安全普通文件");
}

TEST_F(MarketingStoreTest, TheRevisionIsAStrictCounter) {
  auto store = openMarketingStore(Session());
  ASSERT_TRUE(store.ok()) << Failure(store);
  // With no revision written yet, the counter reads 0 instead of failing.
  EXPECT_EQ(*readMarketingRevision(*store), 0);
  ASSERT_TRUE(writeMarketingRevision(*store, 5).ok());
  EXPECT_EQ(vusk::testing::ReadFile(store->dirPath + "/revision.json"), R"({"version":1,"revision":5})");
  EXPECT_EQ(*readMarketingRevision(*store), 5);
  EXPECT_EQ(Failure(writeMarketingRevision(*store, -1)), "经营数据修订信息无效");
  // In turn: a negative revision, another version, an extra member, a second object after the
  // first, a repeated key, and an array.
  for (const char* bad : {R"({"version":1,"revision":-1})", R"({"version":2,"revision":1})",
                          R"({"version":1,"revision":1,"x":0})", R"({"version":1,"revision":1}{"version":1,"revision":2})",
                          R"({"version":1,"revision":1,"revision":2})", "[]"}) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the read.
    std::ofstream(store->dirPath + "/revision.json", std::ios::trunc) << bad;
    EXPECT_EQ(Failure(readMarketingRevision(*store)), "经营数据修订信息损坏") << bad;
  }
}

TEST_F(MarketingStoreTest, UnsafeFoldersAndChangedAccountsAreRefused) {
  // A link in the product home's own folders is refused; the home itself may be reached through one.
  fs::create_directories(home_->root() + "/elsewhere");
  fs::create_directories(home_->home() + "/.vusk");
  fs::create_directory_symlink(home_->root() + "/elsewhere", base_);
  EXPECT_EQ(Failure(openMarketingStore(Session())), "品牌与案源经营数据目录存在不安全链接或非目录节点");
  // Removes the link, not its target, so that a real folder can be created at the same path.
  fs::remove(base_);

  // Legacy data in the base folder is reported; a link among it stops the opening.
  fs::create_directories(base_ + "/assets");
  auto legacy = openMarketingStore(Session());
  ASSERT_TRUE(legacy.ok()) << Failure(legacy);
  // An empty assets folder is already enough to count as legacy data.
  EXPECT_TRUE(legacy->legacyPending);
  fs::create_symlink("/etc/passwd", base_ + "/plan.md");
  EXPECT_EQ(Failure(openMarketingStore(Session())), "旧经营数据包含不安全链接");
  fs::remove(base_ + "/plan.md");

  // The folder swapped after the opening, then the account signed out: nothing more is read.
  auto store = openMarketingStore(Session());
  ASSERT_TRUE(store.ok()) << Failure(store);
  fs::rename(store->dirPath, store->dirPath + "-old");
  // The path exists again but is a different folder, so a check for mere existence would not
  // notice the swap.
  fs::create_directory(store->dirPath);
  EXPECT_EQ(Failure(readMarketingFile(*store, "plan.md", kMarketingFileLimit)), "品牌与案源经营账号目录已变化");
  ASSERT_TRUE(AppCall("SyncGatewayToken", json::Value::array({""})).ok());
  // The folder is still the swapped one here, yet the account's message is expected: the account
  // check takes precedence.
  EXPECT_EQ(Failure(writeMarketingFileAtomic(*store, "plan.md", "x")), "品牌与案源经营账号已变化，请重试");
  EXPECT_EQ(Failure(openMarketingStore(Session())), "请重新登录Halvane后再使用品牌与案源经营");
}

// A product home moved by BRIMLOW_HOME: a relative one is refused, a blank one is no move, and
// the links of the home part are resolved. The variable is set while no App runs: its threads
// read the environment, which must not change under them.
TEST_F(MarketingStoreTest, AMovedProductHome) {
  // A link to "real": the third row expects basePath below "real", while the locator keeps naming
  // the variable.
  const std::string brimlow = home_->root() + "/brimlow";
  fs::create_directories(home_->root() + "/real");
  fs::create_directory_symlink(home_->root() + "/real", brimlow);
  struct Case {
    std::string brimlow;
    std::string want;
    std::string base;  // with "(ok)"
    std::string locator_head;
  } cases[] = {
      {"relative/home", "无法定位品牌与案源经营数据目录", "", ""},
      {"   ", "(ok)", base_, "~/.vusk/marketing/accounts/"},
      {brimlow, "(ok)", home_->root() + "/real/marketing", "${BRIMLOW_HOME}/marketing/accounts/"},
  };
  app_->shutdown();
  app_.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.brimlow);
    {
      vusk::testing::EnvOverride moved_home("BRIMLOW_HOME", c.brimlow);
      StartApp();
      ASSERT_TRUE(AppSignIn("good").ok());
      auto store = openMarketingStore(Session());
      EXPECT_EQ(Failure(store), c.want);
      if (store.ok()) {
        EXPECT_EQ(store->basePath, c.base);
        EXPECT_EQ(marketingDataLocator(store->scopeID), c.locator_head + store->scopeID);
      }
      // Must come before the scope closes, because moved_home ends there and the App's threads
      // must be gone by then.
      app_->shutdown();
      app_.reset();
    }
  }
  // Leaves the fixture with a started App again, as SetUp did.
  StartApp();
}

}  // namespace
}  // namespace vusk::desktop
