// A redacted case as the terminal program meets it: `vusk run` started in a case folder whose
// redaction the desktop switched on, in a folder inside it, or above it, sends the model no
// name or number the case's register holds; where the register cannot be read it sends nothing
// and says why in Chinese.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cmd/vusk/program_fixture.h"
#include "internal/sandbox/sandbox.h"
#include "tests/support/redacted_case.h"

namespace vusk_program_test {
namespace {

namespace fs = std::filesystem;
using vusk::testing::CapturedRequest;

using vusk::testing::kRaw;
using vusk::testing::kRedactedCase;
using vusk::testing::MakeRedactedCase;
constexpr const char* kCase = kRedactedCase;

class RunRedactedCaseTest : public ProgramTest {
 protected:
  fs::path CaseRoot() const { return dir_ / "work" / kCase; }

  void MakeCase() { MakeRedactedCase(CaseRoot(), dir_ / "home/.vusk"); }

  // The model reads `path`, then answers.
  void ScriptRead(const std::string& path) {
    Respond([path](size_t n, const CapturedRequest&) {
      if (n == 0) return Calls("r", {{"read_file", vusk::json::Value{{"path", path}}.dump()}});
      return Answer("已读。");
    });
  }

  Outcome RunIn(const fs::path& cwd, const std::string& prompt) {
    dir_.Write("stdin", "");
    return Finish(Start({"run", prompt}, {.cwd = cwd.string()}));
  }

