// The material import through a real App: a case created at a granted folder in a temporary
// home, files picked through scripted dialogs, PickAndImportCaseMaterials as the page calls it,
// and what it leaves on disk checked with the system's own tools (iconv, sha256sum, stat).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "desktop/core/dialogs.h"
#include "desktop/materials/case_materials.h"
#include "desktop/shell/app_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmux.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a shell pipeline printed, without its final line feed.
std::string Shell(const std::string& cmd) {
  std::string out = testing::ShellOutput(cmd);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string Sha256sum(const std::string& path) { return Shell("sha256sum '" + path + "' | cut -c1-64"); }
std::string Mode(const std::string& path) { return Shell("stat -c %a '" + path + "'"); }
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class CaseMaterialsAppTest : public AppFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    parent_ = MakeFolder("parent");
    src_ = MakeFolder("picked");
    AppOptions options{.settings = {.version = "dev", .channel = "qa", .supportDir = home_->root() + "/support"}};
    options.cases.caseFolderGrantPicker = [this](std::string_view) -> Result<std::string> { return parent_; };
    options.cases.trustHome = home_->root() + "/trust";
    options.cases.listCompletedCaseMaterials = [](const std::string& root) {
      return listCompletedCaseMaterials(Context::Background(), root, false);
    };
    StartApp(std::move(options));
    app_->setDialogs(&dialogs_);
    app_->account().SetWindowContext(Context::Background());
    app_->events().Subscribe([this](const std::string& name, const json::Value& payload) {
      if (name != "case-materials:progress") return;
      std::lock_guard lock(events_mu_);
      progress_.push_back(payload);
      if (on_progress_) on_progress_(payload);
    });
    ASSERT_TRUE(AppSignIn("good").ok());
    app_->tabs().waitForBuilds();
    auto grant = AppCall("PickCaseParentFolderGrant");
    ASSERT_TRUE(grant.ok()) << grant.error().Text();
    auto tab = AppCall("CreateCaseAtWithGrant", json::Value::array({"张三诉李四", (*grant)["grantId"]}));
    ASSERT_TRUE(tab.ok()) << tab.error().Text();
    root_ = parent_ + "/张三诉李四";
    raw_ = root_ + "/案件材料/原始材料";
    parsed_ = root_ + "/案件材料/解析结果";
  }
  void TearDown() override {
    if (app_) app_->setDialogs(nullptr);
    AppFixture::TearDown();
  }

  // Picks the files and imports them, as the page's import button does.
  Result<json::Value> Import(const std::vector<std::string>& paths) {
    std::string answer;
    for (const auto& p : paths) answer += p + "\n";
    dialogs_.Answer(answer);
    return AppCall("PickAndImportCaseMaterials", json::Value::array({root_}));
  }
  std::vector<std::string> States() {
    std::lock_guard lock(events_mu_);
    std::vector<std::string> out;
    for (const auto& e : progress_) out.push_back(e["state"].get<std::string>());
    return out;
  }
  // Waits (up to 10 s) until the progress events hold `state`; the account's queue delivers
  // them on its own thread.
  bool AwaitState(const std::string& state) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      const auto s = States();
      if (std::find(s.begin(), s.end(), state) != s.end()) return true;
    }
    return false;
  }
  completedCaseMaterials Listed() {
    auto listed = listCompletedCaseMaterials(Context::Background(), root_, false);
    EXPECT_TRUE(listed.ok()) << listed.error().Text();
    return listed.ok() ? *listed : completedCaseMaterials{};
  }

  ScriptedDialogs dialogs_;
  std::string parent_, src_, root_, raw_, parsed_;
  std::mutex events_mu_;
  std::vector<json::Value> progress_;
  std::function<void(const json::Value&)> on_progress_;
};

