/*
 * Feeds ThinkSplitter answers cut at awkward places and compares the joined output with the
 * expected reasoning and text.
 */
#include "internal/provider/openai/think.h"

#include <gtest/gtest.h>

namespace vusk::openai {
namespace {

TEST(ThinkSplitter, MarkersCutAcrossPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::string reasoning, text;  // all pieces plus the flush, joined
  } cases[] = {
      {{"<thi", "nk>ab", "c</th", "ink>\n\nHello"}, "abc", "Hello"},
      {{" Hi"}, "", " Hi"},
      {{"\n<think>x</think>y"}, "x", "y"},
      {{"<th", "is is text"}, "", "<this is text"},
      {{"<thi"}, "", "<thi"},
      {{"<think>abc</thin"}, "abc</thin", ""},
      {{"a<think>b</think>"}, "", "a<think>b</think>"},
      {{"<think></think>", "<think>kept</think>"}, "", "<think>kept</think>"},
  };
  // Each case gets a fresh splitter, since its state never returns to probing.
  for (const auto& c : cases) {
    ThinkSplitter s;
    std::string reasoning, text;
    for (const auto& p : c.pieces) {
      auto [r, t] = s.Push(p);
      reasoning += r;
      text += t;
    }
    // The flush must be added: "<thi" produces nothing from Push, and its text appears only here.
    auto [r, t] = s.Flush();
    EXPECT_EQ(reasoning + r, c.reasoning) << c.pieces[0];
    EXPECT_EQ(text + t, c.text) << c.pieces[0];
  }
}

}  // namespace
}  // namespace vusk::openai
