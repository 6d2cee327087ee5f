// The knowledge-base panel's methods through a real App, in a temporary home.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/shell/app_test_support.h"
#include "desktop/shell/knowledge_obsidian.h"
#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
using vusk::testing::ReadFile;

// Runs each test against a started, signed-in app and calls the bound methods by name, as the page
// does. PATH belongs to the whole process, so the fixture saves it on construction and puts it
// back in TearDown.
class KnowledgeBaseTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    StartApp();
    // The knowledge base is the signed-in account's; the first account keeps the computer's.
    ASSERT_TRUE(AppSignIn("good").ok());
    root_ = home_->home() + "/Documents/VUSKHalvane知识库";
  }
  // Sends every argument as text; a call that needs a number goes through AppCall directly.
  Result<json::Value> Call(const std::string& name, std::vector<std::string> args = {}) {
    json::Value array = json::Value::array();
    for (std::string& a : args) array.push_back(std::move(a));
    return AppCall(name, array);
  }
  // "(ok)" stands in for an error text, so an unexpected success shows up as a plain mismatch.
  std::string Failure(const Result<json::Value>& r) { return r.ok() ? "(ok)" : r.error().Text(); }
  // Writes straight to disk, past the save method, for files that the app should merely find.
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel, std::ios::binary) << text;
  }
  // Waits until `path` holds something, for children that run on their own.
  std::string AwaitFile(const std::string& path) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      // The size is checked too, because the shell creates the record before printf fills it.
      // After 30 seconds the result is "", which fails the caller's comparison.
      if (fs::exists(path) && fs::file_size(path) > 0) return ReadFile(path);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }
  // An xdg-open that writes its arguments to `record` and succeeds, first on PATH.
  std::string FakeXdgOpen() {
    const std::string bin = home_->root() + "/bin", record = home_->root() + "/opened.txt";
    fs::create_directories(bin);
    // Each argument becomes one line, and >> appends, so a test must remove the record before the
    // next launch it wants to see alone.
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record << "'\n";
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    // The old PATH stays behind the new folder, so other programs are still found.
    path_.emplace(bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    setenv("PATH", path_->c_str(), 1);
    return record;
  }
  void TearDown() override {
    if (old_path_) setenv("PATH", old_path_->c_str(), 1);
    AppFixture::TearDown();
  }

  std::string root_;
  std::optional<std::string> path_;
  // The initializer runs when the fixture is constructed, before FakeXdgOpen can change PATH. It
  // is empty when PATH was not set.
  std::optional<std::string> old_path_ = std::getenv("PATH") ? std::optional<std::string>(std::getenv("PATH")) : std::nullopt;
};

