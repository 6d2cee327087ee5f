// The program as a user starts it: a temporary home and workspace, a scripted model endpoint on
// 127.0.0.1, and the real binary run as a child.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace vusk_program_test {

namespace fake = vusk::testing::fake;
using vusk::testing::HttpTestServer;
using vusk::testing::SpawnChild;
using vusk::testing::TempDir;

// How the program is started: its standard input and output (-1: the files "stdin" and
// "stdout"), a sh command that runs it as "$0" "$@" (for streams a test cannot hand over
// itself), a session bus, the folder it starts in (empty: "work"). Its errors go to the file
// "stderr".
struct Streams {
  int in = -1, out = -1;
  std::string shell, bus, cwd;
};

struct Outcome {
  int code = -1;
  std::string out, err;
};

struct Call {
  std::string name, args;
};

// One round of calls, with identifiers `<prefix>1`, `<prefix>2`, …
inline vusk::testing::Reply Calls(const std::string& prefix, const std::vector<Call>& calls) {
  vusk::json::Value list = vusk::json::Value::array();
  for (size_t i = 0; i < calls.size(); ++i) {
    list.push_back({{"index", i},
                    {"id", prefix + std::to_string(i + 1)},
                    {"type", "function"},
                    {"function", {{"name", calls[i].name}, {"arguments", calls[i].args}}}});
  }
  std::vector<std::string> events = {
      fake::ChatDelta(vusk::json::Value{{"tool_calls", list}}.dump(), "tool_calls"),
      fake::ChatUsage(R"({"prompt_tokens":100,"completion_tokens":10,"total_tokens":110})"),
      std::string(fake::kDone)};
  return fake::SseReply(std::move(events));
}

inline vusk::testing::Reply Answer(const std::string& text) {
  return fake::SseReply(
      {fake::ChatContent(text), fake::ChatDelta("{}", "stop"),
       fake::ChatUsage(R"({"prompt_tokens":100,"completion_tokens":10,"total_tokens":110})"),
       std::string(fake::kDone)});
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home/.vusk");
    std::filesystem::create_directories(dir_ / "work/.git");
    dir_.Write("work/notes.txt", "hello from the case notes\n");
  }

  void WriteConfig(const std::string& extra = "") {
    dir_.Write("home/.vusk/config.toml",
               "default_model = \"fake\"\n" + extra +
                   "\n[[providers]]\nname = \"fake\"\nkind = \"openai\"\nbase_url = \"" +
                   server_.Url() + "\"\nmodel = \"m1\"\napi_key_env = \"FAKE_KEY\"\n");
  }

  pid_t Start(const std::vector<std::string>& args, const Streams& how = {}) {
    std::vector<std::string> env = {"HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin",
                                    "LANG=C"};
    env.push_back("FAKE_KEY=k");
    if (!how.bus.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + how.bus);
    std::vector<std::string> argv = {VUSK_BINARY};
    if (!how.shell.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", how.shell});
    argv.insert(argv.end(), args.begin(), args.end());
    dir_.Write("stdout", "");
    const int in = how.in >= 0 ? fcntl(how.in, F_DUPFD_CLOEXEC, 0) : open((dir_ / "stdin").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = how.out >= 0 ? fcntl(how.out, F_DUPFD_CLOEXEC, 0) : open((dir_ / "stdout").c_str(), O_WRONLY | O_CLOEXEC);
    const int err = open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = SpawnChild(
        {.argv = argv, .env = env, .cwd = how.cwd.empty() ? (dir_ / "work").string() : how.cwd, .in = in, .out = out, .err = err});
    for (int fd : {in, out, err}) close(fd);
    return pid;
  }
  Outcome Finish(pid_t pid) {
    if (pid < 0) return {-1, "", "could not start " VUSK_BINARY};
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, dir_.Read("stdout"), dir_.Read("stderr")};
  }
  // Runs the program in the workspace with `input` on standard input.
  Outcome Vusk(const std::vector<std::string>& args, const std::string& input = "",
               const std::string& bus = "") {
    dir_.Write("stdin", input);
    return Finish(Start(args, {.bus = bus}));
  }

  static std::string ToolCall(const std::string& name, const std::string& args_json) {
    std::string quoted;
    for (char c : args_json) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return fake::ChatDelta(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":")" +
                               name + R"(","arguments":")" + quoted + R"("}}]})",
                           "tool_calls");
  }
  static vusk::testing::Reply Round(std::vector<std::string> events) {
    events.push_back(fake::ChatUsage(R"({"prompt_tokens":100,"completion_tokens":10,"total_tokens":110})"));
    events.push_back(std::string(fake::kDone));
    return fake::SseReply(std::move(events));
  }
  void Script(const std::string& tool, const std::string& args_json, const std::string& answer) {
    server_.OnSequence("POST", "/chat/completions",
                       {Round({ToolCall(tool, args_json)}),
                        Round({fake::ChatContent(answer), fake::ChatDelta("{}", "stop")})});
  }
  // Every request is answered by `next` given how many came before it.
  void Respond(std::function<vusk::testing::Reply(size_t n, const vusk::testing::CapturedRequest&)> next) {
    auto count = std::make_shared<std::atomic<size_t>>(0);
    server_.On("POST", "/chat/completions",
               [count, next](const vusk::testing::CapturedRequest& req) { return next((*count)++, req); });
  }
  // The last request's body (the one that carried the tool result back).
  std::string LastRequest() const {
    auto reqs = server_.Requests();
    return reqs.empty() ? "" : reqs.back().body;
  }

  TempDir dir_;
  HttpTestServer server_;
};

}  // namespace vusk_program_test
