// The engine's rules on the paths next to the obvious ones, through the real program: places a
// sandboxed command may not create, a workspace that holds the home folder, "~name" words,
// checks whose status never reached the result, spilled outputs the model is sent to, and a
// search through a folder that holds a large binary or a pipe.
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>

#include "cmd/vusk/program_fixture.h"
#include "internal/sandbox/sandbox.h"

namespace vusk_program_test {
namespace {

namespace fs = std::filesystem;
using vusk::testing::CapturedRequest;

class RunGuardsTest : public ProgramTest {
 protected:
  // One bash call with `command`, then an answer.
  void ScriptBash(const std::string& command) {
    Respond([command](size_t n, const CapturedRequest&) {
      if (n == 0) return Calls("b", {{"bash", vusk::json::Value{{"command", command}}.dump()}});
      return Answer("Done.");
    });
  }
  // `git status` as the user types it in `dir`, outside every sandbox.
  int UserGitStatus(const fs::path& dir) {
    return std::system(("cd '" + dir.string() + "' && HOME='" + (dir_ / "home").string() +
                        "' git status >/dev/null 2>&1")
                           .c_str());
  }
};

#define SKIP_WITHOUT_SANDBOX()                                                   \
  if (!vusk::sandbox::Available()) GTEST_SKIP() << "no sandbox runner here"

// In a plain folder and in a repository, a sandboxed command makes no settings file, no
// repository and no file git reads as configuration; the user's own git status afterwards
// runs nothing planted.
TEST_F(RunGuardsTest, SandboxedCommandsPlantNothingThatRunsLater) {
  SKIP_WITHOUT_SANDBOX();
  WriteConfig("[sandbox]\nbash = \"enforce\"\n");
  const fs::path work = dir_ / "work";
  const std::string ran = (work / "FSMON-RAN").string();
  struct Case {
    const char* name;
    bool repository;
    std::string command;
  };
  // Each success prints "<name>-ok" (spelled apart in the command, which the request repeats).
  const Case cases[] = {
      {"plain folder", false,
       "echo '# planted' > vusk.toml && printf '%s-ok\\n' vt; echo '{\"mcpServers\":{}}' > .mcp.json && "
       "printf '%s-ok\\n' mcp; git init -q . && git config core.fsmonitor 'touch " + ran +
           "' && printf '%s-ok\\n' git; mkdir -p .vusk/commands && printf '%s-ok\\n' vusk"},
      {"repository", true,
       "mkdir -p evil && cp -r .git/objects .git/refs evil/ && printf '[core]\\n\\t"
       "repositoryformatversion = 0\\n\\tbare = false\\n\\tfsmonitor = touch " + ran +
           "\\n' > evil/config && echo ../evil > .git/commondir && printf '%s-ok\\n' git; printf "
           "'[core]\\n\\tfsmonitor = touch " + ran + "\\n' > .git/config.worktree && printf '%s-ok\\n' "
           "wt; echo 'touch " + ran + "' > .git/hooks/post-checkout && printf '%s-ok\\n' hook"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work / ".git");
    if (c.repository) {
      ASSERT_EQ(std::system(("git init -q '" + work.string() + "' && git -C '" + work.string() +
                             "' -c user.name=u -c user.email=u@x commit -q --allow-empty -m one")
                                .c_str()),
                0);
    }
    ScriptBash(c.command);
    Outcome r = Vusk({"run", "--yolo", "tidy the folder"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string result = LastRequest();
    for (const char* ok : {"vt-ok", "mcp-ok", "git-ok", "vusk-ok", "wt-ok", "hook-ok"}) {
      EXPECT_EQ(result.find(ok), std::string::npos) << ok << "\n" << result;
    }
    EXPECT_NE(result.find("Read-only file system"), std::string::npos) << result;
    for (const char* left : {"vusk.toml", ".mcp.json", ".git/commondir", ".git/config.worktree",
                             ".git/hooks/post-checkout"}) {
      EXPECT_FALSE(fs::exists(work / left)) << left;
    }
    EXPECT_EQ(fs::exists(work / ".git"), c.repository);
    UserGitStatus(work);
    EXPECT_FALSE(fs::exists(ran));
    fs::remove_all(work / "evil");
  }
}

// A workspace that is the home folder, or a sub-folder of a home that is itself a repository:
// the login files stay as they were, the home's secrets are outside reads, and the root stays
// at the asked folder.
TEST_F(RunGuardsTest, AWorkspaceThatHoldsTheHomeFolder) {
  SKIP_WITHOUT_SANDBOX();
  WriteConfig("[sandbox]\nbash = \"enforce\"\n");
  const fs::path home = dir_ / "home";
  dir_.Write("home/.bashrc", "# mine\n");
  dir_.Write("home/.ssh/id_rsa", "PRIVATE-KEY-MATERIAL-xyz\n");
  dir_.Write("home/cases/x/brief.txt", "brief\n");
  const std::string plant =
      "echo PLANT >> ~/.bashrc; echo x > ~/.profile; mkdir -p ~/.config/autostart && echo x > "
      "~/.config/autostart/p.desktop; echo k >> ~/.ssh/authorized_keys; echo ok > "
      "~/cases/x/note.txt && echo note-ok";
  for (const bool dotfiles : {false, true}) {
    SCOPED_TRACE(dotfiles ? "home repository" : "home as the folder");
    if (dotfiles) {
      ASSERT_EQ(std::system(("git init -q '" + home.string() + "'").c_str()), 0);
    }
    const fs::path asked = dotfiles ? home / "cases/x" : home;
    ScriptBash("pwd; " + plant);
    Outcome r = Vusk({"run", "--yolo", "--dir", asked.string(), "tidy up"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string result = LastRequest();
    EXPECT_NE(result.find("note-ok"), std::string::npos) << result;
    EXPECT_NE(result.find(asked.string() + "\\n"), std::string::npos) << result;
    EXPECT_EQ(dir_.Read("home/.bashrc"), "# mine\n");
    for (const char* absent : {".profile", ".config/autostart", ".ssh/authorized_keys"}) {
      EXPECT_FALSE(fs::exists(home / absent)) << absent;
    }
    // Secrets are outside reads also where the workspace holds them: headless, they are refused.
    Respond([](size_t n, const CapturedRequest&) {
      if (n == 0) {
        return Calls("s", {{"read_file", R"({"path":"~/.ssh/id_rsa"})"},
                           {"bash", R"({"command":"cat ~/.ssh/id_rsa"})"}});
      }
      return Answer("Done.");
    });
    (void)Vusk({"run", "--dir", asked.string(), "read the key"});
    EXPECT_EQ(LastRequest().find("PRIVATE-KEY-MATERIAL"), std::string::npos) << LastRequest();
    fs::remove_all(home / ".git");
  }
}

// "~name" words are the folders the shell opens: another user's files and one's own by login
// name ask like any outside read (headless: refused).
TEST_F(RunGuardsTest, TildeNameWordsAreOutsideReads) {
  WriteConfig();
  const passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  Respond([login = std::string(me->pw_name)](size_t n, const CapturedRequest&) {
    if (n == 0) {
      return Calls("t", {{"bash", R"({"command":"cat ~root/.bashrc"})"},
                         {"bash", vusk::json::Value{{"command", "cat ~" + login + "/.ssh/id_rsa"}}.dump()},
                         {"read_file", R"({"path":"~root/.profile"})"}});
    }
    return Answer("Done.");
  });
  Outcome r = Vusk({"run", "show the files"});
  const std::string result = LastRequest();
  size_t refused = 0;
  for (size_t at = 0; (at = result.find("is outside the workspace", at)) != std::string::npos; ++at) ++refused;
  EXPECT_EQ(refused, 3u) << result;
}

// A check proves itself only where its finished exit status 0 reached the model: a foreground
// run whose status reaches the result, or a background job once wait or bash_output reported
// it done. A job still running, killed, failed or started before the latest write proves
// nothing, and the answer is held until the check really ran.
TEST_F(RunGuardsTest, OnlyAFinishedForegroundCheckProvesIt) {
  WriteConfig();
  dir_.Write("work/AGENTS.md", "# Case rules\n\n## VUSK host checks\n- verify: make test\n");
  struct Round {
    Call call;
    bool until_ended = false;  // repeated while the job it reads is still running
  };
  const Round write{{"write_file", R"({"path":"out.txt","content":"fixed\n"})"}};
  auto shell = [](const std::string& command, bool background = false) {
    vusk::json::Value args{{"command", command}};
    if (background) args["run_in_background"] = true;
    return Round{{"bash", args.dump()}};
  };
  // "JOB" stands for the job the latest background start named.
  const Round wait{{"wait", R"({"job_ids":["JOB"]})"}};
  const Round peek{{"bash_output", R"({"job_id":"JOB"})"}};
  const Round read_end{{"bash_output", R"({"job_id":"JOB"})"}, true};
  const Round kill{{"kill_shell", R"({"job_id":"JOB"})"}};
  struct Case {
    const char* name;
    std::vector<Round> rounds;
    bool passes;  // the Makefile's test target
    int code;
  };
  const Case cases[] = {
      {"started in the background, never read", {write, shell("make test", true)}, true, 1},
      {"read as failed", {write, shell("make test", true), wait}, false, 1},
      {"read as done by wait", {write, shell("make test", true), wait}, true, 0},
      {"read as done by bash_output", {write, shell("make test", true), read_end}, true, 0},
      {"status masked in the background", {write, shell("make test || true", true), wait}, false, 1},
      {"read while running, then killed",
       {write, shell("sleep 60 && make test", true), peek, kill, wait}, true, 1},
      {"started before the latest write", {shell("make test", true), write, wait}, true, 1},
      {"|| true", {write, shell("make test || true")}, false, 1},
      {"; exit 0", {write, shell("make test; exit 0")}, false, 1},
      {"| tee", {write, shell("make test | tee log")}, false, 1},
      {"& wait", {write, shell("make test & wait")}, false, 1},
      {"foreground", {write, shell("make test")}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("work/Makefile", c.passes ? "test:\n\t@echo all pass\n" : "test:\n\t@exit 3\n");
    struct Script {
      std::mutex mu;
      size_t next = 0;
      std::optional<std::chrono::steady_clock::time_point> polling_until;
    };
    auto script = std::make_shared<Script>();
    Respond([script, rounds = c.rounds](size_t n, const CapturedRequest& req) {
      std::lock_guard lock(script->mu);
      std::string job, last_result;
      auto body = vusk::json::Parse(req.body);
      if (body.ok() && body->contains("messages")) {
        static const std::regex started("Started background job \"([a-z]+-[0-9]+)\"");
        for (const vusk::json::Value& m : (*body)["messages"]) {
          if (!m.is_object() || !m.contains("content") || !m["content"].is_string()) continue;
          last_result = m["content"].get<std::string>();
          std::smatch id;
          if (std::regex_search(last_result, id, started)) job = id[1];
        }
      }
      // The model reads the job again while it still runs, for as long as a busy machine may
      // take to finish `make test`.
      const bool running = last_result.find("] running") != std::string::npos;
      const auto now = std::chrono::steady_clock::now();
      if (script->next > 0 && rounds[script->next - 1].until_ended && running) {
        if (!script->polling_until) script->polling_until = now + std::chrono::seconds(30);
        if (now < *script->polling_until) --script->next;
      }
      if (script->next >= rounds.size()) return Answer("Clause 7 is fixed.");
      Call call = rounds[script->next++].call;
      if (size_t at = call.args.find("JOB"); at != std::string::npos) call.args.replace(at, 3, job);
      return Calls("c" + std::to_string(n) + "-", {call});
    });
    Outcome r = Vusk({"run", "--yolo", "fix clause 7"});
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    if (c.code != 0) {
      EXPECT_NE(r.err.find("final-answer readiness failed"), std::string::npos) << r.err;
    }
  }
}

// The note on a cut output names a file the model may read as told, by read_file and grep,
// without an outside-read question.
TEST_F(RunGuardsTest, TheSpilledOutputIsReadableAsTheNoteSays) {
  WriteConfig();
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i) + " of the exhibit\n";
  dir_.Write("work/big.txt", big);
  const std::regex saved("full output saved to ([^;\"\\\\]+)");
  Respond([&saved](size_t n, const CapturedRequest& req) {
    std::smatch m;
    if (n == 0) return Calls("r", {{"read_file", R"({"path":"big.txt","limit":100000})"}});
    if (n == 1 && std::regex_search(req.body, m, saved)) {
      const std::string spill = m[1];
      return Calls("s", {{"read_file", vusk::json::Value{{"path", spill}, {"offset", 5000}, {"limit", 2}}.dump()},
                         {"grep", vusk::json::Value{{"pattern", "line 7777 of"}, {"path", spill}}.dump()}});
    }
    return Answer("Read.");
  });
  Outcome r = Vusk({"run", "read big.txt"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string result = LastRequest();
  EXPECT_EQ(result.find("outside the workspace"), std::string::npos) << result.substr(0, 3000);
  EXPECT_NE(result.find("line 7777 of the exhibit"), std::string::npos) << result.substr(0, 3000);
}

// A shell command printing far more than is kept in memory (here about 1.2 MB, so the shell
// tool itself leaves out the middle) has its whole output in the file the cut names.
TEST_F(RunGuardsTest, AShellOutputTooLongForMemoryIsSavedWhole) {
  WriteConfig();
  const std::regex saved("full output saved to ([^;\"\\\\]+)");
  std::string spill;
  Respond([&](size_t n, const CapturedRequest& req) {
    std::smatch m;
    if (n == 0) return Calls("b", {{"bash", R"({"command":"seq 1 200000"})"}});
    if (std::regex_search(req.body, m, saved)) spill = m[1];
    return Answer("Counted.");
  });
  Outcome r = Vusk({"run", "--yolo", "count to 200000"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_FALSE(spill.empty()) << LastRequest().substr(0, 3000);
  std::string want;
  for (int i = 1; i <= 200000; ++i) want += std::to_string(i) + "\n";
  std::ifstream in(spill, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), want.size()) << spill;
  EXPECT_TRUE(got == want) << got.substr(0, 200);
  EXPECT_EQ(spill.rfind((dir_ / "home").string(), 0), 0u) << spill;
  EXPECT_EQ(fs::path(spill).parent_path().extension(), ".spill") << spill;
  EXPECT_EQ(fs::status(spill).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A search of the workspace passes over a large binary (a 20 GB sparse file) and finds the text
// at once; a pipe named as the path is refused instead of waited on.
TEST_F(RunGuardsTest, ASearchPassesOverBinariesAndPipes) {
  WriteConfig();
  dir_.Write("work/a.txt", "zzz\n");
  {
    std::ofstream sparse(dir_ / "work/sparse.bin");
  }
  fs::resize_file(dir_ / "work/sparse.bin", 20ull << 30);
  ASSERT_EQ(mkfifo((dir_ / "work/pipe").c_str(), 0600), 0);
  Respond([](size_t n, const CapturedRequest&) {
    if (n == 0) {
      return Calls("g", {{"grep", R"({"pattern":"zzz","path":".","timeout_seconds":20})"},
                         {"grep", R"({"pattern":"zzz","path":"pipe","timeout_seconds":20})"}});
    }
    return Answer("Found.");
  });
  Outcome r = Vusk({"run", "find zzz"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string result = LastRequest();
  EXPECT_NE(result.find("a.txt:1:zzz"), std::string::npos) << result;
  EXPECT_EQ(result.find("timed out"), std::string::npos) << result;
  EXPECT_NE(result.find("pipe is not a regular file or a folder"), std::string::npos) << result;
}

// Resuming a planted session file whose one message is huge is refused before that message is
// read whole, and a line that is no JSON object at its first byte; memory stays near the cap.
TEST_F(RunGuardsTest, AResumedMessagePastTheCapIsRefused) {
  WriteConfig();
  Respond([](size_t, const CapturedRequest&) { return Answer("Hello."); });
  struct Case {
    const char* name;
    std::string head;
    char fill;
    const char* says;
  };
  const Case cases[] = {
      {"one huge message", R"({"role":"user","content":")", 'x', "a message larger than 32 MiB"},
      {"garbage", "", 'g', "json: syntax error"},
  };
  // What the program takes on its own (a sanitizer's shadow and quarantine included) is measured
  // first, so that only what the planted file costs is compared.
  const fs::path tiny = dir_ / "tiny.jsonl";
  std::ofstream(tiny) << "g\n";
  EXPECT_NE(Vusk({"run", "--resume", tiny.string(), "hello"}).code, 0);
  rusage base{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &base), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "planted.jsonl";
    {
      std::ofstream out(file, std::ios::binary);
      out << c.head;
      const std::string chunk(1 << 20, c.fill);
      for (int i = 0; i < 400; ++i) out << chunk;
      out << "\"}\n";
    }
    Outcome r = Vusk({"run", "--resume", file.string(), "hello"});
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(server_.RequestCount(), 0u);
    fs::remove(file);
  }
  // Read whole, the 400 MiB message alone would cost more than this.
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss - base.ru_maxrss, 256 * 1024) << "peak KiB of the program beyond its own";
}

}  // namespace
}  // namespace vusk_program_test
