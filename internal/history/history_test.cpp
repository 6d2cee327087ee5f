/*
 * Checks saved-session search end to end against real session files in temporary folders. SetUp
 * builds one corpus of project, global and archive folders, and tests reach it either through a
 * Searcher directly or through the tool that wraps the same Searcher; some add files or folders of
 * their own. Tool output and many error texts are compared in full, so a change of wording or
 * spacing fails here. The tests at the end do without the fixture: one pins the JSON form of a
 * hit, the other rewrites a file under a searcher that stays alive.
 */
#include "internal/history/history.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/sessionfile/listing.h"
#include "internal/sessionfile/session.h"
#include "tests/support/temp_dir.h"

namespace vusk::history {
namespace {

namespace fs = std::filesystem;
using provider::Message;

Message User(std::string text) { return Message{.Role = "user", .Content = std::move(text)}; }
Message Assistant(std::string text, std::vector<provider::ToolCall> calls = {}) {
  return Message{.Role = "assistant", .Content = std::move(text), .ToolCalls = std::move(calls)};
}
// The call id is the same one that the assistant messages in these tests use, so results are told
// apart by name, text and position.
Message ToolResult(std::string name, std::string text) {
  return Message{.Role = "tool", .Content = std::move(text), .ToolCallID = "c1", .Name = std::move(name)};
}

// The time is set after the save, since saving stamps the file with the present; a larger
// age_seconds makes an older session. A failed ASSERT returns from this helper alone, and the
// calling test carries on.
void Save(const fs::path& path, std::vector<Message> messages, int age_seconds) {
  fs::create_directories(path.parent_path());
  sessionfile::Session s(std::move(messages));
  ASSERT_TRUE(s.Save(path.string()).ok());
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

// Folds success and failure into one string, so that a table of cases can compare both with the
// same check. A blank operation, for instance, comes back as "ERR operation is required".
std::string Call(const tool::ToolPtr& t, const std::string& args) {
  tool::CallResult r = t->Execute(tool::CallContext{}, args);
  return r.ok() ? r.Text : "ERR " + r.Err->Text();
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = tmp_ / "project";
    global_ = tmp_ / "global";
    archive_ = tmp_ / "archive";
    // Tests name these messages by position: 0 system, 1 user, 2 assistant with a tool call, 3 the
    // failing bash result, 4 the ordinary read_file result. Every one contains "zebra", in message
    // 1 only inside the goal block, so a search for that word shows which parts are indexed.
    Save(project_ / "a.jsonl",
         {Message{.Role = "system", .Content = "zebra system prompt"},
          User("<active-goal>ship zebra</active-goal>\n[Plan mode: read only] fix the parser"),
          Assistant("The zebra parser fails on tabs.",
                    {provider::ToolCall{.ID = "c1", .Name = "bash", .Arguments = R"({"command":"make zebra"})"}}),
          ToolResult("bash", "Error: zebra build failed"), ToolResult("read_file", "plain zebra output")},
         10);
    std::vector<Message> ten;
    // Even positions are user turns and odd ones replies, giving indices 0 to 9 and no "zebra"
    // that could disturb the search tests.
    for (int i = 0; i < 10; ++i) ten.push_back(i % 2 == 0 ? User("turn " + std::to_string(i)) : Assistant("reply"));
    Save(project_ / "ten.jsonl", ten, 20);
    Save(global_ / "g.jsonl", {User("zebra crossing in the global folder")}, 30);
    Save(archive_ / "old.jsonl", {User("archived zebra notes")}, 40);
    // The project folder is passed with blanks around it, so hits from that folder also show that
    // the setting is trimmed.
    searcher_ = NewSearcher({" " + project_.string() + " ", global_.string(), archive_.string()});
    tool_ = NewTool(searcher_);
  }

  // Declared first and so destroyed last: the searcher and the tool are released before the folder
  // they read goes away.
  vusk::testing::TempDir tmp_;
  fs::path project_, global_, archive_;
  std::shared_ptr<const Searcher> searcher_;
  tool::ToolPtr tool_;
};

TEST_F(HistoryTest, SearchFindsKindsAcrossScopes) {
  // Without a scope only the project folder is searched; the global and archive sessions also hold
  // the word and must not appear.
  auto hits = searcher_->Search(Context::Background(), {.Query = "zebra"});
  ASSERT_TRUE(hits.ok()) << hits.error().Text();
  std::set<std::string> kinds;
  for (const Hit& h : *hits) {
    EXPECT_EQ(h.Source, "project");
    EXPECT_EQ(h.SessionID, "a");
    EXPECT_GT(h.Score, 0);
    // Text hits have no tool name, which leaves a bare slash at the end, as in "assistant_text/".
    kinds.insert(h.Kind + "/" + h.ToolName);
  }
  // The system prompt, the injected goal block and the normal tool output stay out; the error
  // result is found.
  EXPECT_EQ(kinds, (std::set<std::string>{"assistant_text/", "tool_input/bash", "tool_error/bash"}));

  // The wider scope yields five matches, three from a.jsonl and one from each of the other
  // folders, so the result limit cannot hide a source.
  auto global = searcher_->Search(Context::Background(), {.Query = "zebra", .Scope = "global", .Limit = 50});
  ASSERT_TRUE(global.ok());
  std::set<std::string> sources;
  for (const Hit& h : *global) sources.insert(h.Source);
  EXPECT_EQ(sources, (std::set<std::string>{"project", "global", "archive"}));

  // Ordinary tool output is found only when its kind is asked for. The blanks around the tool name
  // are ignored, and the snippet shows that the tool's name is indexed ahead of its output.
  auto output = searcher_->Search(Context::Background(),
                                  {.Query = "plain output", .Kinds = {"tool_output"}, .ToolName = " read_file "});
  ASSERT_TRUE(output.ok());
  ASSERT_EQ(output->size(), 1u);
  EXPECT_EQ((*output)[0].MessageIndex, 4);
  EXPECT_EQ((*output)[0].Snippet, "read_file plain zebra output");
}

TEST_F(HistoryTest, ComposePrefixesAreNotSearched) {
  // One call has to remove several blocks in a row, together with the white space between and
  // after them.
  EXPECT_EQ(detail::StripComposePrefixes(
                " <memory-update>m</memory-update>\n<active-goal>g</active-goal> \n[Plan mode x] fix the parser "),
            "fix the parser");
  // "ship" occurs only inside the goal block, so an empty result shows that the block was removed
  // before indexing.
  auto hits = searcher_->Search(Context::Background(), {.Query = "ship", .Kinds = {"user_text"}});
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->empty());
  auto fix = searcher_->Search(Context::Background(), {.Query = "fix", .Kinds = {"user_text"}});
  ASSERT_TRUE(fix.ok());
  ASSERT_EQ(fix->size(), 1u);
  // The snippet is cut from the stripped text as well, not from the message as saved.
  EXPECT_EQ((*fix)[0].Snippet, "fix the parser");
}

TEST_F(HistoryTest, SearchRefusals) {
  struct Case {
    SearchRequest req;
    std::string want;
  };
  // The first query is blank, while the second has characters but yields no token, hence two
  // different errors. Scope and kind are compared exactly: neither upper case nor a trailing blank
  // is forgiven, unlike the blanks around a tool name.
  const Case cases[] = {
      {{.Query = "  "}, "query is required"},
      {{.Query = "!?"}, "query must contain at least one letter or number"},
      {{.Query = "zebra", .Scope = "GLOBAL"}, R"(scope must be "project" or "global")"},
      {{.Query = "zebra", .Kinds = {"user_text "}}, R"(unknown kind "user_text ")"},
  };
  for (const Case& c : cases) {
    auto r = searcher_->Search(Context::Background(), c.req);
    // Stops the test here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST_F(HistoryTest, LimitsAndOrder) {
  vusk::testing::TempDir dir;
  // 30 equal documents: equal scores, ordered by path then index.
  for (int f = 0; f < 3; ++f) {
    std::vector<Message> ms;
    for (int i = 0; i < 10; ++i) ms.push_back(User("same words here"));
    Save(dir.path() / ("s" + std::to_string(f) + ".jsonl"), ms, f);
  }
  auto s = NewSearcher({dir.path().string(), "", ""});
  // A limit of 0 stands for the default of 8, not for an empty result.
  auto def = s->Search(Context::Background(), {.Query = "same", .Limit = 0});
  ASSERT_TRUE(def.ok());
  ASSERT_EQ(def->size(), 8u);
  EXPECT_EQ((*def)[0].SessionID, "s0");
  // All eight come from s0, which holds ten equal messages, so their indices run from 0 to 7
  // without a gap.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ((*def)[i].MessageIndex, static_cast<int64_t>(i));
  // A limit above the maximum is lowered to 20 and not refused. Ten hits come from s0 and ten from
  // s1, so the last one belongs to s1 and s2 is not reached.
  auto max = s->Search(Context::Background(), {.Query = "same", .Limit = 50});
  ASSERT_TRUE(max.ok());
  ASSERT_EQ(max->size(), 20u);
  EXPECT_EQ((*max)[19].SessionID, "s1");
}

TEST_F(HistoryTest, AroundWindows) {
  const std::string ten = (project_ / "ten.jsonl").string();
  // Asks for 5 messages before index 1 and 0 after. The start is cut to 0, and the 0 after becomes
  // the default of 3, so the window is 0 to 4: five messages.
  auto r = searcher_->Around(Context::Background(), {ten, 1, 5, 0});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ(r->front().Index, 0);
  EXPECT_EQ(r->back().Index, 4);
  EXPECT_EQ(r->front().Text, "[0 user]\nturn 0");
  // Both sides reach past the session, and the window shrinks to the messages that exist, 0 to 9.
  auto wide = searcher_->Around(Context::Background(), {ten, 5, 20, 20});
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->size(), 10u);

  // One message on each side of index 2 gives 1 to 3. Message 1 appears without its goal block and
  // plan note, and the tool call is printed under the assistant's own text.
  const std::string text = Call(tool_, R"({"operation":"around","session_path":")" + (project_ / "a.jsonl").string() +
                                          R"(","message_index":2,"before":1,"after":1})");
  EXPECT_EQ(text, "History around " + (project_ / "a.jsonl").string() +
                      " message_index=2:\n\n[1 user]\nfix the parser\n\n[2 assistant]\nThe zebra parser fails on "
                      "tabs.\n[tool call: bash]\n{\"command\":\"make zebra\"}\n\n[3 tool bash result]\nError: zebra "
                      "build failed");
}