TEST_F(CaseMaterialsAppTest, TextMarkdownAndJSONImportCompletedAndReachTheCaseRecords) {
  Shell("printf '甲方：北京某某科技有限公司\\n合同金额：人民币 1,200,000 元\\n签订日期：2024年3月5日\\n' | iconv -f UTF-8 -t GB18030 > '" +
        src_ + "/合同.txt'");
  Write(src_ + "/说明.md", "# 说明\n\n第一条 付款\n");
  Write(src_ + "/数据.json", "{\"案号\": \"（2024）京01民初1号\"}\n");
  auto imported = Import({src_ + "/合同.txt", src_ + "/说明.md", src_ + "/数据.json"});
  ASSERT_TRUE(imported.ok()) << imported.error().Text();
  ASSERT_EQ(imported->size(), 3u) << imported->dump();
  for (const json::Value& r : *imported) {
    EXPECT_EQ(r["status"], "completed") << r.dump();
    EXPECT_FALSE(r.contains("errorCode")) << r.dump();
    EXPECT_FALSE(r.contains("lastTriedAt")) << r.dump();
    const std::string n = r["fileName"].get<std::string>();
    const json::Value semantic = json::Value::parse(Read(parsed_ + "/" + n + ".semantic.json"));
    const json::Value& commit = semantic["commit"];
    EXPECT_EQ(commit["rawSha256"], Sha256sum(raw_ + "/" + n)) << n;
    EXPECT_EQ(commit["rawSha256"], Sha256sum(src_ + "/" + n)) << n;
    EXPECT_EQ(commit["markdownSha256"], Sha256sum(parsed_ + "/" + n + ".md")) << n;
    EXPECT_EQ(commit["reportSha256"], Sha256sum(parsed_ + "/" + n + ".processing.json")) << n;
    for (const std::string& f : {raw_ + "/" + n, parsed_ + "/" + n + ".md", parsed_ + "/" + n + ".processing.json",
                                 parsed_ + "/" + n + ".semantic.json"}) {
      EXPECT_EQ(Mode(f), "600") << f;
    }
  }
  for (const std::string& d : {root_ + "/案件材料", raw_, parsed_, root_ + "/案件材料/.import-staging",
                               root_ + "/案件材料/.import-quarantine", root_ + "/案件材料/.import-recovery"}) {
    EXPECT_EQ(Mode(d), "700") << d;
  }
  EXPECT_TRUE(Names(root_ + "/案件材料/.import-staging").empty());
  const std::string md = Read(parsed_ + "/合同.txt.md");
  EXPECT_NE(md.find("甲方：北京某某科技有限公司"), std::string::npos) << md;  // decoded from GB18030
  EXPECT_NE(md.find("- 金额：1200000元"), std::string::npos) << md;
  EXPECT_NE(md.find("> 解析引擎：direct_read；文档类型：contract"), std::string::npos) << md;

  auto snapshot = AppCall("GetCaseDomainSnapshot", json::Value::array({root_}));
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().Text();
  std::set<std::string> documents;
  for (const auto& d : (*snapshot)["documents"]) documents.insert(d["fileName"].get<std::string>());
  EXPECT_EQ(documents, (std::set<std::string>{"合同.txt", "说明.md", "数据.json"})) << snapshot->dump();
  auto timeline = AppCall("GetCaseActivityTimeline", json::Value::array({root_}));
  ASSERT_TRUE(timeline.ok()) << timeline.error().Text();
  EXPECT_NE(timeline->dump().find("合同.txt"), std::string::npos) << timeline->dump();

  ASSERT_TRUE(AwaitState("completed"));
  EXPECT_EQ(States(), (std::vector<std::string>{"started", "processing", "file_completed", "processing", "file_completed",
                                                "processing", "file_completed", "completed"}));
}

