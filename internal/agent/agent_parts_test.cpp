// The agent's pure parts: options, plan mode, the repeat guard's signatures, output bounds,
// reasoning-language blocks, goal markers, steer texts, prefix shapes and the ask tool.
#include <gtest/gtest.h>

#include <cmath>

#include "internal/agent/agent.h"
#include "internal/agent/agent_test_support.h"
#include "internal/agent/ask_tool.h"
#include "internal/agent/plan_mode.h"
#include "internal/agent/reasoning_language.h"
#include "internal/agent/tool_output.h"
#include "internal/agent/tool_round.h"
#include "internal/artifact/artifact.h"
#include "internal/base/format.h"
#include "internal/sessionfile/transient_blocks.h"

namespace vusk::agent {
namespace {

using namespace testpeer;

// An agent can be built without provider, registry, session or sink as long as only its settings
// are read.
TEST(AgentOptions, DefaultsAndTrimming) {
  // A key of blanks counts as unset and gives the default, and the usage source is trimmed. Of the
  // ratios only CompactRatio is read back: its 0 becomes 0.8.
  auto a = Agent::New(nullptr, nullptr, nullptr,
                      Options{.MaxStepsKey = "   ", .UsageSource = " planner ", .SoftCompactRatio = -1,
                              .CompactRatio = 0, .CompactForceRatio = std::nan(""), .RecentKeep = 0},
                      nullptr);
  EXPECT_EQ(a->MaxStepsKey(), "agent.max_steps");
  EXPECT_EQ(a->UsageSource(), "planner");
  EXPECT_DOUBLE_EQ(a->CompactRatio(), 0.8);
  // A key that is not blank is kept exactly as written, spaces included, unlike the usage source.
  auto b = Agent::New(nullptr, nullptr, nullptr, Options{.MaxStepsKey = " k "}, nullptr);
  EXPECT_EQ(b->MaxStepsKey(), " k ");
  EXPECT_EQ(b->UsageSource(), "executor");
  EXPECT_EQ(b->ReasoningLanguage(), "auto");
}

TEST(SteerQueue, ConsumesOldestFirstAndTellsWhenAllAreIn) {
  auto a = Agent::New(nullptr, nullptr, nullptr, {}, nullptr);
  a->Steer("one");
  a->Steer("two");
  EXPECT_EQ(a->ConsumeSteer(), "one");
  // Stays false while "two" is still waiting; it turns true once the last text has been taken.
  EXPECT_FALSE(a->SteerConsumed());
  EXPECT_EQ(a->ConsumeSteer(), "two");
  EXPECT_TRUE(a->SteerConsumed());
  // An empty queue gives nullopt, not an empty string, so "nothing to steer" differs from an empty
  // steer text.
  EXPECT_EQ(a->ConsumeSteer(), std::nullopt);
}

TEST(SteerText, RecognisesOnlyTheMarker) {
  // Pins the marker's length. SteerText finds steers by this exact text, so messages carrying a
  // different wording would no longer be recognised.
  EXPECT_EQ(kSteerMarker.size(), 160u);
  struct Case {
    std::string content;
    std::optional<std::string> want;
  };
  // The marker must be complete and at the very start. One newline after it is dropped, so
  // "\n\nword" gives "\nword". The marker alone gives an empty text, which is still a steer, and a
  // text wrapped by MidTurnSteerMessage comes back with its own spaces.
  const Case cases[] = {
      {std::string(kSteerMarker) + "\n\nword", "\nword"},
      {std::string(kSteerMarker), ""},
      {MidTurnSteerMessage(" 改一下 "), " 改一下 "},
      {"[Mid-turn steer", std::nullopt},
      {"hello " + std::string(kSteerMarker), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SteerText(c.content), c.want) << c.content;
}

TEST(CallContextValues, AbsentOutsideACall) {
  tool::CallContext ctx;
  EXPECT_FALSE(CallContext(ctx).found);
  EXPECT_FALSE(PlanModeFromContext(ctx));
  EXPECT_EQ(ReasoningLanguageFromContext(ctx), "auto");
  // The preference is normalised on its way through the context, so "中文" comes out as "zh".
  EXPECT_EQ(ReasoningLanguageFromContext(WithReasoningLanguagePreference(ctx, "中文")), "zh");
  // The session id is trimmed.
  EXPECT_EQ(ParentSession(WithParentSession(ctx, "  branch-1 ")), "branch-1");
}

TEST(PlanMode, RefusesWritersAndUnsafeShellCommands) {
  // The set has a different effect per tool: it lets save_note through, cannot unlock edit_file,
  // and for bash switches off the command check, so even the rm row passes.
  std::set<std::string> allowed = {"edit_file", "save_note", "bash"};
  struct Case {
    std::string name;
    bool read_only;
    std::string command;  // bash only
    const std::set<std::string>* allowed;
    std::string want;     // empty: allowed; otherwise a part of the message
  };
  // The first word is compared whole and without case: "LS -LA" passes, "lsof" does not. Operators
  // are looked for even inside quotes, and before arguments, which is why the -EXEC row is refused
  // for its ";". Argument rules depend on the command and sometimes on case or value: git grep
  // refuses -O but takes -o, and go vet refuses -mod=mod but takes -mod=readonly.
  const Case cases[] = {
      {"read_file", true, "", nullptr, ""},
      {"edit_file", false, "", &allowed, "\"edit_file\" is not available in plan mode"},
      {"save_note", false, "", &allowed, ""},
      {"save_note", false, "", nullptr, "\"save_note\" is a writer tool and plan mode is read-only"},
      {"bash", false, "rm -rf /", &allowed, ""},
      {"bash", false, "ls -la", nullptr, ""},
      {"bash", false, "LS -LA", nullptr, ""},
      {"bash", false, "lsof", nullptr, "\"lsof\" is not in the safe command list"},
      {"bash", false, "cat a | grep b", nullptr, "shell operators (\"|\")"},
      {"bash", false, "grep 'a|b' f", nullptr, "shell operators (\"|\")"},
      {"bash", false, "find . -name x -delete", nullptr, "write-capable argument (\"-delete\")"},
      {"bash", false, "find . -fprint0 x", nullptr, "write-capable argument (\"-fprint0\")"},
      {"bash", false, "find . -EXEC rm {} ;", nullptr, "shell operators (\";\")"},
      {"bash", false, "git grep -O less foo", nullptr, "write-capable argument (\"-O\")"},
      {"bash", false, "git grep -o foo", nullptr, ""},
      {"bash", false, "git log --output=x", nullptr, "(\"--output=x\")"},
      {"bash", false, "git diff --EXT-DIFF", nullptr, "(\"--ext-diff\")"},
      {"bash", false, "go vet -mod=mod ./...", nullptr, "(\"-mod=mod\")"},
      {"bash", false, "go vet -mod=readonly", nullptr, ""},
      {"bash", false, "go version -fix", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.command);
    // The command goes through the JSON writer so that its quotes are escaped; rows without one
    // send an empty object.
    std::string args = c.command.empty() ? "{}" : json::Write(json::Value{{"command", c.command}}).value();
    auto [blocked, msg] = PlanModeBlocked(c.name, c.read_only, args, c.allowed);
    if (c.want.empty()) {
      EXPECT_FALSE(blocked) << msg;
    } else {
      EXPECT_TRUE(blocked);
      EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
      // Each refusal starts with the same prefix, whatever its reason.
      EXPECT_EQ(msg.rfind("blocked: ", 0), 0u);
    }
  }
  // Arguments the shell tool could not read either are left to the gate and the tool.
  EXPECT_FALSE(PlanModeBashBlocked("not json").first);
  EXPECT_FALSE(PlanModeBashBlocked(R"({"command":""})").first);
}

TEST(ShellWrites, DetectsRedirectionsAndInPlaceEditors) {
  struct Case {
    const char* command;
    bool writes;
  };
  // Redirecting standard output counts as a write even to /dev/null, while redirecting only stderr
  // there does not. A quoted ">" is plain text here, unlike in the plan mode check. In-place sed
  // and a Python open with mode 'w' count without any redirection.
  const Case cases[] = {
      {"echo hi > a.txt", true},   {"cmd >> log", true},     {"cmd &> f", true},
      {"cmd > /dev/null", true},   {"ls 2>/dev/null", false}, {"echo '>'", false},
      {"sed -i s/a/b/ f", true},   {"python3 -c \"open('x', 'w').write('y')\"", true},
      {"cat a.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsShellFileWriteCommand(c.command), c.writes) << c.command;
  // Runs of spaces shrink to one, so a respaced command is still recognised as the same one.
  EXPECT_EQ(NormalizeShellCommand("echo   hi  >  a.txt"), "echo hi > a.txt");
  // Keys are sorted at each level and spacing is dropped, so two calls that differ only in key
  // order get the same text.
  EXPECT_EQ(CanonicalToolArgs(R"({ "b": 1, "a": {"d":2,"c":3} })"), R"({"a":{"c":3,"d":2},"b":1})");
  // Arguments that do not parse are kept as text, only trimmed.
  EXPECT_EQ(CanonicalToolArgs("  not json "), "not json");
}

TEST(RepeatGuard, CountsOnlyWritingShellCommands) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;  // three calls
    int runs;
  };
  // The third identical write is stopped before the tool runs, hence 2 runs, and the extra spaces
  // in the last command do not get round that. Commands that write no file may repeat freely,
  // hence 3.
  const Case cases[] = {
      {"redirect", {"echo hi > a.txt", "echo hi > a.txt", "echo  hi   >  a.txt"}, 2},
      {"stderr only", {"ls 2>/dev/null", "ls 2>/dev/null", "ls 2>/dev/null"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    auto registry = std::make_shared<tool::Registry>();
    // The tool counts its own runs, so a call refused by the guard leaves the counter unchanged.
    registry->Add(Tool("bash", false, [&](const tool::CallContext&, std::string_view) -> tool::CallResult {
      ++runs;
      return "ok";
    }));
    // A new agent and session per case, so no repeats carry over from the case before.
    auto a = Agent::New(nullptr, registry, std::make_shared<sessionfile::Session>(), {}, nullptr);
    for (const auto& cmd : c.commands) {
      a->ExecuteOne({}, {.ID = "x", .Name = "bash", .Arguments = json::Write(json::Value{{"command", cmd}}).value()});
    }
    EXPECT_EQ(runs, c.runs);
  }
  // A background call is never counted.
  int runs = 0;
  auto registry = std::make_shared<tool::Registry>();
  registry->Add(Tool("bash", false, [&](const tool::CallContext&, std::string_view) -> tool::CallResult {
    ++runs;
    return "ok";
  }));
  auto a = Agent::New(nullptr, registry, std::make_shared<sessionfile::Session>(), {}, nullptr);
  for (int i = 0; i < 3; ++i) {
    // The same command in the foreground would stop after two runs; with run_in_background set,
    // all three run.
    a->ExecuteOne({}, {.ID = "x", .Name = "bash", .Arguments = R"({"command":"echo hi > a","run_in_background":true})"});
  }
  EXPECT_EQ(runs, 3);
}

TEST(ExecuteOne, GuardsAndFailures) {
  auto registry = std::make_shared<tool::Registry>();
  // Returns text and an error together, so the checks below can show how the two are joined.
  registry->Add(Tool("fail", false, [](const tool::CallContext&, std::string_view) -> tool::CallResult {
    return tool::CallResult("partial\n\n", Error::New("bad input\nmore"));
  }));
  registry->Add(Tool("bad_utf8", true, [](const tool::CallContext&, std::string_view) -> tool::CallResult {
    return std::string("ok \xff\xfe end");
  }));
  auto a = Agent::New(nullptr, registry, std::make_shared<sessionfile::Session>(), {}, nullptr);
  // An unknown name is a failure, not a refusal: blocked stays false. The output adds "error: " in
  // front of the message that errMsg holds bare.
  ToolOutcome unknown = a->ExecuteOne({}, {.ID = "1", .Name = "nope", .Arguments = "{}"});
  EXPECT_EQ(unknown.output, "error: unknown tool \"nope\"");
  EXPECT_EQ(unknown.errMsg, "unknown tool \"nope\"");
  EXPECT_FALSE(unknown.blocked);

  // The tool still runs with unreadable arguments. Its error comes first in full, then the partial
  // text without its trailing newlines, then the request to send the arguments again with the
  // tool's schema. errMsg keeps only the error's first line.
  ToolOutcome failed = a->ExecuteOne({}, {.ID = "2", .Name = "fail", .Arguments = "{not json"});
  EXPECT_EQ(failed.errMsg, "bad input");
  EXPECT_EQ(failed.output,
            "error: bad input\nmore\npartial\nThe arguments were not valid JSON. Re-emit them exactly per this schema:\n"
            R"({"type":"object"})");

  ToolOutcome fixed = a->ExecuteOne({}, {.ID = "3", .Name = "bad_utf8", .Arguments = "{}"});
  // Each of the two invalid bytes becomes its own U+FFFD, which is EF BF BD in UTF-8; the text
  // around them is untouched.
  EXPECT_EQ(fixed.output, "ok \xEF\xBF\xBD\xEF\xBF\xBD end");

  // Switched on last, because it would also block the earlier call to "fail", which is not
  // read-only.
  a->SetPlanMode(true);
  ToolOutcome planned = a->ExecuteOne({}, {.ID = "4", .Name = "fail", .Arguments = "{}"});
  EXPECT_TRUE(planned.blocked);
  EXPECT_EQ(planned.errMsg, "blocked: plan mode is read-only");
}

// A writer that previews its change and reports the files it produces.
class ReportingWriter : public tool::Tool, public tool::Previewer, public tool::ArtifactReporter {
 public:
  ReportingWriter(std::string old_text, std::vector<std::string> artifacts)
      : old_text_(std::move(old_text)), artifacts_(std::move(artifacts)) {}
  std::string Description() const override { return "writer"; }
  tool::CallResult Execute(const tool::CallContext&, std::string_view) const override { return "written"; }
  std::string Name() const override { return "write_brief"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return "{}"; }
  // The new text is fixed, so an old_text of "new" makes a preview that changes nothing.
  Result<diff::Change> Preview(std::string_view) const override {
    return diff::Change{.Path = "brief.md", .OldText = old_text_, .NewText = "new"};
  }
  // Paths are handed back exactly as given; any trimming or removal of duplicates must happen in
  // the agent.
  Result<std::vector<std::string>> ArtifactPaths(std::string_view) const override { return artifacts_; }

 private:
  std::string old_text_;
  std::vector<std::string> artifacts_;
};

TEST(ExecuteOne, RecordsChangedFilesAndReportedArtifactsAsDeliverables) {
  struct Case {
    const char* name;
    std::string old_text;
    std::vector<std::string> artifacts;
    std::vector<std::string> want;
  };
  // The previewed path comes first, then the reported ones, trimmed and without repeats: brief.md
  // is both previewed and reported but listed once. A preview whose old and new texts are equal
  // adds no deliverable by itself.
  const Case cases[] = {
      {"changed preview and artifacts", "old", {" out.docx ", "brief.md"}, {"brief.md", "out.docx"}},
      {"unchanged preview", "new", {}, {}},
      {"artifacts only", "new", {"a.pdf"}, {"a.pdf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = std::make_shared<tool::Registry>();
    registry->Add(std::make_shared<ReportingWriter>(c.old_text, c.artifacts));
    std::vector<std::string> pre_edits;
    auto a = Agent::New(nullptr, registry, std::make_shared<sessionfile::Session>(), {}, nullptr);
    // Returning Ok lets the edit go on; an error here would refuse it.
    a->SetPreEditHook([&](const diff::Change& change) -> Status {
      pre_edits.push_back(change.Path);
      return Ok();
    });
    auto collector = std::make_shared<artifact::Collector>();
    // The collector travels in the call context, and each entry it receives carries the id of the
    // call that produced it.
    a->ExecuteOne(artifact::WithCollector({}, collector), {.ID = "c1", .Name = "write_brief", .Arguments = "{}"});
    std::vector<std::string> got;
    for (const auto& d : collector->List()) {
      got.push_back(d.Path);
      EXPECT_EQ(d.CallID, "c1");
    }
    EXPECT_EQ(got, c.want);
    // The hook sees the previewed path once in each case, even where the preview changes nothing.
    EXPECT_EQ(pre_edits, std::vector<std::string>{"brief.md"});
  }
}

// An edit whose checkpoint could not be saved is not applied: it could not be rewound.
TEST(ExecuteOne, AnEditWhoseCheckpointFailsIsRefused) {
  auto registry = std::make_shared<tool::Registry>();
  registry->Add(std::make_shared<ReportingWriter>("old", std::vector<std::string>{}));
  auto a = Agent::New(nullptr, registry, std::make_shared<sessionfile::Session>(), {}, nullptr);
  // The hook runs before the writer, so its error can still stop the edit. Its text is quoted in
  // full in the output, which gives the reason.
  a->SetPreEditHook([](const diff::Change&) -> Status {
    return Error::New("checkpoint: save turn 0: permission denied");
  });
  ToolOutcome o = a->ExecuteOne({}, {.ID = "c1", .Name = "write_brief", .Arguments = "{}"});
  EXPECT_TRUE(o.blocked);
  EXPECT_EQ(o.output,
            "blocked: the edit was not applied because its checkpoint could not be saved: checkpoint: "
            "save turn 0: permission denied");
  // "written" is what the writer's Execute returns, so finding it would mean that the tool had
  // run.
  EXPECT_EQ(o.output.find("written"), std::string::npos);
}

// Refuses each call with the same reason, whatever the tool, its arguments or its flags.
class DenyGate : public Gate {
 public:
  GateDecision Check(const Context&, std::string_view, std::string_view, bool, bool) override {
    return GateDecision{false, "not today", std::nullopt};
  }
};

TEST(ExecuteOne, GateDenialNamesTheReason) {
  auto registry = std::make_shared<tool::Registry>();
  registry->Add(Tool("w", false, [](const tool::CallContext&, std::string_view) -> tool::CallResult { return "ran"; }));
  auto a = Agent::New(nullptr, registry, std::make_shared<sessionfile::Session>(), Options{.Gate = std::make_shared<DenyGate>()}, nullptr);
  ToolOutcome o = a->ExecuteOne({}, {.ID = "1", .Name = "w", .Arguments = "{}"});
  // The gate's own reason goes into the output, while errMsg holds a fixed summary.
  EXPECT_EQ(o.output, "blocked: not today");
  EXPECT_EQ(o.errMsg, "blocked by permission policy");
  EXPECT_TRUE(o.blocked);
}

TEST(ToolOutput, BoundsKeepWholeCharacters) {
  // The bound is inclusive: 32,768 bytes pass unchanged, and a single byte more triggers the cut
  // and its notice.
  std::string exact(kMaxToolOutputBytes, 'a');
  EXPECT_EQ(TruncateToolOutputWithRecovery(exact, "h").body, exact);
  std::string over(kMaxToolOutputBytes + 1, 'a');
  auto cut = TruncateToolOutputWithRecovery(over, "h");
  EXPECT_EQ(cut.notice, "tool output truncated: 1 of 32769 bytes elided");
  // "中" (3 bytes) straddling byte 16384 stays whole in the head.
  std::string mixed(16383, 'a');
  // The character fills bytes 16384 to 16386, so a plain cut at 16384 would keep only its first
  // byte. The head grows to 16386 bytes instead.
  mixed += "中";
  // Brings the text to 36,386 bytes, over the bound, so that a cut takes place at all.
  mixed += std::string(20000, 'b');
  auto snapped = TruncateToolOutputWithRecovery(mixed, "h");
  EXPECT_EQ(snapped.body.substr(0, 16386), std::string(16383, 'a') + "中");
  EXPECT_TRUE(IsValidUtf8(snapped.body));
  // Without a spill folder the output is only shortened, and the failure is reported.
  auto unsaved = TruncateToolOutputForCall({}, "bash", "c1", over);
  EXPECT_EQ(unsaved.spillErr, "tool output spill directory is unavailable");
  EXPECT_NE(unsaved.body.find("rerun with narrower args to see the middle"), std::string::npos);
  // Paths are trimmed, blank ones dropped, and repeats removed across both lists, keeping the
  // order of first appearance.
  EXPECT_EQ(MergeArtifactPaths({" a ", "b", ""}, {"a", "c", "  "}), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ToolRound, PartitionsByReadOnlyFlag) {
  tool::Registry r;
  auto noop = [](const tool::CallContext&, std::string_view) -> tool::CallResult { return ""; };
  r.Add(Tool("read", true, noop));
  r.Add(Tool("write", false, noop));
  // Flagged read-only like "read", yet it must still get a batch of its own that is not parallel.
  r.Add(Tool("todo_write", true, noop));
  auto calls = std::vector<provider::ToolCall>{{.Name = "read"}, {.Name = "read"}, {.Name = "write"}, {.Name = "read"},
                                               {.Name = "todo_write"}, {.Name = "unknown"}};
  // Adjacent read-only calls share a batch, and any other call closes it. The six calls give the
  // ranges 0-2, 2-3, 3-4, 4-5 and 5-6, with the end excluded. A name missing from the registry is
  // treated like a writer.
  auto batches = PartitionToolCalls(r, calls);
  ASSERT_EQ(batches.size(), 5u);
  EXPECT_TRUE(batches[0].parallel);
  EXPECT_EQ(batches[0].end, 2u);
  EXPECT_FALSE(batches[1].parallel);
  EXPECT_TRUE(batches[2].parallel);
  EXPECT_EQ(batches[2].end - batches[2].start, 1u);
  EXPECT_FALSE(batches[3].parallel);
  EXPECT_FALSE(batches[4].parallel);
}

TEST(ReasoningLanguage, NormalisesAndPrefixesOnce) {
  struct Case {
    const char* setting;
    const char* want;
  };
  // Names are trimmed and matched without case against a fixed set. Anything else falls back to
  // "auto", including "zh-CN", because no language tag is shortened to its first part.
  for (Case c : {Case{" CN ", "zh"}, Case{"Chinese", "zh"}, Case{"中文", "zh"}, Case{"English", "en"},
                 Case{"fr", "auto"}, Case{"", "auto"}, Case{"zh-CN", "auto"}}) {
    EXPECT_EQ(NormalizeReasoningLanguage(c.setting), c.want) << c.setting;
  }
  // "auto" adds no block at all.
  EXPECT_EQ(WithReasoningLanguage("hi", "auto"), "hi");
  std::string zh = WithReasoningLanguage("hi", "zh");
  EXPECT_EQ(zh, std::string(ReasoningLanguageBlock("zh")) + "\n\nhi");
  // Applying it twice changes nothing, so a message that passes through again does not collect a
  // second block.
  EXPECT_EQ(WithReasoningLanguage(zh, "zh"), zh);
  // A closed memory block in front is skipped when looking for an existing language block. The zh
  // block found behind it stays, even though "en" is now asked for.
  std::string after_memory = "\n <memory-update>\nx\n</memory-update>\n" + zh;
  EXPECT_EQ(WithReasoningLanguage(after_memory, "en"), after_memory);
  // Without its closing tag the memory text is ordinary content, so the language block goes in
  // front of it.
  EXPECT_EQ(WithReasoningLanguage("<memory-update>\nx", "en"),
            std::string(ReasoningLanguageBlock("en")) + "\n\n<memory-update>\nx");
}

TEST(StripFunctions, RemoveTransientBlocksAndGoalMarkers) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Blocks are removed one after another, but only from the start of the message; the same tags
  // later in the text stay. The last row shows that the closing tag need not match the opening
  // one.
  const Case user_cases[] = {
      {"<background-jobs>\njob\n</background-jobs>\n<reasoning-language>\nx\n</reasoning-language>\n\nhello", "hello"},
      {"text <memory-update>x</memory-update>", "text <memory-update>x</memory-update>"},
      {"  <memory-update>a</background-jobs>  \n\n  问", "问"},
  };
  for (const auto& c : user_cases) EXPECT_EQ(sessionfile::StripTransientUserBlocks(c.in), c.want) << c.in;
  // A marker takes its whole line with it, and the next line keeps its indentation. A blocked
  // marker with a reason becomes a visible warning line; with an empty reason it just disappears.
  // Upper case is accepted.
  const Case goal_cases[] = {
      {"Done.\n[goal:complete]", "Done."},
      {"Work\n[goal:blocked:need the contract]", "Work\n⚠️ Blocked: need the contract"},
      {"Work\n[goal:blocked:]", "Work"},
      {"a\n   [goal:continue]\n  indented", "a\n  indented"},
      {"[GOAL:COMPLETE]\nvisible", "visible"},
  };
  for (const auto& c : goal_cases) EXPECT_EQ(StripGoalMarkers(c.in), c.want) << c.in;
  auto marker = ParseGoalMarker("[Goal:Blocked:Wait]");
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->kind, GoalMarker::kBlocked);
  // Case is ignored for the keywords only; the reason keeps its capital letter.
  EXPECT_EQ(marker->reason, "Wait");
}

TEST(PrefixShape, ReasonsInOrder) {
  std::vector<provider::ToolSchema> tools = {{"b", "B", R"({"type": "object"})"}, {"a", "A", "{}"}};
  std::vector<provider::ToolSchema> reordered = {tools[1], tools[0]};
  auto first = CaptureShape("sys", tools, 0);
  // The order in which tools are listed must not affect the hash, or a mere reordering would be
  // reported as a prefix change.
  EXPECT_EQ(first.ToolsHash, CaptureShape("sys", reordered, 0).ToolsHash);
  EXPECT_EQ(first.SystemHash.size(), 16u);
  EXPECT_FALSE(CompareShape(first, first, std::nullopt).PrefixChanged);
  auto changed_tools = tools;
  // A new description is enough to change the tools hash, even with name and schema the same.
  changed_tools[0].Description = "B2";
  // All three inputs differ from the first shape: prompt, tools and the last argument, 0 against
  // 1, which is reported as "log_rewrite". The reasons come in a fixed order, and the cache hits
  // are taken over from the usage.
  auto d = CompareShape(first, CaptureShape("sys2", changed_tools, 1), provider::Usage{.CacheHitTokens = 5});
  EXPECT_TRUE(d.PrefixChanged);
  EXPECT_EQ(d.PrefixChangeReasons, (std::vector<std::string>{"system", "tools", "log_rewrite"}));
  EXPECT_EQ(d.CacheHitTokens, 5);
}

TEST(PrefixShape, HashesAreThoseOfTheWrittenValues) {
  // Texts the writer escapes: quotes, a backslash, control characters, non-ASCII, a lone byte.
  const std::string prompt = "说明 \"引号\" \\ 换行\n制表\t\x01 end\xff";
  std::vector<provider::ToolSchema> tools = {{"t", "描述 \"x\"", R"({"type":"object"})"}};
  const PrefixShape shape = CaptureShape(prompt, tools, 0);
  // The tools are first written as JSON text, and that text is then hashed as a JSON string, so
  // its quotes are escaped once more. Hashing the bare text would give another value.
  const std::string tools_json = CanonicalToolsJSON(tools);
  // The prefix hash covers one object with both texts under these two keys, not the two shorter
  // hashes joined together.
  json::Value prefix = json::Value::object();
  prefix["system"] = prompt;
  prefix["tools"] = tools_json;
  EXPECT_EQ(shape.SystemHash, ShortHash(json::Value(prompt)));
  EXPECT_EQ(shape.ToolsHash, ShortHash(json::Value(tools_json)));
  EXPECT_EQ(shape.PrefixHash, ShortHash(prefix));
}

// Keeps the questions of the latest call and returns whatever answers the test has set, without
// checking that they fit.
class FakeAsker : public Asker {
 public:
  Result<std::vector<event::AskAnswer>> Ask(const Context&, const std::vector<event::AskQuestion>& q) override {
    seen = q;
    return answers;
  }
  std::vector<event::AskQuestion> seen;
  std::vector<event::AskAnswer> answers;
};

TEST(AskTool, ValidatesAsksAndFormats) {
  AskTool ask;
  // Three questions. The second has no header, so the answer text names it by its question,
  // trimmed to "Appeal?".
  const char* two = R"({"questions":[{"header":"Court","question":"Which court?","options":[{"label":"A"},{"label":"B"}]},
                                     {"question":" Appeal? ","options":[{"label":"yes"},{"label":"no"}],"multiSelect":true},
                                     {"header":"Fee","question":"Fee?","options":[{"label":"x"},{"label":"y"}]}]})";
  struct Case {
    std::string args;
    std::string want_err;
  };
  // Questions and options are numbered from 1. Labels are trimmed before they are compared, so " A
  // " repeats "A", and a question of blanks counts as missing. An empty want_err stands for a
  // parse failure, where only the start of the message is checked.
  const Case errors[] = {
      {R"({"questions":[{"question":"q","options":[{"label":"A"},{"label":" A "}]}]})",
       "question 1 option 2: duplicate label \"A\" also used by option 1"},
      {R"({"questions":[{"question":"q","options":[{"label":"A"}]}]})",
       "question 1: a question and at least two options are required"},
      {R"({"questions":[{"question":"   ","options":[{"label":"A"},{"label":"B"}]}]})",
       "question 1: a question and at least two options are required"},
      {R"({"questions":[]})", "at least one question is required"},
      {"nope", ""},
  };
  for (const auto& c : errors) {
    auto r = ask.Execute({}, c.args);
    ASSERT_FALSE(r.ok()) << c.args;
    if (!c.want_err.empty()) {
      EXPECT_EQ(r.Err->Text(), c.want_err);
    } else {
      EXPECT_EQ(r.Err->Text().rfind("invalid args: ", 0), 0u);
    }
  }
  // Without an asker: the fallback text, no error.
  auto fallback = ask.Execute({}, two);
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback.Text.rfind("No interactive user answered.", 0), 0u);

  auto asker = std::make_shared<FakeAsker>();
  // Answers are matched by id, which is "q" plus the question's position. There is none for q3, so
  // it is reported as left unanswered and the call still succeeds.
  asker->answers = {{"q1", {"B"}}, {"q2", {"yes", "no"}}};
  tool::CallContext call;
  call.has_call = true;
  call.asker = asker;
  auto answered = ask.Execute(call, two);
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(answered.Text,
            "The user answered:\n- Court: B\n- Appeal?: yes, no\n- Fee: (left unanswered — don't assume a choice)");
  ASSERT_EQ(asker->seen.size(), 3u);
  EXPECT_EQ(asker->seen[1].ID, "q2");
  EXPECT_TRUE(asker->seen[1].Multi);
  // When no question has a choice, the result is a single dismissal text and not a list of
  // unanswered questions.
  asker->answers = {{"q1", {}}};
  EXPECT_EQ(ask.Execute(call, two).Text.rfind("The user dismissed the question without choosing", 0), 0u);
  auto schema = json::Parse(ask.Schema());
  ASSERT_TRUE(schema.ok());
  // The schema tells the model to send at most four questions; the calls above send three or
  // fewer.
  EXPECT_EQ((*schema)["properties"]["questions"]["maxItems"], 4);
}

}  // namespace
}  // namespace vusk::agent