TEST_F(HistoryTest, AroundRefusals) {
  const std::string ten = (project_ / "ten.jsonl").string();
  vusk::testing::TempDir elsewhere;
  // A valid session that could be read, so only its location can be the reason for refusing it.
  Save(elsewhere.path() / "x.jsonl", {User("x")}, 0);
  Save(project_ / "gone.jsonl", {User("zebra gone")}, 0);
  ASSERT_TRUE(sessionfile::MarkCleanupPending((project_ / "gone.jsonl").string(), "delete").ok());
  struct Case {
    AroundRequest req;
    std::string want;
  };
  // Each request lists path, index, before and after. The path with two ".." steps starts inside a
  // root but resolves to x.jsonl beside the roots, so comparing prefixes of the raw text would let
  // it through. Index 10 is the first one past a session of ten messages.
  const Case cases[] = {
      {{" ", 0, 0, 0}, "session_path is required"},
      {{ten, -1, 0, 0}, "message_index must be non-negative"},
      {{(elsewhere.path() / "x.jsonl").string(), 0, 0, 0}, "session_path is outside the configured history roots"},
      {{(project_ / ".." / "global" / ".." / "x.jsonl").string(), 0, 0, 0},
       "session_path is outside the configured history roots"},
      {{(project_ / "gone.jsonl").string(), 0, 0, 0}, "session_path is pending cleanup"},
      {{ten, 10, 0, 0}, "message_index 10 is outside session length 10"},
  };
  for (const Case& c : cases) {
    auto r = searcher_->Around(Context::Background(), c.req);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // The word occurs only in the session marked for cleanup, so search has to hide it just as
  // Around refuses it.
  auto hits = searcher_->Search(Context::Background(), {.Query = "gone"});
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->empty());
}

