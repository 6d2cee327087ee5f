// The session's audit log as the real program keeps it: the record of a call that sends anything
// beyond this process (a tool server's tool, the speech engine) is synced to disk before the
// request leaves, so a power loss or a kill while the other side works still leaves the record
// of what was sent. The program runs under strace, which names each descriptor's file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/vusk/program_fixture.h"
#include "internal/proc/command.h"

namespace vusk_program_test {
namespace {

namespace fs = std::filesystem;

constexpr char kMarker[] = "audit-marker-4711";

// How a test runs the program under strace, writing its calls to `log` (a leak check cannot run
// under a tracer).
std::string Traced(const fs::path& log) {
  return "ASAN_OPTIONS=detect_leaks=0 exec strace -f -qq -y -s 65536 -e trace=write,writev,pwrite64,sendto,sendmsg,fsync,fdatasync -o '" +
         log.string() + "' \"$0\" \"$@\"";
}

std::vector<std::string> LinesOf(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The audit log's own name, or the name of the handle its writer appends through (the same
// file, opened apart so that its change notices tell the writer's own writes from others').
bool ToTheAuditLog(const std::string& line) {
  return line.find(".auditlog>") != std::string::npos || line.find("/.audit-w-") != std::string::npos;
}

bool Writes(const std::string& line) {
  for (const char* call : {" write(", " writev(", " pwrite64(", " sendto(", " sendmsg("}) {
    if (line.find(call) != std::string::npos) return true;
  }
  return false;
}

// "" when the audit log's record that names the marker was synced before the first request
// holding `request` was written; else what happened instead.
std::string WriteAheadOrder(const std::vector<std::string>& lines, const std::string& request) {
  auto first = [&](size_t from, auto&& match) {
    for (size_t i = from; i < lines.size(); ++i) {
      if (match(lines[i])) return i;
    }
    return lines.size();
  };
  const size_t sent = first(0, [&](const std::string& l) {
    return Writes(l) && !ToTheAuditLog(l) && l.find(request) != std::string::npos;
  });
  if (sent == lines.size()) return "no request was sent";
  // The record of the call that sent it: the last one naming the marker before it (a model may
  // have asked before, while the server was still starting).
  size_t recorded = lines.size();
  for (size_t i = 0; i < sent; ++i) {
    if (Writes(lines[i]) && ToTheAuditLog(lines[i]) && lines[i].find(kMarker) != std::string::npos) recorded = i;
  }
  if (recorded == lines.size()) return "the request went out before any record named its call";
  for (size_t i = recorded + 1; i < sent; ++i) {
    const std::string& l = lines[i];
    const bool sync = l.find("sync(") != std::string::npos && ToTheAuditLog(l);
    if (!sync) continue;
    if (l.find(" = 0") != std::string::npos) return "";
    // Begun on one thread, ended later: the end must come before the request too.
    const std::string pid = l.substr(0, l.find(' '));
    const size_t end = first(i + 1, [&](const std::string& e) {
      return e.starts_with(pid + " ") && e.find("sync resumed>") != std::string::npos;
    });
    if (end < sent && lines[end].find(" = 0") != std::string::npos) return "";
  }
  return "the audit log was not synced between the record and the request";
}

TEST_F(ProgramTest, AToolServersCallIsOnDiskBeforeItReachesTheServer) {
  if (vusk::proc::LookPath("strace").empty()) GTEST_SKIP() << "strace is not installed";
  const std::string script =
      std::string(VUSK_NPM_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  ASSERT_TRUE(fs::exists(script)) << "run scripts/install-deps.sh --tests";
  WriteConfig("[[plugins]]\nname = \"everything\"\ncommand = \"node\"\nargs = [\"" + script + "\", \"stdio\"]\n");
  // The first run leaves the server's tools cached; the second calls one of them.
  server_.On("POST", "/chat/completions", [](const vusk::testing::CapturedRequest&) {
    return Round({fake::ChatContent("ok"), fake::ChatDelta("{}", "stop")});
  });
  Outcome first = Vusk({"run", "hello"});
  ASSERT_EQ(first.code, 0) << first.err << first.out;
  server_.On("POST", "/chat/completions", [](const vusk::testing::CapturedRequest& req) {
    if (req.body.find(std::string("Echo: ") + kMarker) != std::string::npos) {
      return Round({fake::ChatContent("done"), fake::ChatDelta("{}", "stop")});
    }
    return Round({ToolCall("mcp__everything__echo", std::string(R"({"message":")") + kMarker + "\"}")});
  });
  const fs::path log = dir_ / "trace";
  dir_.Write("stdin", "");
  // A tool server's call is a request out: asked, so the run is told to go ahead.
  Outcome second = Finish(Start({"run", "--yolo", "--max-steps", "200", "echo the marker"}, {.shell = Traced(log)}));
  ASSERT_EQ(second.code, 0) << second.err << second.out;
  ASSERT_NE(LastRequest().find(std::string("Echo: ") + kMarker), std::string::npos) << LastRequest();
  EXPECT_EQ(WriteAheadOrder(LinesOf(log), "tools/call"), "");
}

TEST_F(ProgramTest, ATranscriptionIsOnDiskBeforeItsRequestLeaves) {
  if (vusk::proc::LookPath("strace").empty()) GTEST_SKIP() << "strace is not installed";
  const std::string recording = std::string(kMarker) + ".wav";
  dir_.Write("work/" + recording, std::string(4096, '\x01'));
  vusk::testing::HttpTestServer asr;
  asr.On("POST", "/v1/audio/transcriptions",
         vusk::testing::HttpResponse::Json(R"({"text":"the plaintiff confirmed the loan"})"));
  WriteConfig();
  server_.On("POST", "/chat/completions", [&](const vusk::testing::CapturedRequest& req) {
    if (req.body.find("the plaintiff confirmed the loan") != std::string::npos) {
      return Round({fake::ChatContent("done"), fake::ChatDelta("{}", "stop")});
    }
    return Round({ToolCall("transcribe_audio", R"({"file_path":")" + recording + "\"}")});
  });
  const fs::path log = dir_ / "trace";
  dir_.Write("stdin", "");
  Outcome run = Finish(Start({"run", "--yolo", "transcribe the recording"},
                             {.shell = "VUSK_ASR_ENDPOINT=" + asr.Url() + " " + Traced(log)}));
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  ASSERT_EQ(asr.RequestCount(), 1u);
  ASSERT_NE(LastRequest().find("the plaintiff confirmed the loan"), std::string::npos) << LastRequest();
  EXPECT_EQ(WriteAheadOrder(LinesOf(log), "POST /v1/audio/transcriptions"), "");
}

}  // namespace
}  // namespace vusk_program_test
