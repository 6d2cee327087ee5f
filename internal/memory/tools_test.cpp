/*
 * Drives the three memory tools through `Execute` with raw JSON arguments and compares the texts
 * they return. The fixture builds the tools over one `Store` value, so what `remember` saves is
 * what `recall` finds and `forget` archives, and a recording queue collects the notes they send.
 * One test follows memories from saving to archiving, one goes through refused arguments, and one
 * fills the store to check ranking and limits. GoogleTest builds a new fixture for each test, so
 * note counts start from zero.
 */
#include "internal/memory/tools.h"

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/memory/queue.h"
#include "tests/support/temp_dir.h"

namespace vusk::memory {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

class RecordingQueue : public Queue {
 public:
  // Takes the lock for the write only; the tests read `notes` without it, so they must look after
  // `Execute` has returned.
  void QueueMemory(const std::string& note) override {
    std::lock_guard lock(mu);
    notes.push_back(note);
  }
  std::mutex mu;
  std::vector<std::string> notes;
};

// Members are initialised in declaration order and depend on it: `store` needs `tmp`, the tools
// need `store`, and `call` needs `queue`.
struct Tools : ::testing::Test {
  TempDir tmp;
  Store store = StoreFor((tmp / "support").string(), "/work/case");
  tool::ToolPtr recall = NewRecallTool(store), remember = NewRememberTool(store), forget = NewForgetTool(store);
  std::shared_ptr<RecordingQueue> queue = std::make_shared<RecordingQueue>();
  tool::CallContext call = WithQueue(tool::CallContext{}, queue);