TEST_F(HistoryTest, FifosAndLinksInASessionFolderAreRefusedAtOnce) {
  vusk::testing::TempDir elsewhere;
  Save(elsewhere.path() / "x.jsonl", {User("zebra outside")}, 0);
  // The .jsonl ending makes the FIFO look like a session to anything that picks files by name.
  ASSERT_EQ(::mkfifo((project_ / "p.jsonl").c_str(), 0600), 0);
  fs::create_symlink(elsewhere.path() / "x.jsonl", project_ / "link.jsonl");
  // A blocking open of the FIFO would hang the search forever.
  auto hits = searcher_->Search(Context::Background(), {.Query = "zebra"});
  // The search as a whole still succeeds: an entry that cannot be used is passed over and does not
  // turn into an error.
  ASSERT_TRUE(hits.ok()) << hits.error().Text();
  for (const Hit& h : *hits) EXPECT_EQ(h.SessionPath.find("link.jsonl"), std::string::npos);
  // Naming the FIFO directly does give an error, since here there is no other session to fall back
  // on.
  auto fifo = searcher_->Around(Context::Background(), {(project_ / "p.jsonl").string(), 0, 0, 0});
  ASSERT_FALSE(fifo.ok());
  EXPECT_NE(fifo.error().Text().find("is a FIFO, not a regular file"), std::string::npos)
      << fifo.error().Text();
  // The link lies inside the project folder but its target does not, and it is the target that
  // decides.
  auto link = searcher_->Around(Context::Background(), {(project_ / "link.jsonl").string(), 0, 0, 0});
  ASSERT_FALSE(link.ok());
  EXPECT_NE(link.error().Text().find("outside"), std::string::npos) << link.error().Text();
  // The path that was checked is the one loaded.
  auto winding = searcher_->Around(
      Context::Background(),
      {(project_ / ".." / "global" / ".." / "project" / "x" / ".." / "ten.jsonl").string(), 0, 0, 0});
  // There is no folder project/x, so opening the path as written would fail at that step. Success
  // means that the ".." parts were resolved first and the resulting path was opened.
  EXPECT_TRUE(winding.ok()) << winding.error().Text();
}