TEST_F(KnowledgeBaseTest, PathsOutsideTheRootAreRefused) {
  // The root must exist before the links are placed in it, and 欢迎.md is later the source of the
  // refused renames.
  ASSERT_TRUE(Call("GetKnowledgeBaseTree").ok());  // made and seeded
  const std::string outside = home_->root() + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/secret.txt") << "secret";
  fs::create_symlink(outside, root_ + "/link-out");
  fs::create_symlink(outside + "/secret.txt", root_ + "/secret-link.md");
  // The list covers parent steps, an absolute path, both separators, the root, a blank, a NUL and
  // links to a folder and a file. "a/../欢迎.md" is refused although it would end inside the root.
  // The explicit length 3 keeps the NUL, which a plain literal would cut off.
  const std::string refused[] = {"../x",           "/etc/passwd",        "a/../欢迎.md", "a\\..\\欢迎.md",
                                 ".",              "  ",                 std::string("a\0b", 3),
                                 "link-out/secret.txt", "link-out/new.md", "secret-link.md"};
  for (const std::string& rel : refused) {
    EXPECT_EQ(Failure(Call("GetKnowledgeBaseContent", {rel})), "permission denied") << rel;
    EXPECT_EQ(Failure(Call("SaveToKnowledgeBase", {rel, "x"})), "permission denied") << rel;
    EXPECT_EQ(Failure(Call("DeleteFromKnowledgeBase", {rel})), "permission denied") << rel;
    // Rename reports blank names with its own message, so "  " is the one case that does not
    // expect "permission denied".
    const bool blank = rel.find_first_not_of(' ') == std::string::npos;
    EXPECT_EQ(Failure(Call("RenameKnowledgeBaseEntry", {"欢迎.md", rel})), blank ? "old and new paths are required" : "permission denied") << rel;
    EXPECT_EQ(Failure(Call("OpenInObsidian", {rel})), "permission denied") << rel;
  }
  // Error texts alone do not prove that nothing happened, so the outside file, the new name beside
  // it and the rename source are checked on disk.
  EXPECT_EQ(ReadFile(outside + "/secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside + "/new.md"));
  EXPECT_TRUE(fs::exists(root_ + "/欢迎.md"));
  // A doubled slash is cleaned away; a missing folder is made for a save.
  ASSERT_TRUE(Call("SaveToKnowledgeBase", {"案例库//新/判决.md", "判决"}).ok());
  EXPECT_EQ(ReadFile(root_ + "/案例库/新/判决.md"), "判决");
}

TEST_F(KnowledgeBaseTest, SavesReplaceWholeAndReadsAreCapped) {
  ASSERT_TRUE(Call("SaveToKnowledgeBase", {"学习笔记/笔记.md", "第一版"}).ok());
  auto read = Call("GetKnowledgeBaseContent", {"学习笔记/笔记.md"});
  ASSERT_TRUE(read.ok()) << Failure(read);
  // Comparing the whole dump also fixes the order of the members.
  EXPECT_EQ(read->dump(), R"({"path":"学习笔记/笔记.md","name":"笔记.md","content":"第一版"})");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/学习笔记/笔记.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A save that fails midway (the file size limit hit while writing) leaves the old note whole.
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process. Once ignored, the write past the limit fails with an
  // error that the save can report.
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, so it can be raised again without privileges. The 2 MiB text
  // then passes the 1 MiB limit midway.
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = Call("SaveToKnowledgeBase", {"学习笔记/笔记.md", std::string(2 << 20, 'x')});
  // The limit is lifted before anything else is written, since the files below are about 20 MiB.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(Failure(failed).starts_with("failed to write file: ")) << Failure(failed);
  EXPECT_EQ(ReadFile(root_ + "/学习笔记/笔记.md"), "第一版");
  // The failed save must also remove its temporary file.
  for (const auto& e : fs::directory_iterator(root_ + "/学习笔记")) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }

  // 20 MiB is 20971520 bytes: one byte more is refused here, and exactly that many is accepted
  // below.
  Write("大文件.txt", std::string((20 << 20) + 1, 'a'));
  EXPECT_NE(Failure(Call("GetKnowledgeBaseContent", {"大文件.txt"})).find("超过 20 MiB"), std::string::npos);
  Write("刚好.txt", std::string(20 << 20, 'a'));
  EXPECT_TRUE(Call("GetKnowledgeBaseContent", {"刚好.txt"}).ok());
  // Opening a FIFO for reading normally waits for a writer, so this also shows that the read
  // refuses it without hanging.
  ASSERT_EQ(::mkfifo((root_ + "/管道.md").c_str(), 0600), 0);
  EXPECT_NE(Failure(Call("GetKnowledgeBaseContent", {"管道.md"})).find("不是普通文件"), std::string::npos);
}

TEST_F(KnowledgeBaseTest, TheTreeAndItsEntriesChange) {
  // Seeds the folder first; 说明.md in the expected list comes from that and is not written here.
  ASSERT_TRUE(Call("GetKnowledgeBaseTree").ok());
  Write("案例库/b.md", "b");
  Write("案例库/A.md", "a");
  Write("案例库/.hidden.md", "h");
  fs::create_directories(root_ + "/案例库/子目录");
  fs::create_symlink("/etc", root_ + "/案例库/链接");
  auto tree = Call("GetKnowledgeBaseTree");
  ASSERT_TRUE(tree.ok()) << Failure(tree);
  json::Value cases;
  for (const json::Value& e : *tree) {
    if (e["name"] == "案例库") cases = e;
  }
  ASSERT_TRUE(cases.is_object()) << tree->dump();
  std::vector<std::string> names;
  for (const json::Value& c : cases["children"]) names.push_back(c["path"].get<std::string>() + (c["isDir"] == true ? "/" : ""));
  // The folder leads, then names follow by byte: A (41), b (62), 说 (E8), 链 (E9). The link to /etc
  // has no slash because it counts as a file, and .hidden.md is absent.
  EXPECT_EQ(names, (std::vector<std::string>{"案例库/子目录/", "案例库/A.md", "案例库/b.md", "案例库/说明.md", "案例库/链接"}));
  EXPECT_EQ((*tree)[0]["isDir"], true);
  EXPECT_FALSE(tree->dump().find(".obsidian") != std::string::npos);

  EXPECT_EQ(Failure(Call("RenameKnowledgeBaseEntry", {"案例库/A.md", "案例库/b.md"})), "target already exists: 案例库/b.md");
  EXPECT_EQ(ReadFile(root_ + "/案例库/b.md"), "b");
  // The parent 没有 does not exist, and a rename does not make it, unlike a save.
  EXPECT_FALSE(Call("RenameKnowledgeBaseEntry", {"案例库/A.md", "没有/A.md"}).ok());
  ASSERT_TRUE(Call("RenameKnowledgeBaseEntry", {"案例库/A.md", "案例库/子目录/A.md"}).ok());
  EXPECT_EQ(ReadFile(root_ + "/案例库/子目录/A.md"), "a");
  EXPECT_EQ(Failure(Call("CreateKnowledgeBaseDirectory", {" "})), "directory name is required");
  // Both levels are new, so one call has to make the parent as well.
  ASSERT_TRUE(Call("CreateKnowledgeBaseDirectory", {"新区域/二级"}).ok());
  EXPECT_TRUE(fs::is_directory(root_ + "/新区域/二级"));
  ASSERT_TRUE(Call("DeleteFromKnowledgeBase", {"案例库"}).ok());
  EXPECT_FALSE(fs::exists(root_ + "/案例库"));
  EXPECT_TRUE(fs::exists("/etc/passwd"));  // the link inside went as a link
}

TEST_F(KnowledgeBaseTest, ObsidianGetsAVaultAndItsAddress) {
  const std::string record = FakeXdgOpen();
  const std::string list = home_->home() + "/.config/obsidian/obsidian.json";
  fs::create_directories(fs::path(list).parent_path());
  // The other vault, its extra member and the top-level "frame" are there to show that adding an
  // entry keeps what was in the list.
  std::ofstream(list) << R"({"vaults":{"0011223344556677":{"path":"/其他/仓库","ts":1,"open":true}},"frame":"native"})";
  // 0640 differs from the 0644 given to a new list, so a lost mode would be noticed.
  fs::permissions(list, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(Call("OpenKnowledgeBaseInObsidian").ok());
  // The opener runs on its own, so its record may appear after the call has returned.
  const std::string opened = AwaitFile(record);
  auto stored = json::Parse(ReadFile(list));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)["frame"], "native");
  EXPECT_EQ((*stored)["vaults"]["0011223344556677"]["open"], true);
  std::string id;
  for (auto it = (*stored)["vaults"].begin(); it != (*stored)["vaults"].end(); ++it) {
    if ((*it)["path"] == root_) id = it.key();
  }
  // `id` stays empty when no entry has the root as its path, so this also checks that the vault
  // was added.
  ASSERT_EQ(id.size(), 16u) << stored->dump();
  EXPECT_TRUE((*stored)["vaults"][id]["ts"].is_number_integer());
  EXPECT_EQ(opened, "obsidian://open?vault=" + id + "\n");
  EXPECT_EQ(fs::status(list).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // Again: the same vault, and a single file by its address.
  fs::remove(record);
  ASSERT_TRUE(Call("OpenInObsidian", {"法律法规/说明.md"}).ok());
  EXPECT_EQ(AwaitFile(record), "obsidian://open?vault=" + id + "&file=" + queryEscape("法律法规/说明.md") + "\n");
  // Still two vaults: the second open reused the entry.
  EXPECT_EQ(json::Parse(ReadFile(list))->at("vaults").size(), 2u);
  EXPECT_EQ(queryEscape("a b/c"), "a+b%2Fc");

  // A list that is not JSON is left alone; the folder itself is opened.
  std::ofstream(list, std::ios::trunc) << "{half";
  // The earlier address must go, or AwaitFile would return it at once.
  fs::remove(record);
  ASSERT_TRUE(Call("OpenKnowledgeBaseInObsidian").ok());
  EXPECT_EQ(AwaitFile(record), root_ + "\n");
  EXPECT_EQ(ReadFile(list), "{half");
}

TEST_F(KnowledgeBaseTest, SearchFindsASeededNoteThroughTheIndex) {
  ASSERT_TRUE(Call("GetKnowledgeBaseTree").ok());
  Write("法律法规/民法典笔记.md", "# 诉讼时效\n\n向人民法院请求保护民事权利的诉讼时效期间为三年。\n");
  // The limit is a number, which Call cannot send.
  json::Value args = json::Value::array({"诉讼时效期间", 10});
  auto found = AppCall("SearchKnowledgeBase", args);
  ASSERT_TRUE(found.ok()) << found.error().Text();
  ASSERT_FALSE((*found)["results"].empty()) << found->dump();
  EXPECT_EQ((*found)["results"][0]["relativePath"], "法律法规/民法典笔记.md");
  auto blank = AppCall("SearchKnowledgeBase", json::Value::array({"  ", 10}));
  // A blank query is still text, so it passes the argument check; it is trimmed to nothing, and
  // the search itself refuses it.
  EXPECT_EQ(Failure(blank), "知识库检索词不能为空");
  auto status = Call("GetKnowledgeBaseIndexStatus");
  ASSERT_TRUE(status.ok()) << Failure(status);
  // Only a lower bound is checked, since the folder also holds seeded notes.
  EXPECT_GE((*status)["documentCount"].get<int64_t>(), 1);
  auto rebuilt = Call("RebuildKnowledgeBaseIndex");
  ASSERT_TRUE(rebuilt.ok()) << Failure(rebuilt);
  EXPECT_GE((*rebuilt)["documentCount"].get<int64_t>(), 1);
}

}  // namespace
}  // namespace vusk::desktop