  // Uses EXPECT because a GoogleTest ASSERT cannot be used in a function that returns a value; the
  // text comes back even after a failure, so the caller's comparison still runs.
  std::string Ok(const tool::ToolPtr& t, const std::string& args) {
    tool::CallResult r = t->Execute(call, args);
    EXPECT_FALSE(r.Err.has_value()) << args << ": " << (r.Err ? r.Err->Text() : "");
    return r.Text;
  }
  // Gives "" when the call unexpectedly succeeds, so a comparison with the wanted error fails as
  // well.
  std::string Fail(const tool::ToolPtr& t, const std::string& args) {
    tool::CallResult r = t->Execute(call, args);
    EXPECT_TRUE(r.Err.has_value()) << args << " gave " << r.Text;
    return r.Err ? r.Err->Text() : "";
  }
};

TEST_F(Tools, RememberSearchReadForgetRoundTrip) {
  // The key "Name" is accepted for `name`, and its value becomes the slug `prefers-tabs`. Type
  // `user` puts the file in `GlobalDir`; the project and reference memories below land in `Dir`.
  EXPECT_EQ(Ok(remember, R"({"Name":"Prefers Tabs","description":"Indent with tabs","body":"Tabs in every brief.","type":"user"})"),
            "Saved memory to " + store.GlobalDir +
                "/prefers-tabs.md (it applies now and loads automatically in future sessions).");
  // Without a name the slug comes from the title, and without a type the memory becomes `project`,
  // as the search result below shows.
  Ok(remember, R"({"title":"Court Deadline","description":"Appeal due 2026-03-01","body":"**Why:** statute\n违约金 条款"})");
  // With neither name nor title the description supplies the slug: "Opposing counsel: Wang" gives
  // `opposing-counsel-wang`, and the title is that slug with spaces.
  Ok(remember, R"({"description":"Opposing counsel: Wang","body":"Wang & Partners","type":"reference"})");
  ASSERT_EQ(queue->notes.size(), 3u);
  EXPECT_EQ(queue->notes[0], "Saved memory \"prefers-tabs\": Indent with tabs");
  // The index joins both directories and is sorted by name, not by time of saving: court,
  // opposing, prefers.
  EXPECT_EQ(store.Index(),
            "- [Court Deadline](court-deadline.md) \u2014 Appeal due 2026-03-01\n"
            "- [opposing counsel wang](opposing-counsel-wang.md) \u2014 Opposing counsel: Wang\n"
            "- [prefers tabs](prefers-tabs.md) \u2014 Indent with tabs\n");

  // The operation is trimmed before it is matched, and the query hits text that stands only in the
  // body.
  const std::string hits = Ok(recall, R"({"operation":" search ","query":"违约金"})");
  // `rfind(prefix, 0) == 0` tests for a prefix; it stops at "score=" so that the number itself is
  // not pinned.
  EXPECT_EQ(hits.rfind("Memory search results for \"违约金\":\n\n1. score=", 0), 0u) << hits;
  EXPECT_NE(hits.find("name=court-deadline type=project title=Court Deadline\n   description: Appeal due 2026-03-01\n"
                      "   path: " + store.Dir + "/court-deadline.md\n   snippet: "),
            std::string::npos)
      << hits;
  EXPECT_EQ(hits.find("prefers-tabs"), std::string::npos);
  EXPECT_EQ(hits.substr(hits.size() - 16), "full saved fact.");

  EXPECT_EQ(Ok(recall, R"({"operation":"read","name":"Prefers Tabs"})"),
            "Memory prefers-tabs\ntitle: prefers tabs\ntype: user\ndescription: Indent with tabs\npath: " +
                store.GlobalDir + "/prefers-tabs.md\n\nTabs in every brief.");
  // The type filter ignores case, unlike the operation name, which the next test shows to be
  // case-sensitive.
  EXPECT_EQ(Ok(recall, R"({"operation":"list","type":"Reference"})"),
            "Saved memories in " + store.Dir +
                ":\n- [opposing counsel wang](opposing-counsel-wang.md) type=reference - Opposing counsel: Wang");

  // Only the prefix is compared, since the name of the archived file is left open.
  const std::string forgot = Ok(forget, R"({"name":"prefers-tabs"})");
  EXPECT_EQ(forgot.rfind("Forgot memory \"prefers-tabs\" (it no longer applies and will not load in future sessions; "
                         "archived to " + store.GlobalDir + "/.archive/",
                         0),
            0u)
      << forgot;
  // Forgetting an unknown name succeeds and still queues a note, but the reply names no archive
  // path.
  EXPECT_EQ(Ok(forget, R"({"name":"never-saved"})"),
            "Forgot memory \"never-saved\" (it no longer applies and will not load in future sessions).");
  EXPECT_EQ(queue->notes.back(),
            "Forgot memory \"never-saved\" \u2014 disregard its line still shown in the saved-memories index until "
            "next session.");
  EXPECT_EQ(Fail(recall, R"({"operation":"read","name":"prefers-tabs"})"), "memory \"prefers-tabs\" not found");
  EXPECT_EQ(store.ListArchived().size(), 1u);
}

TEST_F(Tools, ArgumentAndOperationErrors) {
  struct Case {
    // A pointer to member lets the static-looking table name a tool of the fixture;
    // `this->*c.tool` picks it for each case.
    tool::ToolPtr Tools::*tool;
    std::string args, error;
  };
  // "中文" leaves nothing for a slug, so reading it looks up the empty name, while `remember`
  // refuses such a name outright.
  const Case cases[] = {
      {&Tools::recall, R"({"operation":"LIST"})", "unknown operation \"LIST\""},
      {&Tools::recall, R"({"operation":""})", "operation is required"},
      {&Tools::recall, R"({"operation":"list","type":"misc"})", "type must be one of user, feedback, project, reference"},
      {&Tools::recall, R"({"operation":"search","query":"  "})", "query is required"},
      {&Tools::recall, R"({"operation":"search","query":"?!"})", "query must contain at least one letter or number"},
      {&Tools::recall, R"({"operation":"list","limit":"3"})", "invalid arguments: field \"limit\" must be an integer"},
      {&Tools::recall, R"({"operation":"read","name":"中文"})", "memory \"\" not found"},
      {&Tools::remember, R"({"description":"","body":"x"})", "description and body are required"},
      {&Tools::remember, R"({"name":"只用中文","description":"d","body":"b"})", "memory needs a name"},
      {&Tools::remember, R"({"name":7,"description":"d","body":"b"})", "invalid arguments: field \"name\" must be a string"},
      {&Tools::forget, R"({})", "name is required"},
  };
  for (const Case& c : cases) EXPECT_EQ(Fail(this->*c.tool, c.args), c.error) << c.args;
  EXPECT_TRUE(queue->notes.empty());
}

TEST_F(Tools, SearchRanksCutsAndClamps) {
  // Gives m100 to m124: 25 equal matches, more than the maximum of 20, with three-digit numbers so
  // that name order is also number order.
  for (int i = 0; i < 25; ++i) {
    Ok(remember, R"({"name":"m)" + std::to_string(100 + i) + R"(","description":"lease clause","body":"rent"})");
  }
  Ok(remember, R"({"name":"weak","description":"other","body":"a very long body about many things and lease once )"
               R"(then more words words words words words words words words words words words words words"})");
  // Asks for 50 and must get 20, the value of `kMaxRecallLimit`.
  const std::string out = Ok(recall, R"({"operation":"search","query":"lease clause","limit":50})");
  EXPECT_NE(out.find("\n20. score="), std::string::npos);
  EXPECT_EQ(out.find("\n21. score="), std::string::npos);
  EXPECT_NE(out.find("1. score=") , std::string::npos);
  EXPECT_LT(out.find("name=m100"), out.find("name=m101"));  // equal scores by name
  EXPECT_EQ(out.find("name=weak"), std::string::npos);        // below 15 % of the best
  // A limit of 0 means the default of 8. The heading and 8 entries, with no newline at the end,
  // contain 8 newlines.
  const std::string list = Ok(recall, R"({"operation":"list","limit":0})");
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 8);
  EXPECT_EQ(Ok(recall, R"({"operation":"search","query":"nothing <here>"})").rfind(
                "No saved memories matched \"nothing \\u003chere\\u003e\".\n\n0 results does not prove", 0),
            0u);

  const tool::ToolPtr no_store = NewRecallTool(Store{});
  EXPECT_EQ(no_store->Execute(call, R"({"operation":"list"})").Text, "Memory store is unavailable.");
  EXPECT_TRUE(json::Parse(recall->Schema()).ok());
}

}  // namespace
}  // namespace vusk::memory