TEST_F(HistoryTest, SubagentSessionsFollowTheirParent) {
  Save(project_ / "subagents" / "sa_1.jsonl", {User("walrus from subagent")}, 0);
  // The parent's name carries blanks and has to be trimmed before it can match parent.jsonl. The
  // stream is a temporary, closed at the end of this statement, so the file is complete before the
  // search runs.
  std::ofstream(project_ / "subagents" / "sa_1.meta.json") << R"({"parentSession":" parent "})";
  Save(project_ / "parent.jsonl", {User("p")}, 0);
  auto found = searcher_->Search(Context::Background(), {.Query = "walrus"});
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  // The nested folder is not a source of its own; its sessions count as part of the project.
  EXPECT_EQ((*found)[0].Source, "project");
  // Only the parent is marked, yet the subagent's session must vanish from search and be refused
  // by Around.
  ASSERT_TRUE(sessionfile::MarkCleanupPending((project_ / "parent.jsonl").string(), "delete").ok());
  found = searcher_->Search(Context::Background(), {.Query = "walrus"});
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
  auto around = searcher_->Around(Context::Background(), {(project_ / "subagents" / "sa_1.jsonl").string(), 0, 0, 0});
  ASSERT_FALSE(around.ok());
  EXPECT_EQ(around.error().Text(), "session_path is pending cleanup");
}

