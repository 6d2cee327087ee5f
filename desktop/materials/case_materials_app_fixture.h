// The fixture of the material tests through a real App: a case created at a granted folder in a
// temporary home, files picked through scripted dialogs, and helpers that check what an import
// left on disk with the system's own tools (sha256sum, stat).
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/core/dialogs.h"
#include "desktop/materials/case_materials.h"
#include "desktop/shell/app_test_support.h"
#include "tests/support/child_job.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmux.h"
#include "tests/support/wait.h"

namespace vusk::desktop::materialstest {

namespace fs = std::filesystem;

// Where a killed import stops:
//   "after-semantic-record"  the semantic record, the last artifact, is in place; the journal
//                            does not say so yet
//   "after-last-journal-row" the journal records the last published row, not yet "committed"
//   "before-artifact-write"  while extracting, before the first derived file is written
//   "while-copying-in"       the source copied into the transaction, the journal still "staging"
//   "before-first-journal"   the transaction's folder made, its journal not yet written
//   "placed:<kind>"          the row of <kind> (raw, markdown, report, semantic) is in place,
//                            the journal does not say so yet
//   "noted:<kind>"           the journal records the row of <kind> as placed, nothing more
inline void ArmKillPoint(caseMaterialImportHooks& hooks, const std::string& point) {
  if (point.starts_with("placed:") || point.starts_with("noted:")) {
    // A row's folder is flushed once its file is in place (the raw copy in 原始材料, then the
    // Markdown, the report and the semantic record in 解析结果); the journal's own flush of the
    // transaction's folder then notes it.
    static const std::vector<std::string> kRows = {"raw", "markdown", "report", "semantic"};
    const std::string kind = point.substr(point.find(':') + 1);
    const bool noted = point.starts_with("noted:");
    struct counts {
      int placed = 0;
      bool armed = false;
    };
    hooks.beforeDirectorySync = [kind, noted, state = std::make_shared<counts>()](std::string_view label) -> Status {
      if (label == "原始材料" || label == "解析结果") {
        if (state->placed < 4 && kRows[static_cast<size_t>(state->placed++)] == kind) {
          if (!noted) ::kill(::getpid(), SIGKILL);
          state->armed = true;
        }
      } else if (label == "导入事务" && state->armed) {
        ::kill(::getpid(), SIGKILL);
      }
      return Ok();
    };
  } else if (point == "after-semantic-record") {
    hooks.beforeDirectorySync = [parsed_syncs = 0](std::string_view label) mutable -> Status {
      if (label == "解析结果" && ++parsed_syncs == 3) ::kill(::getpid(), SIGKILL);
      return Ok();
    };
  } else if (point == "after-last-journal-row") {
    hooks.beforeDirectorySync = [parsed = 0, armed = false](std::string_view label) mutable -> Status {
      if (label == "解析结果" && ++parsed == 3) armed = true;
      if (label == "导入事务" && armed) ::kill(::getpid(), SIGKILL);
      return Ok();
    };
  } else if (point == "while-copying-in") {
    // The store keeps a copy of the hooks of its own: one count for all copies. The first sync
    // of the transaction's folder is its journal's, the second the copied source's.
    hooks.beforeDirectorySync = [syncs = std::make_shared<int>(0)](std::string_view label) -> Status {
      if (label == "导入事务" && ++*syncs == 2) ::kill(::getpid(), SIGKILL);
      return Ok();
    };
  } else if (point == "before-first-journal") {
    hooks.beforeDirectorySync = [](std::string_view label) -> Status {
      if (label == "导入暂存") ::kill(::getpid(), SIGKILL);
      return Ok();
    };
  } else if (point == "before-artifact-write") {
    hooks.beforeArtifactWrite = [](std::string_view) -> Status {
      ::kill(::getpid(), SIGKILL);
      return Ok();
    };
  }
}

inline void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a shell pipeline printed, without its final line feed.
inline std::string Shell(const std::string& cmd) {
  std::string out = testing::ShellOutput(cmd);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::string Sha256sum(const std::string& path) { return Shell("sha256sum '" + path + "' | cut -c1-64"); }
inline std::string Mode(const std::string& path) { return Shell("stat -c %a '" + path + "'"); }
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class CaseMaterialsAppTest : public AppFixture {
 protected:
  // What a derived fixture adds to the App's options before it starts.
  virtual void Configure(AppOptions&) {}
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
    Configure(options);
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
  // Waits until the progress events hold `state`; the account's queue delivers them on its own
  // thread.
  bool AwaitState(const std::string& state) {
    return testing::WaitUntil([&] {
      const auto s = States();
      return std::find(s.begin(), s.end(), state) != s.end();
    });
  }
  completedCaseMaterials Listed() {
    auto listed = listCompletedCaseMaterials(Context::Background(), root_, false);
    EXPECT_TRUE(listed.ok()) << listed.error().Text();
    return listed.ok() ? *listed : completedCaseMaterials{};
  }

  // Imports `source` in a child process that `arm` prepares to die by SIGKILL at a chosen
  // step; returns the one leftover transaction folder's name.
  // Imports `source` in a fresh process of this test binary that kills itself at `point` (see
  // ArmKillPoint), and returns the transaction it left in staging. A fork of this threaded
  // process could block on a lock another thread held at the fork; a new process cannot.
  std::string ImportKilled(const std::string& source, const std::string& point) {
    const pid_t child = testing::StartChildJob({"MaterialsChildJob.ImportUntilKilled", "import-killed",
                                                {root_, source, point}});
    int status = 0;
    EXPECT_TRUE(testing::WaitChild(child, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const auto leftover = Names(root_ + "/案件材料/.import-staging");
    EXPECT_EQ(leftover.size(), 1u);
    return leftover.empty() ? "" : leftover[0];
  }

  ScriptedDialogs dialogs_;
  std::string parent_, src_, root_, raw_, parsed_;
  std::mutex events_mu_;
  std::vector<json::Value> progress_;
  std::function<void(const json::Value&)> on_progress_;
};

}  // namespace vusk::desktop::materialstest
