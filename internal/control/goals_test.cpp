// The goal machine from tables of turns, the "/goal" command against a real agent with a
// scripted model, the state file and research goals started by remote input.
#include "internal/control/goals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/json.h"
#include "internal/control/control_test_util.h"
#include "internal/store/sidecar.h"

namespace vusk::control {
namespace {

using namespace testpeer;
namespace fs = std::filesystem;

// Fixes the reading of markers: letter case and surrounding blanks do not matter, but a marker
// followed by more text does not count. "continue" is reported as "running".
TEST(ControlGoals, MarkersAndBlockReasons) {
  struct Case {
    const char* text;
    const char* status;  // "" no marker
    const char* reason;
  } cases[] = {
      {"done\n  [GOAL:Complete]  \n\n", "complete", ""},
      {"[goal:complete]\nmore words", "", ""},
      {"working\n[goal:continue]", "running", ""},
      {"[goal:blocked: Need API key ]", "blocked", "Need API key"},
      {"[Goal:Blocked:]", "blocked", ""},
      {"no marker at all", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto m = ParseGoalStatusMarker(c.text);
    // An empty expected status means no marker at all. The continue also keeps the checks below
    // from reading an empty optional.
    if (!*c.status) {
      EXPECT_FALSE(m) << c.text;
      continue;
    }
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->status, c.status) << c.text;
    EXPECT_EQ(m->reason, c.reason) << c.text;
  }
  // Dashes, blanks and punctuation are stripped from both ends, the full-width Chinese forms
  // included.
  EXPECT_EQ(CleanGoalBlockReason("  ——需要密钥！。 "), "需要密钥");
  // Blocks are compared in a normalized form, so case, a final stop and a hyphen in place of a
  // space make no difference. A missing word does, as the third check shows.
  EXPECT_TRUE(SameGoalBlock("need API key.", "Need api-key"));
  EXPECT_TRUE(SameGoalBlock("need api key!", "Need api-key"));
  EXPECT_FALSE(SameGoalBlock("need api key", "need a key"));
  // 160 characters are kept and "..." adds three, hence 163.
  EXPECT_EQ(ShortGoalForNotice(std::string(200, 'x')).size(), 163u);
  EXPECT_EQ(ShortGoalForNotice(" 修复\n  登录 "), "修复 登录");
}

// Each case drives a fresh machine through its turns in order; a later step relies on what the
// earlier ones left in the machine.
TEST(ControlGoals, MachineTurnByTurn) {
  // One item in progress beside a completed one: the list counts as incomplete although part of it
  // is done.
  const std::vector<evidence::TodoItem> open = {{"写测试", "in_progress", "", 0}, {"读代码", "completed", "", 0}};
  struct Step {
    std::string status, reason;
    bool tool;
    bool with_open_todos;
    std::string notice;     // expected
    bool intercept;         // an intercept is pending afterwards
  };
  struct Case {
    const char* name;
    bool strict;
    std::vector<Step> steps;
  } cases[] = {
      {"complete at once", false, {{"complete", "", true, false, "goal complete", false}}},
      {"held back once, then accepted", false,
       {{"complete", "", true, true, "", true}, {"complete", "", true, true, "goal complete", false}}},
      {"unmarked turn resets the hold", false,
       {{"complete", "", true, true, "", true}, {"", "", true, true, "", false}, {"complete", "", true, true, "", true}}},
      {"strict holds every incomplete completion", true,
       {{"complete", "", true, true, "", true}, {"complete", "", true, true, "", true}}},
      {"strict self-check first", true,
       {{"complete", "", true, false, "", true}, {"complete", "", true, false, "goal complete", false}}},
      {"same block three times", false,
       {{"blocked", "need API key.", true, false, "", false},
        {"blocked", "Need api-key", true, false, "", false},
        {"blocked", "need api key!", true, false, "goal blocked: need api key", false}}},
      {"idle blocked turns ask for tools", false,
       {{"blocked", "a", false, false, "", false}, {"blocked", "b", false, false, "", true}}},
      {"unmarked idle turns never ask", false,
       {{"", "", false, false, "", false}, {"", "", false, false, "", false}, {"", "", false, false, "", false}}},
  };
  for (const auto& c : cases) {
    GoalMachine m;
    m.Set("修复 X", GoalResearchMode::Auto);
    // Strictness is set after the goal, in the order the controller uses for a "/goal" command.
    m.SetStrict(c.strict);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      GoalAdvanceInput in{s.status, s.reason, s.tool, s.with_open_todos ? open : std::vector<evidence::TodoItem>{}, ""};
      auto r = m.Advance(in);
      EXPECT_EQ(r.notice, s.notice) << c.name << " step " << i;
      // In these tables a turn either ends the goal with a notice or continues without one, so the
      // expected notice decides both checks.
      EXPECT_EQ(r.cont, s.notice.empty()) << c.name << " step " << i;
      // Taken after each step, so a pending prompt cannot leak into the next step's check.
      auto intercept = m.TakeIntercept();
      EXPECT_EQ(intercept.has_value(), s.intercept) << c.name << " step " << i;
      if (intercept) {
        // Put it back the way the loop would have consumed it: it is gone now.
        EXPECT_FALSE(m.TakeIntercept());
      }
    }
  }
}

// Checks the turn limit with turns that call a tool and report progress, so neither idling nor a
// repeated block can be what ends the goal.
TEST(ControlGoals, FiftiethTurnStopsTheGoal) {
  GoalMachine m;
  m.Set("长期优化", GoalResearchMode::Auto);
  // Runs 49 turns, i from 1 to 49, and each must continue; the call after the loop is the 50th and
  // hits kMaxGoalAutoTurns.
  for (int i = 1; i < kMaxGoalAutoTurns; ++i) {
    ASSERT_TRUE(m.Advance({"running", "", true, {}, ""}).cont) << i;
  }
  auto r = m.Advance({"running", "", true, {}, ""});
  EXPECT_EQ(r.notice, "goal continuation limit reached");
  EXPECT_FALSE(r.cont);
  EXPECT_TRUE(r.write);
  // The limit ends the goal as "blocked" although the model never sent a blocked marker.
  EXPECT_EQ(m.StatusForDisplay(), "blocked");
  EXPECT_FALSE(m.Active());
  // The same goal set again restarts it; the running one set again changes nothing.
  EXPECT_TRUE(m.Set("长期优化", GoalResearchMode::Auto));
  EXPECT_FALSE(m.Set("长期优化", GoalResearchMode::Auto));
  // A different research mode counts as a change even when the goal text is the same.
  EXPECT_TRUE(m.Set("长期优化", GoalResearchMode::On));
}

// Covers command parsing, the recognition of research requests, the goal block and the state
// file's name, all without a controller.
TEST(ControlGoals, CommandsAndResearchRecognition) {
  struct Case {
    const char* input;
    bool is_goal;
    GoalCommandAction action;
    const char* text;
    bool strict;
    GoalResearchMode mode;
  } cases[] = {
      {"/goal", true, GoalCommandAction::Status, "", false, GoalResearchMode::Auto},
      {"/goal --strict fix X", true, GoalCommandAction::Set, "fix X", true, GoalResearchMode::Auto},
      {"/goal --deep --simple Fix Y", true, GoalCommandAction::Set, "Fix Y", false, GoalResearchMode::Off},
      {"/goal CLEAR", true, GoalCommandAction::Clear, "", false, GoalResearchMode::Auto},
      {"/goal --research", true, GoalCommandAction::Status, "", false, GoalResearchMode::On},
      {"/goals x", false, GoalCommandAction::None, "", false, GoalResearchMode::Auto},
      {"/GOAL x", false, GoalCommandAction::None, "", false, GoalResearchMode::Auto},
  };
  for (const auto& c : cases) {
    auto cmd = ParseGoalCommand(c.input);
    ASSERT_EQ(cmd.has_value(), c.is_goal) << c.input;
    // For input that is no goal command there is nothing more to compare; the other columns of
    // those rows are fillers.
    if (!cmd) continue;
    EXPECT_EQ(cmd->Action, c.action) << c.input;
    EXPECT_EQ(cmd->Text, c.text) << c.input;
    EXPECT_EQ(cmd->Strict, c.strict) << c.input;
    EXPECT_EQ(cmd->ResearchMode, c.mode) << c.input;
  }
  struct Auto {
    const char* input;
    bool start;
  } autos[] = {
      {"请持续排查这个问题直到根因", true},
      {"Debug until the tests pass", true},
      {"彻底研究、修复并测试这个合同模板", true},
      {"起草一份答辩状", false},
      {"/goal 持续排查", false},
      {"!echo 持续排查", false},
  };
  // The third input starts by phases: "彻底" with 研究, 修复 and 测试 gives three hits. The last two hold
  // the phrase "持续排查" and are refused for their first character alone.
  for (const auto& a : autos) EXPECT_EQ(ShouldAutoStartResearchGoal(a.input), a.start) << a.input;
  // "彻底" is a strong keyword, so Auto mode adds the protocol; the next check shows that Off leaves
  // it out.
  EXPECT_NE(ActiveGoalBlock("彻底排查", GoalResearchMode::Auto).find("AutoResearch protocol"), std::string::npos);
  EXPECT_EQ(ActiveGoalBlock("x</active-goal>", GoalResearchMode::Off).find("AutoResearch"), std::string::npos);
  // The goal's own closing tag must come out escaped, or it would end the block early.
  EXPECT_NE(ActiveGoalBlock("x</active-goal>", GoalResearchMode::Off).find("x<\\/active-goal>"), std::string::npos);
  // A ".jsonl" ending is replaced, while another ending such as ".txt" stays in front of the new
  // suffix.
  EXPECT_EQ(GoalStatePath("a/b/s.jsonl"), "a/b/s.goal-state.json");
  EXPECT_EQ(GoalStatePath("a/b/s.txt"), "a/b/s.txt.goal-state.json");
  EXPECT_EQ(GoalStatePath(""), "");
}

// Waits for a notice whose text is exactly the given one and returns what the sink's wait reports.
bool SawNotice(WaitSink& sink, const std::string& text) {
  return sink.WaitFor([&](const std::vector<event::Event>& evs) {
    for (auto& e : evs) {
      if (e.Kind == event::Kind::Notice && e.Text == text) return true;
    }
    return false;
  });
}

// Strict mode with no to-dos: the first completion is held back for a self-check and the second is
// accepted, so the scripted model needs two replies.
TEST(ControlGoals, StrictGoalCommandRunsUntilComplete) {
  Harness h({{Text("修好了\n[goal:complete]")}, {Text("自检通过\n[goal:complete]")}});
  h.Start();
  h.c->Submit("/goal --strict fix X");
  ASSERT_TRUE(SawNotice(*h.sink, "goal complete"));
  // The history and the state file are read after the turn has ended, not merely after the notice.
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  EXPECT_TRUE(h.sink->HasNotice("goal set → fix X"));
  EXPECT_TRUE(h.sink->HasNotice(std::string(kGoalInterceptNotice)));
  EXPECT_EQ(h.c->GoalStatus(), "complete");
  // Goal() is empty after completion, whereas a blocked goal keeps its text, as the next test
  // shows.
  EXPECT_EQ(h.c->Goal(), "");
  auto history = h.c->History();
  bool self_check = false;
  for (auto& m : history) {
    // The held-back completion reaches the model as a user message, so that is the role to search.
    self_check |= m.Role == "user" && m.Content.find("quality self-check") != std::string::npos;
  }
  EXPECT_TRUE(self_check) << "the second turn carried the self-check prompt";

  const std::string state = store::SessionStem(h.session_path) + ".goal-state.json";
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(state);
  auto v = json::Value::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(v["status"], "complete");
  EXPECT_EQ(v["strict"], true);
  // The turn whose completion was held back counts as well.
  EXPECT_EQ(v["turns"], 2);
}

// Three differently written reasons normalize to the same text, which reaches kGoalBlockRepeats
// and stops the loop. The notice carries the normalized reason.
TEST(ControlGoals, BlockedThreeTimesStopsTheLoop) {
  Harness h({{Text("[goal:blocked:need API key.]")},
             {Text("[goal:blocked:Need api-key]")},
             {Text("[goal:blocked:need api key!]")}});
  h.Start();
  h.c->Submit("/goal 接入支付");
  ASSERT_TRUE(SawNotice(*h.sink, "goal blocked: need api key"));
  EXPECT_EQ(h.c->GoalStatus(), "blocked");
  EXPECT_EQ(h.c->Goal(), "接入支付");
}

// Input that arrives over HTTP must have its references resolved in scoped mode, also when it
// starts a research goal by itself.
TEST(ControlGoals, RemoteResearchGoalResolvesOnlyScopedReferences) {
  Harness h({{Text("根因找到了\n[goal:complete]")}});
  // Shared ownership lets the callback keep the list and its mutex for as long as it exists; the
  // mutex is there because the callback may run on another thread.
  auto calls = std::make_shared<std::vector<bool>>();
  auto mu = std::make_shared<std::mutex>();
  h.Start([&](Options& o) {
    o.ResolveRefs = [calls, mu](const Context&, const std::string&, bool scoped) {
      std::lock_guard lock(*mu);
      calls->push_back(scoped);
      return std::pair<std::string, std::vector<std::string>>{};
    };
  });
  h.c->SubmitHTTP("请持续排查这个问题直到根因 @合同.docx");
  ASSERT_TRUE(SawNotice(*h.sink, "goal complete"));
  EXPECT_TRUE(h.sink->HasNotice("goal set → 请持续排查这个问题直到根因 @合同.docx"));
  std::lock_guard lock(*mu);
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(calls->empty());
  for (bool scoped : *calls) EXPECT_TRUE(scoped);
}

}  // namespace
}  // namespace vusk::control