TEST_F(HistoryTest, ToolTexts) {
  // Searches directly first to learn the score, which the expected text below needs; this way the
  // test does not depend on an exact BM25 value. The term "b" matches nothing, and the hit on
  // "failed" alone is enough.
  auto hits = searcher_->Search(Context::Background(), {.Query = "failed <b>", .Kinds = {"tool_error"}});
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  const std::string found = Call(tool_, R"({"operation":"search","query":"failed <b>","kind":["tool_error"]})");
  // The angle brackets of the query come back as JSON escapes, and the score is printed with three
  // decimals.
  EXPECT_EQ(found, "History search results for \"failed \\u003cb\\u003e\":\n\n1. score=" +
                       fmt::format("{:.3f}", (*hits)[0].Score) +
                       " source=project session_id=a message_index=3 kind=tool_error role=tool tool=bash\n   "
                       "session_path: " + (project_ / "a.jsonl").string() +
                       "\n   snippet: bash Error: zebra build failed\n\nUse operation=\"around\" with a session_path "
                       "and message_index to read nearby messages.");
  EXPECT_EQ(Call(tool_, R"({"operation":"search","query":"nothingmatches"})"),
            "No saved session history matched \"nothingmatches\".\n\n0 results does not prove the event never "
            "happened. Try:\n1. Retry with fewer, rarer terms such as a function name, command, error phrase, ticket "
            "id, or decision keyword.\n2. Widen scope from project to global when cross-project or compacted-history "
            "context may matter.\n3. If you need tool output, include kind=[\"tool_output\"] or filter by tool_name "
            "for tool input/error/output searches.");
  struct Case {
    const char* args;
    const char* want;
  };
  // A missing message_index is reported before the path is looked at, so "x" causes no complaint.
  // The number given as a string is refused while decoding, which adds the "invalid arguments"
  // prefix; the empty query passes decoding and is refused by the searcher.
  const Case cases[] = {
      {R"({"operation":" "})", "ERR operation is required"},
      {R"({"operation":"Search"})", "ERR unknown operation \"Search\""},
      {R"({"operation":"around","session_path":"x"})", "ERR message_index is required for operation=around"},
      {R"({"operation":"search","limit":"3"})", "ERR invalid arguments: field \"limit\" must be an integer"},
      {R"({"operation":"search","query":""})", "ERR query is required"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(tool_, c.args), c.want) << c.args;
  EXPECT_TRUE(tool_->ReadOnly());
  EXPECT_EQ(tool_->Name(), "history");
}

TEST_F(HistoryTest, SharedDirectoryReadOnceAndCancelStops) {
  // The same folder is configured twice, differing only by a trailing slash. It must be read once,
  // and the hit keeps the project source.
  auto same = NewSearcher({project_.string(), project_.string() + "/", ""});
  auto hits = same->Search(Context::Background(), {.Query = "tabs", .Scope = "global"});
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Source, "project");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before either call starts, so both must notice it by themselves; the code is checked
  // because the wording may vary.
  cancel();
  auto stopped = searcher_->Search(ctx, {.Query = "zebra"});
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().Has(kCanceledCode));
  auto around = searcher_->Around(ctx, {(project_ / "ten.jsonl").string(), 0, 0, 0});
  ASSERT_FALSE(around.ok());
  EXPECT_TRUE(around.error().Has(kCanceledCode));
}

