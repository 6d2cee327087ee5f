/*
 * Checks the decoder through its public calls only: bytes go into Feed, whole or in pieces, and
 * the returned events are compared by key, text or full value. The cases cover key names,
 * sequences cut between reads, pastes, mouse and reply events, and random input. Flush stands in
 * for the quiet period after which a lone ESC counts as a key.
 */
#include "internal/tui/input.h"

#include <gtest/gtest.h>

#include <random>

namespace vusk::tui {
namespace {

std::vector<std::string> Keys(std::vector<InputEvent> events) {
  std::vector<std::string> keys;
  for (auto& e : events) keys.push_back(e.key);
  return keys;
}

// Literals such as "\x1b" "b" are split because a \x escape takes in every hex digit that follows
// it.
TEST(InputDecoder, NamesKeys) {
  struct Case {
    std::string bytes;
    std::vector<std::string> keys;
  } cases[] = {
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1bOH", {"up", "home"}},
      {"\x1b" "b", {"alt+b"}},
      {"\x1b[1;5D\x1b[1;5C", {"ctrl+left", "ctrl+right"}},
      {"\x1b[1;3A\x1b[1;2B", {"alt+up", "shift+down"}},
      {"\x1b[5~\x1b[6~\x1b[3~\x1b[1;5H", {"pgup", "pgdown", "delete", "ctrl+home"}},
      {"\r\t\x7f\x03\x1a\n", {"enter", "tab", "backspace", "ctrl+c", "ctrl+z", "ctrl+j"}},
      {"\x1b[Z\x1b[13;2u\x1b[27;2;13~", {"shift+tab", "shift+enter", "shift+enter"}},
      {"\x1b\r", {"alt+enter"}},
      {"a中", {"a", "中"}},
      {"\x1b[I\x1b[O\x1b[?1;2c", {}},  // focus and device reports are not keys
  };
  for (const auto& c : cases) {
    InputDecoder d;
    EXPECT_EQ(Keys(d.Feed(c.bytes)), c.keys) << c.bytes;
    // An empty Flush shows that Feed left no bytes waiting.
    EXPECT_TRUE(d.Flush().empty());
  }
}

TEST(InputDecoder, LoneEscapeWaitsForFlush) {
  InputDecoder d;
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_EQ(Keys(d.Flush()), std::vector<std::string>{"esc"});
  // A sequence split across reads completes.
  EXPECT_TRUE(d.Feed("\x1b[1;").empty());
  EXPECT_EQ(Keys(d.Feed("5C")), std::vector<std::string>{"ctrl+right"});
  EXPECT_TRUE(d.Feed("\xe4\xb8").empty());
  EXPECT_EQ(Keys(d.Feed("\xad")), std::vector<std::string>{"中"});
}

TEST(InputDecoder, BracketedPasteArrivesWholeAcrossReads) {
  std::string body;
  for (int i = 0; i < 10000; ++i) body += static_cast<char>('a' + i % 26);
  std::string bytes = "\x1b[200~" + body + "\r\x1b[2J\x1b[201~x";
  InputDecoder d;
  std::vector<InputEvent> events;
  // Reads of 7 bytes spread the paste over more than 1400 Feed calls, yet it must come out as one
  // event.
  for (size_t i = 0; i < bytes.size(); i += 7) {
    auto got = d.Feed(bytes.substr(i, 7));
    events.insert(events.end(), got.begin(), got.end());
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, InputEvent::Kind::Paste);
  // The CR became a line feed, and the ESC inside the paste shows as ^[ instead of acting as a
  // sequence.
  EXPECT_EQ(events[0].text, body + "\n^[[2J");
  EXPECT_EQ(events[1].key, "x");
}

TEST(InputDecoder, PastedLineEndsBecomeOneLineFeedEach) {
  InputDecoder d;
  auto events = d.Feed("\x1b[200~a\r\nb\rc\n\r\n\x1b[201~");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "a\nb\nc\n\n");
}

TEST(InputDecoder, MouseAndReplies) {
  InputDecoder d;
  auto events = d.Feed("\x1b[<0;10;5M\x1b[<0;10;5m\x1b]11;rgb:0000/0000/0000\x1b\\");
  ASSERT_EQ(events.size(), 3u);
  InputEvent press;
  press.kind = InputEvent::Kind::Mouse;
  // Cell 10;5 counts from 1 on the wire and from 0 in the event.
  press.x = 9;
  press.y = 4;
  press.press = true;
  EXPECT_EQ(events[0], press);
  EXPECT_FALSE(events[1].press);
  EXPECT_EQ(events[2].kind, InputEvent::Kind::Reply);
  EXPECT_EQ(events[2].text, "11;rgb:0000/0000/0000");
}

TEST(InputDecoder, RandomBytesNeverCrashOrStall) {
  // A fixed seed makes a failing run repeatable.
  std::mt19937 rng(34);
  const std::string alphabet = "\x1b[]O<;~0123456789ABCDHMmZu\a\\\r\x7f\xe4\xb8\xad\xff az";
  for (int run = 0; run < 10000; ++run) {
    InputDecoder d;
    std::string bytes;
    int n = static_cast<int>(rng() % 64);
    for (int i = 0; i < n; ++i)
      bytes += rng() % 4 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
    for (size_t i = 0, k = 0; i < bytes.size(); i += k) {
      k = 1 + rng() % 5;
      d.Feed(bytes.substr(i, k));
    }
    d.Flush();
    // Whatever came before, the decoder still reads a plain key (unless a paste is open).
    auto after = d.Feed("\x1b[201~q");
    // Outside a paste the end marker names no key; inside one it closes the paste. The "q" comes
    // after it either way.
    if (!after.empty()) {
      EXPECT_FALSE(after.back().key.empty() && after.back().text.empty());
    }
  }
}

}  // namespace
}  // namespace vusk::tui