TEST_F(CaseMaterialsAppTest, ASecondCopyGetsTheNextNameAndAnUnknownFormatIsQuarantined) {
  Write(src_ + "/合同.txt", "借款合同\n甲方 乙方\n");
  ASSERT_TRUE(Import({src_ + "/合同.txt"}).ok());
  Write(src_ + "/扫描.doc", std::string("\xd0\xcf\x11\xe0 binary", 11));
  auto again = Import({src_ + "/合同.txt", src_ + "/扫描.doc"});
  ASSERT_TRUE(again.ok()) << again.error().Text();
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0]["fileName"], "合同-2.txt");
  EXPECT_EQ((*again)[0]["rawRelativePath"], "案件材料/原始材料/合同-2.txt");
  EXPECT_TRUE(fs::exists(parsed_ + "/合同-2.txt.semantic.json"));

  const json::Value& doc = (*again)[1];
  EXPECT_EQ(doc["status"], "failed");
  EXPECT_EQ(doc["errorCode"], "unsupported_format");
  EXPECT_EQ(doc["error"], "暂不支持的材料格式");
  const std::string quarantined = Sha256sum(src_ + "/扫描.doc") + "-扫描.doc";
  const std::string rel = "案件材料/.import-quarantine/" + quarantined;
  EXPECT_EQ(doc["rawRelativePath"], rel);
  EXPECT_EQ(Shell("cmp '" + src_ + "/扫描.doc' '" + root_ + "/" + rel + "' && echo same"), "same");
  const std::string id = Shell("printf %s '" + rel + "' | sha256sum | cut -c1-16");
  EXPECT_EQ(doc["id"], id);
  const json::Value queue = json::Value::parse(Read(parsed_ + "/.import-failures.json"));
  ASSERT_EQ(queue.size(), 1u) << queue.dump();
  EXPECT_EQ(queue[0]["id"], id);
  EXPECT_EQ(Mode(parsed_ + "/.import-failures.json"), "600");

  // The same failure again replaces its entry instead of adding one.
  ASSERT_TRUE(Import({src_ + "/扫描.doc"}).ok());
  EXPECT_EQ(json::Value::parse(Read(parsed_ + "/.import-failures.json")).size(), 1u);

  auto timeline = AppCall("GetCaseActivityTimeline", json::Value::array({root_}));
  ASSERT_TRUE(timeline.ok()) << timeline.error().Text();
  EXPECT_NE(timeline->dump().find("material-failure:" + id), std::string::npos) << timeline->dump();
  EXPECT_EQ(timeline->dump().find("material_failure_queue\",\"status\":\"unavailable"), std::string::npos);
}

TEST_F(CaseMaterialsAppTest, AHandEditedFailureQueueIsNeverOverwritten) {
  ASSERT_TRUE(AppCall("CaseMaterialsPath", json::Value::array({root_})).ok());
  const std::string queue = json::Value::array({{{"id", "0123456789abcdef"}, {"fileName", "passwd"},
                                                 {"rawRelativePath", "../../../../etc/passwd"}, {"status", "failed"},
                                                 {"errorCode", "x"}, {"error", "x"}, {"lastTriedAt", "2026-12-01T00:00:00Z"}}})
                                .dump();
  Write(parsed_ + "/.import-failures.json", queue);
  Write(src_ + "/扫描.doc", "doc");
  auto imported = Import({src_ + "/扫描.doc"});
  ASSERT_FALSE(imported.ok());
  EXPECT_EQ(imported.error().Text(), "材料 \"扫描.doc\" 的失败队列未能安全更新");
  EXPECT_EQ(Read(parsed_ + "/.import-failures.json"), queue);
  ASSERT_TRUE(AwaitState("failed"));
}

TEST_F(CaseMaterialsAppTest, LinksAndOversizedSourcesAreRefusedBeforeAnyTransaction) {
  Write(src_ + "/real.txt", "文字");
  fs::create_symlink(src_ + "/real.txt", src_ + "/link.txt");
  Shell("truncate -s 209715201 '" + src_ + "/big.txt'");
  Shell("truncate -s 0 '" + src_ + "/empty.txt'");
  mkfifo((src_ + "/pipe.txt").c_str(), 0600);
  auto imported = Import({src_ + "/link.txt", src_ + "/big.txt", src_ + "/pipe.txt", src_ + "/empty.txt"});
  ASSERT_TRUE(imported.ok()) << imported.error().Text();
  ASSERT_EQ(imported->size(), 4u);
  EXPECT_EQ((*imported)[0]["errorCode"], "source_symlink");
  EXPECT_EQ((*imported)[1]["errorCode"], "source_too_large");
  EXPECT_EQ((*imported)[1]["error"], "文件超过 200MB 限制");
  EXPECT_EQ((*imported)[2]["errorCode"], "source_not_regular");
  EXPECT_EQ((*imported)[3]["errorCode"], "processing_failed");  // staged, then no text: quarantined
  EXPECT_TRUE(Names(root_ + "/案件材料/.import-staging").empty());
  EXPECT_TRUE(Names(raw_).empty());
  EXPECT_EQ(Names(root_ + "/案件材料/.import-quarantine").size(), 1u);
}

