#include "internal/cli/menu.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/chat/theme.h"

namespace vusk::cli {
namespace {

std::vector<menuItem> Items(int n) {
  std::vector<menuItem> items;
  for (int i = 0; i < n; ++i) items.push_back({"item" + std::to_string(i), "desc " + std::to_string(i)});
  if (n > 7) items[7] = {"DeepSeek", "深度求索"};
  return items;
}

int Count(const std::string& s, std::string_view what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

class Menu : public ::testing::Test {
 protected:
  void SetUp() override { chat::setColorEnabled(false); }
};

// A 14-row terminal: three rows stay for what was printed before, one for the cursor, four for
// the header and the counts, six for items.
TEST_F(Menu, ShowsWhatFitsAndCountsTheRest) {
  MenuModel m("Pick", Items(20), false, 14);
  std::string frame = m.Frame();
  EXPECT_TRUE(frame.starts_with("\r\x1b[K▌ Pick  (↑/↓ · Enter · q to cancel; / to search)\r\n\r\n\r\x1b[K\r\n"));
  EXPECT_EQ(Count(frame, "item"), 6);
  EXPECT_NE(frame.find(" ❯ item0      desc 0 \r\n"), std::string::npos) << frame;
  EXPECT_NE(frame.find("\r\x1b[K   item1      desc 1\r\n"), std::string::npos);
  EXPECT_TRUE(frame.ends_with("\r\x1b[K  ↓ 14 more below\n\x1b[J")) << frame;
  // Eight steps down scroll three rows: 3 above, rows 3..8, 11 below; the next frame moves back
  // up over the 10 lines the last one drew.
  for (int i = 0; i < 8; ++i) m.Key(i % 2 ? "j" : "\x1b[B");
  frame = m.Frame();
  EXPECT_TRUE(frame.starts_with("\x1b[10A")) << frame;
  EXPECT_NE(frame.find("  ↑ 3 more above\n"), std::string::npos);
  EXPECT_NE(frame.find("  ↓ 11 more below\n"), std::string::npos);
  EXPECT_EQ(m.Key("\r"), MenuModel::Outcome::Picked);
  EXPECT_EQ(m.Picked(), 8);
}

TEST_F(Menu, SearchFindsByNameOrDescriptionInAnyCase) {
  MenuModel m("Pick", Items(20), false, 14);
  m.Frame();
  EXPECT_EQ(m.Key("/"), MenuModel::Outcome::Continue);
  for (char c : std::string("DEEP")) m.Key(std::string(1, c));
  std::string frame = m.Frame();
  EXPECT_NE(frame.find("🔍 DEEP_\n"), std::string::npos) << frame;
  EXPECT_NE(frame.find(" ❯ DeepSeek   深度求索 "), std::string::npos) << frame;
  EXPECT_EQ(Count(frame, "item"), 0);
  m.Key("\x7f");  // backspace keeps searching
  m.Key("\x1b");  // Esc leaves search and shows everything
  EXPECT_EQ(Count(m.Frame(), "item"), 6);
  m.Key("/");
  for (char c : std::string("求索")) m.Key(std::string(1, c));  // non-ASCII bytes never enter the query
  EXPECT_NE(m.Frame().find("🔍 _\n"), std::string::npos);
  m.Key("\x1b");
  m.Key("/");
  m.Key("q");  // in search mode "q" is a letter
  EXPECT_NE(m.Frame().find("🔍 q_\n"), std::string::npos);
  m.Key("z");
  m.Key("z");
  EXPECT_EQ(m.Key("\r"), MenuModel::Outcome::Continue);  // nothing matches: Enter does nothing
  EXPECT_EQ(m.Key("\x03"), MenuModel::Outcome::Cancelled);
}

// However small the terminal, three items show; in a tall one the frame is no taller than the
// items need.
TEST_F(Menu, TheFrameLeavesRoomAboveIt) {
  struct Case {
    int height, items, shown;
  };
  for (const Case& c : {Case{6, 20, 3}, Case{12, 30, 4}, Case{24, 30, 16}, Case{60, 5, 5}}) {
    SCOPED_TRACE(c.height);
    MenuModel m("Pick", Items(c.items), false, c.height);
    // Each row of the frame clears its line: the header, the two counts and the items.
    EXPECT_EQ(Count(m.Frame(), "\x1b[K"), 3 + c.shown);
    // The next frame moves up over exactly what this one drew.
    m.Key("j");
    EXPECT_TRUE(m.Frame().starts_with("\x1b[" + std::to_string(4 + c.shown) + "A"));
  }
}

TEST_F(Menu, CancelAndIgnoredKeys) {
  struct Case {
    const char* key;
    MenuModel::Outcome want;
    bool redraw;
  } cases[] = {
      {"q", MenuModel::Outcome::Cancelled, false}, {"\x03", MenuModel::Outcome::Cancelled, false},
      {"Q", MenuModel::Outcome::Continue, false},  {"\x1b", MenuModel::Outcome::Continue, false},
      {"\x1b[5~", MenuModel::Outcome::Continue, false}, {"k", MenuModel::Outcome::Continue, false},
      {" ", MenuModel::Outcome::Continue, false},  {"j", MenuModel::Outcome::Continue, true},
  };
  for (const Case& c : cases) {
    MenuModel m("Pick", Items(3), false, 10);
    m.Frame();
    EXPECT_EQ(m.Key(c.key), c.want) << c.key;
    EXPECT_EQ(m.Redraw(), c.redraw) << c.key;
  }
}

TEST_F(Menu, ManyKeepsChecksAcrossFilters) {
  MenuModel m("Providers", Items(5), true, 20);
  std::string frame = m.Frame();
  EXPECT_NE(frame.find(" ❯ [ ] item0          desc 0 "), std::string::npos) << frame;
  EXPECT_EQ(m.Key("\r"), MenuModel::Outcome::Continue);  // nothing checked yet
  m.Key(" ");
  m.Key("/");
  m.Key("4");
  m.Key(" ");  // in search mode Space checks, it is not typed
  EXPECT_NE(m.Frame().find("[x] item4"), std::string::npos);
  m.Key("\x1b");
  EXPECT_NE(m.Frame().find("[x] item0"), std::string::npos);
  EXPECT_EQ(m.Key("\n"), MenuModel::Outcome::Picked);
  EXPECT_EQ(m.Checked(), (std::vector<int>{0, 4}));
}

TEST_F(Menu, OneReadMayHoldSeveralKeys) {
  MenuModel m("Pick", Items(20), false, 10);
  m.Frame();
  EXPECT_EQ(m.Keys("/DEEP"), MenuModel::Outcome::Continue);
  EXPECT_TRUE(m.Redraw());
  EXPECT_NE(m.Frame().find("🔍 DEEP_\n"), std::string::npos);
  EXPECT_EQ(m.Keys("\x1b/deeps\r"), MenuModel::Outcome::Picked);  // Esc, search again, pick
  EXPECT_EQ(m.Picked(), 7);
  MenuModel arrows("Pick", Items(20), false, 10);
  EXPECT_EQ(arrows.Keys("\x1b[B\x1b[Bq"), MenuModel::Outcome::Cancelled);
  MenuModel down("Pick", Items(20), false, 10);
  EXPECT_EQ(down.Keys("\x1b[B\x1b[B\r"), MenuModel::Outcome::Picked);
  EXPECT_EQ(down.Picked(), 2);
}

TEST(MenuFilter, EmptyQueryKeepsAll) {
  auto items = Items(3);
  EXPECT_EQ(filterIndices(items, "").size(), 3u);
  EXPECT_EQ(filterMenuItems(items, "DESC 2")[0].name, "item2");
}

TEST(Ask, DefaultsAndTrimming) {
  std::FILE* out = std::tmpfile();
  std::istringstream in("  answer  \n\n");
  EXPECT_EQ(ask(in, out, "Name", "x"), "answer");
  EXPECT_EQ(ask(in, out, "Name", "x"), "x");
  EXPECT_EQ(ask(in, out, "Name", "y"), "y");  // end of input
  std::istringstream huge(std::string(70000, 'a') + "\nnext\n");
  EXPECT_EQ(ask(huge, out, "Long", "").size(), 65536u);
  EXPECT_EQ(ask(huge, out, "Next", ""), "next");
  std::ifstream zero("/dev/zero");
  EXPECT_EQ(ask(zero, out, "Zero", "d").size(), 65536u);  // ends although the input never does
  std::rewind(out);
  char buf[64] = {};
  std::fread(buf, 1, 20, out);
  EXPECT_EQ(std::string(buf, 20), "Name [x]: Name [x]: ");
  std::fclose(out);
}

}  // namespace
}  // namespace vusk::cli
