/*
 * Pins down the matching rules with tables of inputs and expected results, plus single checks for
 * JSON, paths and incomplete items. The command table covers both what may differ between citation
 * and execution and what hides an exit status. The step table uses two items of which one text
 * contains the other, so that equality, unique overlap and ambiguity can be told apart. Failed
 * table checks print their input, as the loops run on after a mismatch.
 */
#include "internal/evidence/matching.h"

#include <gtest/gtest.h>

namespace vusk::evidence {
namespace {

TEST(EvidenceMatching, CommandMatchesTable) {
  struct Case {
    const char* cited;
    const char* ran;
    bool want;
  };
  // Several refusals differ from an accepted line in one detail. `cd app; make test` passes
  // because the check comes last, while `make test; exit 0` replaces its status. The `trap` line
  // is refused although `make test` ends it. `true # make test` fails since its first word is
  // `true`, and the quoted operators in the `echo` case must not split the line.
  const Case cases[] = {
      {"make test", "make test -j4", true},
      {"npm test", "npm run test", true},
      {"pytest", "pytest -q", false},
      {"pytest", "pytest", true},
      {"make lint && make test", "make lint && make test", true},
      // The check's status must reach the line's: nothing but && may follow it.
      {"make lint && make test", "make test ; make lint", false},
      {"make test", "cd app && make test", true},
      {"make build", "cmake build", false},
      {"grep 'two words' notes.txt", "grep two words notes.txt", true},
      {"make test || true", "true; make test | tee log", false},
      {"make test", "make test || true", false},
      {"make test", "make test; exit 0", false},
      {"make test", "make test\necho done", false},
      {"make test", "make test | tee log", false},
      {"make test", "make test |& tee log", false},
      {"make test", "make test &", false},
      {"make test", "make test & wait", false},
      {"make test", "true || make test", false},
      {"make test", "trap 'exit 0' EXIT; make test", false},
      {"make test", "make test || exit 0", false},
      {"make test", "make test 2>&1", true},
      {"make test", "make test &>log && cat log", true},
      {"make test", "cd app; make test", true},
      {"make test", "echo 'a; b || c' && make test", true},
      {"make test", "echo make test", false},
      {"make test", "true # make test", false},
      {"make test", "printf \"make test\\n\"", false},
      {"make test || true", "make test | tee log", false},
      {"# only a comment", "# only a comment", false},
      {"   ", "anything", false},
      {"make test\nmake lint", "make lint && make test -v", true},
      {"make test && make docs", "make test", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandMatches(c.cited, c.ran), c.want) << c.cited << " vs " << c.ran;
  }
}

TEST(EvidenceMatching, MatchStepTable) {
  // "Add the parser" is contained in the second item, so it is found only because equal text is
  // tried before overlap.
  const std::vector<TodoItem> todos = {{"Add the parser", "pending", "", 0},
                                       {"Add the parser tests", "pending", "", 0}};
  struct Case {
    const char* step;
    int64_t want_index;  // 0: not found
  };
  // "the parser" overlaps both items and is therefore not found, while "parser tests" fits the
  // second alone. "Step 2" becomes "step2", which is neither a number nor long enough to overlap.
  const Case cases[] = {
      {"2", 2},          {"2.", 2},        {"\xEF\xBC\x92", 2},  // full-width digit two
      {"add  the parser", 1},              {"Step 2", 0},        {"parser tests", 2},
      {"the parser", 0}, {"tests", 0},     {"0", 0},             {"3", 0},
      {"ＡＤＤ　ＴＨＥ　ＰＡＲＳＥＲ", 1},  // full-width letters and an ideographic space
  };
  for (const Case& c : cases) {
    TodoStepMatch m = MatchStep(c.step, todos);
    EXPECT_EQ(m.Found, c.want_index != 0) << c.step;
    EXPECT_EQ(m.Index, c.want_index) << c.step;
    if (m.Found) {
      EXPECT_EQ(m.Content, todos[c.want_index - 1].Content);
    }
  }
}

TEST(EvidenceMatching, NumberBeyondListIsMatchedAsText) {
  const std::vector<TodoItem> todos = {{"Upgrade to version 10", "pending", "", 0}};
  // 10 is beyond the one-item list, and as text it has two characters, too few for an overlap even
  // though the item contains it.
  EXPECT_EQ(MatchStep("10", todos).Found, false);
  // Numbers start at 1, so "0" falls through to the text comparison, where equality has no minimum
  // length.
  const std::vector<TodoItem> named = {{"0", "pending", "", 0}};
  TodoStepMatch m = MatchStep("0", named);
  EXPECT_TRUE(m.Found);
  EXPECT_EQ(m.Index, 1);
}

TEST(EvidenceMatching, PathNormalisation) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {" ./notes/a.txt ", "notes/a.txt"}, {"docs\\a.md", "docs/a.md"},
      {"a//b/../c/", "a/c"},              {"/w/docs/a.md", "/w/docs/a.md"},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizePath(c.in), c.want) << c.in;
  // "./a" is cleaned to "a" and stays as a repeat; the blank entry goes and the capital "B" is
  // left alone.
  EXPECT_EQ(NormalizePaths({"a", " ", "./a", "B"}), (std::vector<std::string>{"a", "a", "B"}));
}

TEST(EvidenceMatching, TodoJSONRoundTripAndRefusals) {
  TodoItem item{"Add", "in_progress", "Adding", 1};
  // Compares the written text, so the order of the keys matters too.
  EXPECT_EQ(json::Write(TodoItemToJSON(item)).value(),
            R"({"content":"Add","status":"in_progress","activeForm":"Adding","level":1})");
  // An empty status is still written, unlike an empty activeForm or a level of 0.
  EXPECT_EQ(json::Write(TodoItemToJSON(TodoItem{"Add", "", "", 0})).value(),
            R"({"content":"Add","status":""})");
  auto back = TodosFromJSON(json::Value::parse(
      R"([{"content":"Add","status":"in_progress","activeForm":"Adding","level":1,"x":true}])"));
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, std::vector<TodoItem>{item});
  // In turn: an object in place of the list, a number as content, a fractional level, and an
  // element that is not an object.
  for (const char* bad : {R"({"content":"a"})", R"([{"content":3}])", R"([{"level":1.5}])",
                          R"(["text"])"}) {
    EXPECT_FALSE(TodosFromJSON(json::Value::parse(bad)).ok()) << bad;
  }
}

TEST(EvidenceMatching, IncompleteTodosNormaliseStatus) {
  auto out = IncompleteTodos({{"a", "completed", "", 0}, {"b", "", "", 0}, {"c", " in_progress ", "", 1}});
  // The lines below index into `out`, so a wrong size has to end the test.
  ASSERT_EQ(out.size(), 2u);
  // Index is 2, not 1, because the completed item before it still counts.
  EXPECT_EQ(out[0], (TodoStepMatch{true, 2, "b", "pending", ""}));
  EXPECT_EQ(out[1], (TodoStepMatch{true, 3, "c", "in_progress", ""}));
}

}  // namespace
}  // namespace vusk::evidence