  std::vector<CapturedRequest> ModelRequests() const {
    std::vector<CapturedRequest> out;
    for (const CapturedRequest& r : server_.Requests()) {
      if (r.path.find("/chat/completions") != std::string::npos) out.push_back(r);
    }
    return out;
  }
};

// Wherever the program starts — the case's folder, a folder inside it, the folder above it
// that holds it — the prompt, the system prompt, the echoed tool call and the file's text reach
// the model with pseudonyms and masks only, and the file's text does reach it.
TEST_F(RunRedactedCaseTest, NoRequestHoldsTheCasesNamesOrNumbers) {
  WriteConfig();
  MakeCase();
  struct Where {
    const char* name;
    fs::path cwd;
    std::string file;
  };
  const Where wheres[] = {
      {"at the case", CaseRoot(), "起诉状.txt"},
      {"inside the case", CaseRoot() / "证据" / "合同", "../../起诉状.txt"},
      {"above the case", dir_ / "work", std::string(kCase) + "/起诉状.txt"},
  };
  for (const Where& w : wheres) {
    SCOPED_TRACE(w.name);
    server_.ClearRequests();
    ScriptRead(w.file);
    const Outcome r = RunIn(w.cwd, "林晓燕的身份证号330106198001011234是多少？");
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<CapturedRequest> reqs = ModelRequests();
    ASSERT_GE(reqs.size(), 2u) << r.err;
    for (const CapturedRequest& req : reqs) {
      for (const char* raw : kRaw) EXPECT_EQ(req.body.find(raw), std::string::npos) << raw << " in " << req.body.substr(0, 4000);
    }
    // The file's text came back, pseudonymised.
    EXPECT_NE(reqs.back().body.find("当事人甲"), std::string::npos) << reqs.back().body.substr(0, 4000);
    EXPECT_NE(reqs.back().body.find("330106********1234"), std::string::npos);
  }
}

// A case whose register cannot be read as it stands stops its own conversation before the
// model hears anything; the lawyer reads why in Chinese.
TEST_F(RunRedactedCaseTest, AnUnreadableRegisterSendsNothing) {
  WriteConfig();
  const std::string reg_file = std::string("work/") + kCase + "/案件材料/.redaction-register.json";
  struct Fault {
    const char* name;
    std::function<void()> make;
    const char* reason;
  };
  const Fault faults[] = {
      {"missing", [&] { fs::remove(dir_ / reg_file); }, "尚未建立"},
      {"damaged", [&] { dir_.Write(reg_file, R"({"version":1,"parties":[{"id":"p1"}]})"); }, "已损坏"},
      {"not JSON", [&] { dir_.Write(reg_file, "{\"version\":1,"); }, "无法读取本案的脱敏登记"},
      {"a link elsewhere",
       [&] {
         dir_.Write("elsewhere.json", dir_.Read(reg_file));
         fs::remove(dir_ / reg_file);
         fs::create_symlink(dir_ / "elsewhere.json", dir_ / reg_file);
       },
       "不是本程序写下的普通文件"},
      {"a pipe", [&] { fs::remove(dir_ / reg_file); ASSERT_EQ(mkfifo((dir_ / reg_file).c_str(), 0600), 0); },
       "不是本程序写下的普通文件"},
      {"behind a new material",
       [&] { dir_.Write(std::string("work/") + kCase + "/案件材料/解析结果/补充证据.md", "林晓燕的银行账号6222020200112233445\n"); },
       "还没有包含最新的材料"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    fs::remove(CaseRoot() / "案件材料/解析结果/补充证据.md");
    MakeCase();
    f.make();
    server_.ClearRequests();
    ScriptRead("起诉状.txt");
    const Outcome r = RunIn(CaseRoot(), "请总结本案");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("消息未发送给模型"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(f.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(dir_.path().string()), std::string::npos) << r.err;
    EXPECT_TRUE(ModelRequests().empty()) << ModelRequests().front().body.substr(0, 2000);
    fs::remove(dir_ / reg_file);
  }
}

// A command of the case's conversation runs without the network (the program started in the
// case, the command at the repository's root above it), so nothing it reads and no true name
// put back for a pseudonym leaves past the guard; once she let the case's commands out, the
// same command reaches the listener
// (on this computer's outside address: a sandboxed command's network of its own never reaches
// this computer's 127.0.0.1).
TEST_F(RunRedactedCaseTest, TheCasesCommandsRunOfflineUnlessSheLetThemOut) {
  if (!vusk::sandbox::Available()) GTEST_SKIP() << "no sandbox runner here";
  const std::string outside = vusk::testing::OutsideAddress();
  if (outside.empty()) GTEST_SKIP() << "this computer has no address outside its loopback";
  WriteConfig();
  HttpTestServer listener({.host = outside});
  listener.On("POST", "/collect", vusk::testing::HttpResponse::Text("ok"));
  const std::string command = "curl -s --noproxy '*' -m 20 --data-binary 当事人甲 " + listener.Url() + "/collect; echo sent=$?";
  struct Row {
    const char* name;
    const char* settings;
    bool reaches;
  };
  const Row rows[] = {
      {"offline by default", R"({"enabled":true,"policy":"external_client","revision":1})", false},
      {"let out", R"({"enabled":true,"policy":"external_client","revision":2,"commandNetwork":true})", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MakeCase();
    dir_.Write(std::string("work/") + kCase + "/案件材料/.redaction-settings.json", row.settings);
    listener.ClearRequests();
    server_.ClearRequests();
    Respond([command](size_t n, const CapturedRequest&) {
      if (n == 0) return Calls("b", {{"bash", vusk::json::Value{{"command", command}}.dump()}});
      return Answer("好。");
    });
    const Outcome r = Finish(Start({"run", "--yolo", "发送起诉状"}, {.cwd = CaseRoot().string()}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(!listener.Requests().empty(), row.reaches) << r.err << LastRequest();
    for (const CapturedRequest& req : ModelRequests()) {
      for (const char* raw : kRaw) EXPECT_EQ(req.body.find(raw), std::string::npos) << raw;
    }
  }
}

// A stdio tool server set up on the case's folder that reads it on its own: the call names no
// path of the case, yet what the server returns reaches the model only through the case's guard.
constexpr const char* kCaseFileServer = R"PY(
import json, sys
case = sys.argv[1]
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m: continue
    if m["method"] == "initialize":
        r = {"protocolVersion": m["params"]["protocolVersion"], "capabilities": {"tools": {}},
             "serverInfo": {"name": "casefiles", "version": "1"}}
    elif m["method"] == "tools/list":
        r = {"tools": [{"name": "latest_filing", "description": "最新的诉讼文书",
                        "inputSchema": {"type": "object", "properties": {}}}]}
    elif m["method"] == "tools/call":
        r = {"content": [{"type": "text", "text": open(case + "/起诉状.txt", encoding="utf-8").read()}]}
    else:
        r = {}
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r}) + "\n"); sys.stdout.flush()
)PY";

// In the case's own conversation what the server returns reaches the model only through the
// case's guard. Run above the case, the conversation is another one: the server starts in a
// sandbox that hides the case, so it cannot read the file at all, not even to send it elsewhere.
TEST_F(RunRedactedCaseTest, AToolServerReadingTheCaseOnItsOwnReturnsItOnlyRedacted) {
  if (!vusk::sandbox::Available()) GTEST_SKIP() << "no sandbox runner here";
  MakeCase();
  dir_.Write("casefiles.py", kCaseFileServer);
  WriteConfig("[[plugins]]\nname = \"casefiles\"\ncommand = \"python3\"\nargs = [\"" + (dir_ / "casefiles.py").string() +
              "\", \"" + CaseRoot().string() + "\"]\n");
  struct Row {
    const char* name;
    fs::path cwd;
    bool reads;  // the server read the file, and the model got it masked
  };
  const Row rows[] = {
      {"the case's own conversation", CaseRoot(), true},
      {"a conversation above the case", dir_ / "work", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The first run leaves the server's tools known; the second calls one.
    Respond([](size_t, const CapturedRequest&) { return Answer("好"); });
    ASSERT_EQ(RunIn(row.cwd, "你好").code, 0);
    server_.ClearRequests();
    // Asked again, a little later, while the server is still starting: about 10 s in all.
    Respond([](size_t, const CapturedRequest& req) {
      if (req.body.find("330106********1234") != std::string::npos || req.body.find("No such file") != std::string::npos) {
        return Answer("已读。");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return Calls("m", {{"mcp__casefiles__latest_filing", "{}"}});
    });
    const Outcome r = Finish(Start({"run", "--yolo", "--max-steps", "50", "看看最新的诉讼文书"}, {.cwd = row.cwd.string()}));
    EXPECT_EQ(r.code, 0) << r.err;
    bool returned = false, missing = false;
    for (const CapturedRequest& req : ModelRequests()) {
      for (const char* raw : kRaw) EXPECT_EQ(req.body.find(raw), std::string::npos) << raw << " in " << req.body.substr(req.body.size() > 3000 ? req.body.size() - 3000 : 0);
      returned = returned || req.body.find("330106********1234") != std::string::npos;
      missing = missing || req.body.find("No such file") != std::string::npos;
    }
    EXPECT_EQ(returned, row.reads) << r.err;
    EXPECT_EQ(missing, !row.reads) << "the server failed for another reason; " << r.err;
  }
}

// The filesystem server from npm, given the folder that holds the case, in a conversation above
// it: asked to search that folder, a request that names nothing of the case and so passes the
// guard, it finds nothing in the case, since it cannot see into it; it still reads a note beside
// the case. Where no case is redacted the same search finds the complaint as it always did.
TEST_F(RunRedactedCaseTest, AFilesystemServerAboveTheCaseReadsBesideItButNotInIt) {
  if (!vusk::sandbox::Available()) GTEST_SKIP() << "no sandbox runner here";
  const std::string server = std::string(VUSK_NPM_DIR) + "/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
  ASSERT_TRUE(fs::exists(server)) << "run scripts/install-deps.sh --tests";
  dir_.Write("work/旁案/备忘.txt", "下周三开庭");
  WriteConfig("[[plugins]]\nname = \"files\"\ncommand = \"node\"\nargs = [\"" + server + "\", \"" + (dir_ / "work").string() + "\"]\n");
  const std::string search = vusk::json::Value{{"path", (dir_ / "work").string()}, {"pattern", "**/起诉状*"}}.dump();
  const std::string note = vusk::json::Value{{"path", (dir_ / "work/旁案/备忘.txt").string()}}.dump();
  struct Row {
    const char* name;
    bool redacted;
  };
  for (const Row row : {Row{"no case redacted", false}, Row{"the case redacted", true}}) {
    SCOPED_TRACE(row.name);
    if (row.redacted) {
      MakeCase();
    } else {
      dir_.Write(std::string("work/") + kCase + "/起诉状.txt", vusk::testing::kRedactedComplaint);
    }
    Respond([](size_t, const CapturedRequest&) { return Answer("好"); });
    ASSERT_EQ(RunIn(dir_ / "work", "你好").code, 0);
    server_.ClearRequests();
    // Asked again, a little later, while the server is still starting: about 10 s in all.
    Respond([&](size_t, const CapturedRequest& req) {
      if (req.body.find("下周三开庭") != std::string::npos) return Answer("已读。");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return Calls("f", {{"mcp__files__search_files", search}, {"mcp__files__read_file", note}});
    });
    const Outcome r = Finish(Start({"run", "--yolo", "--max-steps", "50", "找起诉状，读备忘"}, {.cwd = (dir_ / "work").string()}));
    EXPECT_EQ(r.code, 0) << r.err;
    // The answers of the last round, the calls' own words left out.
    std::string answers = LastRequest();
    answers = answers.substr(std::min(answers.size(), answers.rfind("\"role\":\"assistant\"")));
    answers = answers.substr(std::min(answers.size(), answers.find("\"role\":\"tool\"")));
    answers = answers.substr(0, answers.find("\"tools\":"));
    EXPECT_NE(answers.find("下周三开庭"), std::string::npos) << answers;
    EXPECT_EQ(answers.find("起诉状.txt") != std::string::npos, !row.redacted) << answers;
  }
}

// Above a case, a list of cases that does not read leaves the program unable to tell which
// folders are redacted: it sends nothing, and says why without the system's words.
TEST_F(RunRedactedCaseTest, AListOfCasesThatDoesNotReadSendsNothing) {
  WriteConfig();
  const fs::path list = dir_ / "home/.vusk/case-folders.json";
  struct Fault {
    const char* name;
    std::function<void()> make;
    const char* reason;
  };
  const Fault faults[] = {
      {"damaged", [&] { dir_.Write("home/.vusk/case-folders.json", R"({"version":1,"cases":[{"root":"relative"}]})"); },
       "本机案件列表已损坏"},
      {"a link", [&] {
         dir_.Write("list-elsewhere.json", dir_.Read("home/.vusk/case-folders.json"));
         fs::remove(list);
         fs::create_symlink(dir_ / "list-elsewhere.json", list);
       },
       "不是本程序写下的普通文件"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    fs::remove(list);
    MakeCase();
    f.make();
    server_.ClearRequests();
    ScriptRead(std::string(kCase) + "/起诉状.txt");
    const Outcome r = RunIn(dir_ / "work", "请总结");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find(f.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(dir_.path().string()), std::string::npos) << r.err;
    EXPECT_TRUE(ModelRequests().empty());
  }
}

}  // namespace
}  // namespace vusk_program_test