TEST_F(CaseMaterialsAppTest, AKilledCommitLeavesAJournalThatBlocksLaterImports) {
  ASSERT_TRUE(AppCall("CaseMaterialsPath", json::Value::array({root_})).ok());
  Write(src_ + "/合同.txt", "租赁合同");
  Write(src_ + "/其他.txt", "其他");
  const pid_t child = fork();
  if (child == 0) {
    int parsed_syncs = 0;
    caseMaterialImportHooks hooks;
    // After the semantic record, the last artifact, is in place and before the journal says so.
    hooks.beforeDirectorySync = [&](std::string_view label) -> Status {
      if (label == "解析结果" && ++parsed_syncs == 3) ::kill(::getpid(), SIGKILL);
      return Ok();
    };
    (void)importCaseMaterialsWithProgressAndHooks(Context::Background(), root_, {src_ + "/合同.txt"}, hooks, nullptr);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const auto leftover = Names(root_ + "/案件材料/.import-staging");
  ASSERT_EQ(leftover.size(), 1u);
  const json::Value journal = json::Value::parse(Read(root_ + "/案件材料/.import-staging/" + leftover[0] + "/journal.json"));
  EXPECT_EQ(journal["state"], "committing");

  const auto raw_before = Names(raw_);
  const std::string queue_before = Read(parsed_ + "/.import-failures.json");
  auto blocked = Import({src_ + "/其他.txt", src_ + "/合同.txt"});
  ASSERT_TRUE(blocked.ok()) << blocked.error().Text();
  ASSERT_EQ(blocked->size(), 2u);
  for (const auto& r : *blocked) EXPECT_EQ(r["errorCode"], "incomplete_transaction") << r.dump();
  EXPECT_EQ(Names(raw_), raw_before);
  EXPECT_EQ(Names(root_ + "/案件材料/.import-staging"), leftover);
  EXPECT_EQ(Read(parsed_ + "/.import-failures.json"), queue_before);

  const completedCaseMaterials listed = Listed();
  EXPECT_TRUE(listed.completed.empty());
  ASSERT_EQ(listed.unavailable.size(), 1u);
  EXPECT_EQ(listed.unavailable[0].Message, "材料事务仍处于 committing，需先完成安全恢复");
  EXPECT_EQ(listed.unavailable[0].Reason, "incomplete_commit");
}

TEST_F(CaseMaterialsAppTest, AChangedArtifactAndATextTooLargeToReadBackAreNeverCompleted) {
  Write(src_ + "/合同.txt", "买卖合同");
  ASSERT_TRUE(Import({src_ + "/合同.txt"}).ok());
  Shell("printf X | dd of='" + parsed_ + "/合同.txt.md' bs=1 seek=3 conv=notrunc 2>/dev/null");
  completedCaseMaterials listed = Listed();
  ASSERT_EQ(listed.unavailable.size(), 1u);
  EXPECT_EQ(listed.unavailable[0].Reason, "committed_artifact_hash_mismatch");
  EXPECT_EQ(listed.unavailable[0].Message, "清单绑定的材料哈希不匹配，需重新导入");

  // 20 MiB of text reads directly, but its Markdown copy is larger than the listing reads back.
  Shell("yes abcdefg | head -c 20971520 > '" + src_ + "/长文.txt'");
  auto big = Import({src_ + "/长文.txt"});
  ASSERT_TRUE(big.ok()) << big.error().Text();
  ASSERT_EQ(big->size(), 1u);
  EXPECT_EQ((*big)[0]["errorCode"], "commit_failed");
  EXPECT_FALSE(fs::exists(raw_ + "/长文.txt"));
  EXPECT_FALSE(fs::exists(parsed_ + "/长文.txt.md"));
  const json::Value queue = json::Value::parse(Read(parsed_ + "/.import-failures.json"));
  ASSERT_EQ(queue.size(), 1u) << queue.dump();
  EXPECT_EQ(queue[0]["errorCode"], "commit_failed");
  EXPECT_EQ(Shell("cmp '" + src_ + "/长文.txt' '" + root_ + "/" + queue[0]["rawRelativePath"].get<std::string>() +
                  "' && echo same"),
            "same");
}

TEST_F(CaseMaterialsAppTest, CancelStopsTheRunAndASecondImportIsRefusedSilently) {
  Shell("truncate -s 150000000 '" + src_ + "/大.txt'");
  Write(src_ + "/小.txt", "小");
  std::promise<void> first;
  bool fired = false;
  on_progress_ = [&](const json::Value& e) {
    if (e["state"] == "processing" && !fired) {
      fired = true;
      first.set_value();
    }
  };
  auto running = std::async(std::launch::async, [&] { return Import({src_ + "/大.txt", src_ + "/小.txt"}); });
  ASSERT_EQ(first.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const size_t events_before = States().size();
  auto second = AppCall("PickAndImportCaseMaterials", json::Value::array({root_}));  // the dialog answers nothing
  EXPECT_TRUE(second.ok());
  dialogs_.Answer(src_ + "/小.txt");
  auto refused = AppCall("PickAndImportCaseMaterials", json::Value::array({root_}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "该案件已有材料导入任务");
  auto cancelled = AppCall("CancelCaseMaterialImport", json::Value::array({root_}));
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, true);
  auto result = running.get();
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().Text().find("材料导入已取消或超时"), std::string::npos) << result.error().Text();
  ASSERT_TRUE(AwaitState("cancelled"));
  const auto states = States();
  EXPECT_EQ(std::count(states.begin(), states.end(), "processing"), 1) << states.size();
  EXPECT_EQ(std::count(states.begin(), states.end(), "failed"), 0);  // the refused call sent nothing
  EXPECT_GE(states.size(), events_before);
  EXPECT_EQ(*AppCall("CancelCaseMaterialImport", json::Value::array({root_})), false);
}

TEST_F(CaseMaterialsAppTest, ASignInChangeDropsTheRestOfTheImport) {
  Shell("truncate -s 150000000 '" + src_ + "/大.txt'");
  Write(src_ + "/小.txt", "小");
  std::promise<void> first;
  bool fired = false;
  on_progress_ = [&](const json::Value& e) {
    if (e["state"] == "processing" && !fired) {
      fired = true;
      first.set_value();
    }
  };
  auto running = std::async(std::launch::async, [&] { return Import({src_ + "/大.txt", src_ + "/小.txt"}); });
  ASSERT_EQ(first.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(AppSignIn("other").ok());
  const size_t seen = States().size();
  auto result = running.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), "本机案件当前不可用");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing more may arrive
  EXPECT_EQ(States().size(), seen);
  EXPECT_FALSE(fs::exists(raw_ + "/小.txt"));
}

