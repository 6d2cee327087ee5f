// The chat screen as a person uses it: the real `vusk` binary in a tmux pane of 100 by 30, a
// temporary home whose provider is a scripted model endpoint on 127.0.0.1, keys typed with
// send-keys and the screen read back with capture-pane.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <iostream>
#include <sstream>

#include "internal/base/json.h"
#include "internal/chat/theme.h"
#include "internal/sessionfile/listing.h"
#include "internal/tui/width.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmux.h"

namespace vusk::chat {

namespace fs = std::filesystem;
namespace fake = vusk::testing::fake;
using testing::CapturedRequest;
using testing::HttpTestServer;
using testing::Reply;
using testing::ShellOutput;
using testing::TmuxPane;
using testing::WaitUntil;
using testing::fake::Answer;
using testing::fake::Round;
using testing::fake::ToolCall;

// The text of the last user message of a chat request, as JSON escapes it (line feeds as "\\n").
inline std::string LastUserText(const std::string& body) {
  auto v = json::Parse(body);
  if (!v.ok() || !v->contains("messages")) return "";
  std::string last;
  for (const auto& m : (*v)["messages"]) {
    if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_string()) {
      last = m["content"].get<std::string>();
    }
  }
  std::string escaped = json::Value(last).dump();
  return escaped.substr(1, escaped.size() - 2);
}

// Whether the screen holds a row that is exactly `row` (the scroll bar and trailing blanks aside).
inline bool HasRow(const std::string& screen, const std::string& row) {
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) {
    for (const std::string bar : {"│", "█"}) {
      if (line.size() >= bar.size() && line.compare(line.size() - bar.size(), bar.size(), bar) == 0) {
        line.resize(line.size() - bar.size());
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line == row) return true;
  }
  return false;
}

// SGR sequences that set a colour (foreground, background, 256-colour and true colour).
inline bool HasColourEscape(const std::string& s) {
  static const std::regex colour(R"(\x1b\[([0-9]+;)*(3[0-7]|4[0-7]|38|48|9[0-7]|10[0-7])[;m])");
  return std::regex_search(s, colour);
}

// Whether a row of the screen starts with `word` after its indentation.
inline bool RowStartsWith(const std::string& screen, const std::string& word) {
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(' ') != std::string::npos && line.substr(line.find_first_not_of(' '), word.size()) == word) return true;
  }
  return false;
}

// The bytes as send-keys -H arguments.
inline std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x ", c);
    out += buf;
  }
  return out;
}

// Waits until no turn runs: the working line is gone. The status line's "ready" is no sign,
// as it shows while a turn runs too.
inline bool WaitTurnEnded(const TmuxPane& pane) {
  return WaitUntil([&] {
    const std::string s = pane.Capture();
    for (const char* working : {"thinking… (", "retrying (", "stopping… ("}) {
      if (s.find(working) != std::string::npos) return false;
    }
    return true;
  });
}

// How many times `part` occurs in `text`.
inline int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

class ChatScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxPane::Installed()) GTEST_SKIP() << "tmux is not installed";
    fs::create_directories(dir_.path() / "home/.vusk");
    fs::create_directories(dir_.path() / "work/.git");
    model_.On("POST", "/chat/completions", [this](const CapturedRequest& req) -> Reply {
      if (req.body.find("Generate a very short title") != std::string::npos) return Answer("\"Notes\"");
      std::lock_guard lock(mu_);
      asked_.push_back(LastUserText(req.body));
      bodies_.push_back(req.body);
      if (script_.empty()) return Answer("ok");
      Reply next = script_.front();
      script_.pop_front();
      return next;
    });
  }
  // The model's handler writes the members below: a request still being answered when the test
  // ends (the program quit mid-turn) must finish before they are destroyed.
  void TearDown() override { model_.Stop(); }

  void UserConfig(const std::string& extra) {
    dir_.Write("home/.vusk/config.toml", fake::UserConfigToml(model_.Url(), extra));
    fs::permissions(dir_.path() / "home/.vusk/config.toml", fs::perms::owner_read | fs::perms::owner_write);
  }
  void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) script_.push_back(std::move(r));
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

  // Starts `vusk <args>` in start_in_; the pane prints "exit=<code>" when it ends.
  std::unique_ptr<TmuxPane> Start(const std::string& args = "", const std::string& env = "", int cols = 100,
                                  int rows = 30, bool wait_banner = true) {
    auto pane = std::make_unique<TmuxPane>(
        cols, rows,
        "cd '" + (dir_.path() / start_in_).string() + "' && env -i HOME=" + (dir_.path() / "home").string() +
            " PATH=/usr/bin:/bin TERM=xterm-256color LANG=C.UTF-8 FAKE_KEY=k " + env + " " VUSK_BINARY " " + args +
            "; echo \"exit=$?\"; sleep 120");
    if (wait_banner) {
      EXPECT_TRUE(pane->WaitFor("Ctrl-D")) << pane->Capture();
    }
    return pane;
  }
  static std::string Tmux(const TmuxPane& pane, const std::string& format) {
    std::string out = pane.Tmux("display-message -p -t t '" + format + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  static std::string CaptureEscapes(const TmuxPane& pane) { return pane.Tmux("capture-pane -p -e -t t"); }
  static std::string History(const TmuxPane& pane) { return pane.Tmux("capture-pane -p -S - -t t"); }
  static int PanePid(const TmuxPane& pane) { return std::stoi(Tmux(pane, "#{pane_pid}")); }
  // The pid of the vusk process under the pane's shell.
  static int VuskPid(const TmuxPane& pane) {
    std::string out = ShellOutput("pgrep -P " + std::to_string(PanePid(pane)) + " -x vusk");
    return out.empty() ? -1 : std::stoi(out);
  }
  std::vector<fs::path> SessionFiles() {
    std::vector<fs::path> out;
    for (const auto& base : {dir_.path() / "home/.vusk", dir_.path() / "work/.vusk"}) {
      if (!fs::exists(base)) continue;
      for (const auto& e : fs::recursive_directory_iterator(base)) {
        if (e.path().extension() == ".jsonl" && e.path().string().find("sessions") != std::string::npos) out.push_back(e.path());
      }
    }
    return out;
  }

  testing::TempDir dir_;
  std::string start_in_ = "work";  // below dir_
  HttpTestServer model_;
  std::mutex mu_;
  std::deque<Reply> script_;
  std::vector<std::string> asked_, bodies_;
};

}  // namespace vusk::chat
