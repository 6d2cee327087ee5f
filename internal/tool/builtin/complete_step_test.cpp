/*
 * Runs the step completion tool as a caller would and compares the text it returns, success or
 * refusal, with the exact wording expected. Tests on an empty context have no ledger, so they
 * reach only the argument checks; the fixture gives its tests a ledger, which Ran and Shell fill
 * with receipts before StepRun asks for the sign-off. Receipts pile up within one test, so the
 * order of recording and signing off is part of what is tested. The transcript and the project
 * checks are set on the same context by the tests that need them.
 */
#include "internal/tool/builtin/complete_step.h"

#include <gtest/gtest.h>

#include "internal/evidence/ledger.h"

namespace vusk::builtin {
namespace {

// Folds both outcomes into one string: a refused call gets the prefix "error: ", and the tests
// tell refusal from success by looking for it at position 0. The arguments go in as JSON text, so
// parsing is tested as well.
std::string StepRun(const tool::CallContext& ctx, const json::Value& args) {
  tool::CallResult r = NewCompleteStep()->Execute(ctx, json::Write(args).value());
  return r.ok() ? r.Text : "error: " + r.Err->Text();
}

// The result is fixed to a valid text, so a refusal seen through this helper comes from the step,
// the evidence or the state of the turn.
json::Value Args(const std::string& step, json::Value evidence) {
  return json::Value{{"step", step}, {"result", "done"}, {"evidence", std::move(evidence)}};
}

// Builds a list of one item, which is why errors about it speak of "evidence 1".
json::Value Verification(const std::string& command) {
  return json::Value::array({{{"kind", "verification"}, {"summary", "passed"}, {"command", command}}});
}

// The list may be empty or hold only blanks; both forms are used below to reach the "requires
// paths" refusals.
json::Value PathsEvidence(const std::string& kind, std::vector<std::string> paths) {
  return json::Value::array({{{"kind", kind}, {"summary", "changed"}, {"paths", paths}}});
}

// Starts with a space because it is appended straight after the last sentence of a success text.
const char* kDone = " The host advanced the task list; continue with the next step.";

// Each row breaks a single rule and keeps the other fields valid, so the expected message can come
// from that rule alone. Blank strings count as missing, kinds are case-sensitive, and items are
// numbered from 1: the bad "Manual" is the second item and is reported as evidence 2.
TEST(CompleteStep, ArgumentChecks) {
  struct Case {
    json::Value args;
    std::string want;
  };
  const json::Value manual = json::Value::array({{{"kind", "manual"}, {"summary", "looked"}}});
  const std::vector<Case> cases = {
      {{{"step", "  "}, {"result", "r"}, {"evidence", manual}},
       "error: step is required — name the plan step you are completing"},
      {{{"step", "s"}, {"result", " "}, {"evidence", manual}},
       "error: result is required — state what is now true after finishing this step"},
      {{{"step", "s"}, {"result", "r"}},
       "error: at least one evidence item is required — don't mark a step complete without "
       "showing why it's done (run a check, cite the diff, or confirm manually)"},
      {Args("s", json::Value::array({{{"kind", "manual"}, {"summary", "a"}},
                                     {{"kind", "Manual"}, {"summary", "b"}}})),
       R"(error: evidence 2: invalid kind "Manual" (want verification|diff|files|manual))"},
      {Args("s", json::Value::array({{{"kind", "diff"}, {"summary", "  "}}})),
       "error: evidence 1: summary is required — the evidence is the summary, not just its kind"},
  };
  for (const Case& c : cases) EXPECT_EQ(StepRun({}, c.args), c.want) << json::Write(c.args).value();
  // Wrong shapes must fail while parsing, before the check for a missing step: an array instead of
  // an object, then a number as the step. Just the prefix is compared, so the parser's own wording
  // may change.
  EXPECT_EQ(StepRun({}, json::Value::array()).rfind("error: invalid args: ", 0), 0u);
  EXPECT_EQ(StepRun({}, {{"step", 3}}).rfind("error: invalid args: ", 0), 0u);
}

TEST(CompleteStep, WithoutLedgerAnyWellFormedCallSucceedsPlainly) {
  // With no ledger there is nothing to compare the command with, so even "never ran" is accepted
  // and the reply has no "Host evidence" part. The step is quoted back with its outer spaces kept.
  EXPECT_EQ(StepRun({}, Args(" Step one ", Verification("never ran"))),
            std::string(R"(Step " Step one " signed off with 1 evidence item(s) [verification].)") +
                kDone);
}

class CompleteStepInTurn : public ::testing::Test {
 protected:
  // The presence of a ledger, even an empty one, brings in the host evidence counts;
  // ManualEvidenceIsCountedNotProven signs off with no receipts and still gets them.
  void SetUp() override { ctx_.ledger = evidence::NewLedger(); }
  // Records a finished call the way the agent loop does after the tool returned.
  void Ran(const std::string& tool, const json::Value& args, bool ok = true,
           bool read_only = false) {
    // Failed calls are recorded too, with ok false, since the tool must tell a command that failed
    // from one that never ran.
    ctx_.ledger->Record(evidence::ReceiptFromToolCall(tool, json::Write(args).value(), ok, read_only));
  }
  void Shell(const std::string& command, bool ok = true) {
    Ran("bash", {{"command", command}}, ok);
  }
  tool::CallContext ctx_;
};

TEST_F(CompleteStepInTurn, VerificationNeedsTheCommandToHaveRun) {
  Shell("ls");
  EXPECT_EQ(StepRun(ctx_, Args("s", Verification("ctest -R evidence"))),
            R"(error: evidence 1: verification command "ctest -R evidence" has no matching )"
            R"(successful bash receipt in this turn; commands run this turn: ["ls"] — cite one )"
            R"(as it actually ran, or run the check now)");
  // The cited text is now the beginning of a longer command that ran. The extra flag does not
  // spoil the match, so the same sign-off that was refused above goes through.
  Shell("ctest -R evidence --output-on-failure");
  EXPECT_EQ(StepRun(ctx_, Args("s", Verification("ctest -R evidence"))),
            std::string(R"(Step "s" signed off with 1 evidence item(s) [verification]. Host )"
                        R"(evidence: host-verified 1, manual/unverified 0.)") +
                kDone);
}

// A failed run gets its own message instead of the "no matching receipt" one, because the way out
// differs: the command has to succeed, not merely be cited correctly.
TEST_F(CompleteStepInTurn, FailedRunIsNamedAsSuch) {
  Shell("make test", false);
  EXPECT_EQ(StepRun(ctx_, Args("s", Verification("make test"))),
            R"(error: evidence 1: verification command "make test" ran but exited non-zero, so )"
            R"(it can't prove the step; if the non-zero exit is itself the expected proof (e.g. )"
            R"(a file is gone), re-run it so it succeeds (append "|| true") and sign off again)");
}

TEST_F(CompleteStepInTurn, CommandCitationRules) {
  Shell("pytest -q tests/test_contract.py");
  struct Case {
    const char* cited;
    bool ok;
  };
  // The words need not be adjacent: the first row leaves out the "-q" that stands between its two
  // words in the recorded command and still matches.
  const Case cases[] = {
      {"pytest tests/test_contract.py", true},  // two cited words of a longer run
      {"pytest", false},                        // one word must equal the whole command
      {"'pytest' \"-q\"", true},                // quotes ignored
      {"make test", false},
  };
  for (const Case& c : cases) {
    // rfind with position 0 yields 0 when the text starts with "error:" and npos otherwise, so "!=
    // 0" means the sign-off was accepted.
    EXPECT_EQ(StepRun(ctx_, Args("s", Verification(c.cited))).rfind("error:", 0) != 0, c.ok)
        << c.cited;
  }
}

// Eight commands are recorded and the hint shows five, newest first, so "echo 0" to "echo 2" drop
// out. The long one has 5 + 100 = 105 characters and is cut to 80, which leaves "echo " and 75
// times x before the ellipsis.
TEST_F(CompleteStepInTurn, HintCutsLongCommandsAndListsAtMostFive) {
  for (int i = 0; i < 7; ++i) Shell("echo " + std::to_string(i));
  Shell("echo " + std::string(100, 'x'));
  std::string out = StepRun(ctx_, Args("s", Verification("make lint")));
  EXPECT_NE(out.find(R"(["echo )" + std::string(75, 'x') + R"(…" "echo 6" "echo 5" "echo 4" "echo 3"])"),
            std::string::npos)
      << out;
}

// The id ties this request to its Answer; both must carry the same one for the pair to be read as
// one finished call.
provider::Message Call(const std::string& id, const std::string& name, const std::string& args) {
  provider::Message m;
  m.Role = provider::kRoleAssistant;
  m.ToolCalls.push_back({id, name, args});
  return m;
}

// Content that starts with "error:" plays the part of a failed call, as in the "make deploy" pair
// below.
provider::Message Answer(const std::string& id, const std::string& content) {
  provider::Message m;
  m.Role = provider::kRoleTool;
  m.ToolCallID = id;
  m.Content = content;
  return m;
}

// No receipt is recorded here, so the ledger stays empty and each accepted row must be backed by
// the transcript alone.
TEST_F(CompleteStepInTurn, TranscriptBacksCommandsOfEarlierTurns) {
  ctx_.session_messages = std::make_shared<const std::vector<provider::Message>>(
      std::vector<provider::Message>{
          Call("a", "bash", R"({"command":"npm run build --prod"})"), Answer("a", "ok"),
          Call("b", "read_file", R"({"path":"docs/brief.md"})"), Answer("b", "1→text"),
          Call("c", "grep", R"({"pattern":"x"})"), Answer("c", "a.txt:1:x"),
          Call("d", "bash", R"({"command":"make deploy"})"), Answer("d", "error: exit 2"),
      });
  struct Case {
    const char* cited;
    bool ok;
  };
  // A citation may end in "..." or "…" as if cut short, and may skip words, as "npm build…" does
  // with "run"; "npm test..." fails because "test" is not in the command. The bare name "grep"
  // proves a call, but "bash" does not, since it says nothing about which command ran.
  const Case cases[] = {
      {"npm run build...", true},  {"npm build…", true},        {"read_file docs/brief.md", true},
      {"grep", true},              {"bash", false},             {"make deploy", false},
      {"read_file other.md", true},  // the tool name alone proves a call of that tool
      {"npm test...", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StepRun(ctx_, Args("s", Verification(c.cited))).rfind("error:", 0) != 0, c.ok)
        << c.cited;
  }
}

TEST_F(CompleteStepInTurn, DiffAndFilesEvidence) {
  Ran("write_file", {{"path", "notes/a.txt"}});
  Ran("read_file", {{"path", "docs/b.md"}}, true, true);
  // The command spells the path with a backslash and a capital letter, while the row below cites
  // "data/c.csv", so the comparison has to ignore case and treat both slashes alike.
  Shell("wc -l Data\\C.csv");
  // A failed write must neither prove anything nor show up among the files touched, as the
  // "failed.txt" row checks.
  Ran("write_file", {{"path", "failed.txt"}}, false);
  struct Case {
    std::string kind;
    std::vector<std::string> paths;
    std::string want_error;  // empty: accepted
  };
  // A leading "./" is ignored, but "/w/notes/a.txt" does not match the relative path in the
  // receipt. A file that was only read supports "files" evidence and not "diff". A list with
  // nothing but blanks is treated like an empty one.
  const std::vector<Case> cases = {
      {"diff", {"./notes/a.txt"}, ""},
      {"diff", {"docs/b.md"},
       R"(evidence 1: diff paths have no matching successful writer receipt in this turn; files )"
       R"(written this turn: ["notes/a.txt"] — cite one as it actually ran, or run the check now)"},
      {"diff", {"/w/notes/a.txt"}, "evidence 1: diff paths have no matching"},
      {"diff", {}, "evidence 1: diff evidence requires paths for host verification — cite the "
                   "files you changed"},
      {"files", {"docs/b.md", "notes/a.txt"}, ""},
      {"files", {"data/c.csv"}, ""},  // named by a shell command that ran
      {"files", {"failed.txt"},
       R"(evidence 1: file paths have no matching successful read/write receipt in this turn; )"
       R"(files touched this turn: ["docs/b.md" "notes/a.txt"] — cite one as it actually ran, )"
       R"(or run the check now)"},
      {"files", {" "}, "evidence 1: files evidence requires paths for host verification — cite "
                       "the files you touched"},
  };
  for (const Case& c : cases) {
    std::string out = StepRun(ctx_, Args("s", PathsEvidence(c.kind, c.paths)));
    if (c.want_error.empty()) {
      EXPECT_EQ(out.rfind("error:", 0), std::string::npos) << out;
    } else {
      // Compares the beginning only, so a row may give a shortened message, as the
      // "/w/notes/a.txt" row does.
      EXPECT_EQ(out.rfind("error: " + c.want_error, 0), 0u) << out;
    }
  }
}

// Generated documents count as writes of the files written: the pleading under its final
// name, the knowledge-base file under the path the tool reports, never the argument alone.
TEST_F(CompleteStepInTurn, GeneratedDocumentsCountAsWrites) {
  // The argument has no extension, yet the citation below uses "out/起诉状.docx": the receipt must
  // hold the name of the file as written.
  Ran("fill_pleading_template", {{"template", "民事起诉状"}, {"output_path", "out/起诉状"}});
  const json::Value kb_args = {{"path", "模板文档/a.md"}, {"content", "x"}};
  // Recorded directly because Ran has no parameter for the paths a tool reports.
  ctx_.ledger->Record(evidence::ReceiptFromToolCall("knowledge_base_save", json::Write(kb_args).value(),
                                                    true, false, {"/kb/模板文档/a.md"}));
  EXPECT_EQ(StepRun(ctx_, Args("s", PathsEvidence("diff", {"out/起诉状.docx", "/kb/模板文档/a.md"})))
                .rfind("error:", 0),
            std::string::npos);
  // The same file cited by the argument the model passed is refused; only the reported path
  // counts.
  EXPECT_EQ(StepRun(ctx_, Args("s", PathsEvidence("diff", {"模板文档/a.md"}))).rfind("error:", 0),
            0u);
}

TEST_F(CompleteStepInTurn, ManualEvidenceIsCountedNotProven) {
  // Manual items need no receipt and are accepted, but both land in the unverified count. Kinds
  // are listed per item, repeats included.
  EXPECT_EQ(StepRun(ctx_, Args("s", json::Value::array({{{"kind", "manual"}, {"summary", "a"}},
                                                        {{"kind", "manual"}, {"summary", "b"}}}))),
            std::string(R"(Step "s" signed off with 2 evidence item(s) [manual, manual]. Host )"
                        R"(evidence: host-verified 0, manual/unverified 2.)") +
                kDone);
}

TEST_F(CompleteStepInTurn, StepMustNameATodo) {
  json::Value list = json::Value::array();
  // Fifteen items overflow the inventory in the refusal, the first is long enough to be cut, and
  // the third has a status that cannot be signed off.
  for (int i = 1; i <= 15; ++i) {
    list.push_back({{"content", i == 1 ? std::string(70, 'a') : "Task number " + std::to_string(i)},
                    {"status", i == 3 ? "blocked" : "pending"}});
  }
  Ran("todo_write", {{"todos", list}}, true, true);
  const json::Value manual = json::Value::array({{{"kind", "manual"}, {"summary", "ok"}}});
  // "2." with its dot is read as the number of a to-do, not as its text.
  EXPECT_EQ(StepRun(ctx_, Args("2.", manual)),
            std::string(R"(Step "2." signed off with 1 evidence item(s) [manual]. Host evidence: )"
                        R"(host-verified 0, manual/unverified 1. Todo step: todo-matched 2.)") +
                kDone);
  EXPECT_EQ(StepRun(ctx_, Args("3", manual)),
            R"(error: step "3" matches todo 3 ("Task number 3") but its status is "blocked"; )"
            R"(complete_step requires pending, in_progress, or completed)");
  // The literal "1) " stands in the expected text below, so this starts with the quote. The first
  // item is cut from 70 to 60 characters; items 2 to 12 follow, which makes twelve shown and 15 -
  // 12 = 3 left over.
  std::string inventory = "\"" + std::string(60, 'a') + "…\"";
  for (int i = 2; i <= 12; ++i) inventory += ", " + std::to_string(i) + ") \"Task number " + std::to_string(i) + "\"";
  EXPECT_EQ(StepRun(ctx_, Args("Unrelated", manual)),
            R"(error: step "Unrelated" has no matching todo_write item in this turn; cite a todo )"
            R"(verbatim or by number: 1) )" + inventory + ", … 3 more");
}

TEST_F(CompleteStepInTurn, StepWithoutTodosInTheTurn) {
  Ran("todo_write", {{"todos", json::Value::array()}}, true, true);
  EXPECT_EQ(StepRun(ctx_, Args("x", json::Value::array({{{"kind", "manual"}, {"summary", "ok"}}}))),
            R"(error: step "x" has no matching todo_write item in this turn; cite a todo verbatim )"
            R"(or by number: (no todos recorded this turn))");
}

TEST_F(CompleteStepInTurn, ProjectChecksMustRunAfterTheLatestWrite) {
  // The second entry has a blank command. The sign-off further down still succeeds, so such an
  // entry demands no run.
  ctx_.project_checks = {{"make test", "/w/AGENTS.md", 4}, {"  ", "", 0}};
  // The check runs before the edit here, so it says nothing about the edited file and must not
  // count.
  Shell("make test");
  Ran("edit_file", {{"path", "src/a.c"}});
  json::Value diff = PathsEvidence("diff", {"src/a.c"});
  EXPECT_EQ(StepRun(ctx_, Args("s", diff)),
            R"(error: project check "make test" from /w/AGENTS.md:4 has no matching successful )"
            R"(bash receipt after the latest matching write in this turn)");
  // Run again after the write, now with an extra flag: it satisfies the check "make test" in the
  // same way a longer command satisfies a citation.
  Shell("make test -j8");
  EXPECT_EQ(StepRun(ctx_, Args("s", diff)),
            std::string(R"(Step "s" signed off with 1 evidence item(s) [diff]. Host evidence: )"
                        R"(host-verified 1, manual/unverified 0. Project checks: project checks 2.)") +
                kDone);
  // Evidence that cites no file written in this turn is not held to the checks.
  Ran("read_file", {{"path", "README"}}, true, true);
  // This later write has no check run after it. Citing just README is still accepted, while citing
  // src/b.c below is not.
  Ran("edit_file", {{"path", "src/b.c"}});
  EXPECT_EQ(StepRun(ctx_, Args("s", PathsEvidence("files", {"README"}))),
            std::string(R"(Step "s" signed off with 1 evidence item(s) [files]. Host evidence: )"
                        R"(host-verified 1, manual/unverified 0.)") +
                kDone);
  // Without a source file the message says "from project memory" instead of giving a path and
  // line.
  ctx_.project_checks = {{"make lint", "", 0}};
  EXPECT_EQ(StepRun(ctx_, Args("s", PathsEvidence("diff", {"src/b.c"}))),
            R"(error: project check "make lint" from project memory has no matching successful )"
            R"(bash receipt after the latest matching write in this turn)");
}

}  // namespace
}  // namespace vusk::builtin