TEST_F(CaseMaterialsAppTest, RevealShowsOnlyFilesInsideTheCase) {
  testing::TempDir bin;
  const std::string log = bin.path().string() + "/calls";
  const auto gdbus = bin.Write("gdbus", "#!/bin/sh\necho \"gdbus $*\" >> '" + log + "'\n");
  fs::permissions(gdbus, fs::perms::owner_all);
  const char* old = std::getenv("PATH");
  testing::EnvOverride path("PATH", bin.path().string() + ":" + (old ? old : ""));
  ASSERT_TRUE(AppCall("CaseMaterialsPath", json::Value::array({root_})).ok());
  fs::create_symlink("/etc", root_ + "/案件材料/外部");
  for (const auto& [rel, message] : std::vector<std::pair<std::string, std::string>>{
           {"../x", "案件文件路径无效"}, {"/etc", "案件文件路径无效"}, {".", "案件文件路径无效"},
           {"  ", "案件文件路径无效"}, {"案件材料/没有.txt", "案件文件不可用"},
           {"案件材料/外部", "案件文件超出已登记案件目录"}}) {
    auto r = AppCall("RevealCasePath", json::Value::array({root_, rel}));
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_EQ(r.error().Text(), message) << rel;
  }
  EXPECT_FALSE(fs::exists(log));
  ASSERT_TRUE(AppCall("RevealCasePath", json::Value::array({root_, "案件材料"})).ok());
  std::string calls;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       calls.find("ShowItems") == std::string::npos && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    calls = Read(log);
  }
  EXPECT_NE(calls.find("ShowItems"), std::string::npos) << calls;
  EXPECT_NE(calls.find("%E6%A1%88%E4%BB%B6%E6%9D%90%E6%96%99"), std::string::npos) << calls;  // 案件材料

  auto other = AppCall("RevealCasePath", json::Value::array({parent_, "x"}));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text(), "本机案件当前不可用");
}

}  // namespace
}  // namespace vusk::desktop