TEST_F(HistoryTest, AroundCutsLongMessages) {
  // One character over the limit of 2000 for user text; the system message below is likewise one
  // over its limit of 1200.
  const std::string long_text(2001, 'u');
  // 6 characters of opening, 1200 letters and 2 of closing make 1208, so the cut at 1200 falls
  // inside the value and the printed JSON is left open.
  const std::string long_args = R"({"k":")" + std::string(1200, 'a') + R"("})";
  Save(project_ / "long.jsonl",
       {Message{.Role = "system", .Content = std::string(1201, 's')}, User(long_text),
        Assistant("", {provider::ToolCall{.ID = "c1", .Name = "bash", .Arguments = long_args}}),
        ToolResult("bash", " ok "), Message{.Role = "developer", .Content = " note "}},
       0);
  // Two messages on each side of index 2 cover the whole session, including the system message
  // that search leaves out.
  auto r = searcher_->Around(Context::Background(), {(project_ / "long.jsonl").string(), 2, 2, 2});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0].Text, "[0 system]\n" + std::string(1200, 's') + "...");
  EXPECT_EQ((*r)[1].Text, "[1 user]\n" + std::string(2000, 'u') + "...");
  // With no text of its own, the assistant message goes straight from its heading to the call,
  // without an empty line.
  EXPECT_EQ((*r)[2].Text, "[2 assistant]\n[tool call: bash]\n" + long_args.substr(0, 1200) + "...");
  // Short texts are trimmed but get no dots.
  EXPECT_EQ((*r)[3].Text, "[3 tool bash result]\nok");
  EXPECT_EQ((*r)[4].Text, "[4 developer]\nnote");
}

TEST(HistoryHit, JSONForm) {
  // The empty string before the snippet is the tool name; an empty one is left out of the JSON and
  // not written as "".
  Hit h{1.5, "/s/a.jsonl", "a", "project", 2, "user", "user_text", "", "x<y"};
  EXPECT_EQ(HitJSON(h).value(),
            R"({"score":1.5,"session_path":"/s/a.jsonl","session_id":"a","source":"project","message_index":2,"role":"user","kind":"user_text","snippet":"x\u003cy"})");
}

}  // namespace
}  // namespace vusk::history

namespace vusk::history {
namespace {

// A session's index lasts until its file changes: a message added (or the same size written at
// another time) is found by the next search, one gone is no longer found.
TEST(HistoryIndex, FollowsTheSessionFileAsItChanges) {
  vusk::testing::TempDir tmp;
  const fs::path path = tmp / "s" / "a.jsonl";
  Save(path, {User("first walrus note")}, 50);
  // One searcher serves all the searches below, because a new one would have no earlier index that
  // could be out of date.
  auto searcher = NewSearcher({(tmp / "s").string(), "", ""});
  auto search = [&](const std::string& q) {
    auto hits = searcher->Search(Context::Background(), {.Query = q});
    EXPECT_TRUE(hits.ok());
    std::vector<std::string> out;
    // On failure the loop runs over an empty list, so the missing hits are not read and the lambda
    // returns nothing found.
    for (const Hit& h : hits.ok() ? *hits : std::vector<Hit>{}) out.push_back(h.Snippet);
    return out;
  };
  EXPECT_EQ(search("walrus"), std::vector<std::string>{"first walrus note"});
  // The age drops with each save, which gives the file a new modification time even when the test
  // runs within one clock tick.
  Save(path, {User("first walrus note"), Assistant("second narwhal answer")}, 40);
  EXPECT_EQ(search("narwhal"), std::vector<std::string>{"second narwhal answer"});
  // Same size, other bytes, another time.
  Save(path, {User("first walrus note"), Assistant("second beluga answer")}, 30);
  // The old text has to leave the index, not merely be joined by the new; a stale entry would
  // still match here.
  EXPECT_EQ(search("narwhal"), std::vector<std::string>{});
  EXPECT_EQ(search("beluga"), std::vector<std::string>{"second beluga answer"});
}

}  // namespace
}  // namespace vusk::history
