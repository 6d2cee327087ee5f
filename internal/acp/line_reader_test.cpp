/*
 * Checks line framing against sources held in memory, so the size of each read is under the test's
 * control. Chunks plays back a string in small steps and ReadAll gathers lines until the end or an
 * error; the other tests use sources that never end or that fail.
 */
#include "internal/acp/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace vusk::acp {
namespace {

// A source that hands out `data` in chunks of at most `step` bytes, like a slow pipe.
LineReader::Source Chunks(std::string data, size_t step) {
  // Copies of the returned function share one offset through the pointer, so the source keeps its
  // place when it is copied or moved.
  auto off = std::make_shared<size_t>(0);
  auto bytes = std::make_shared<std::string>(std::move(data));
  return [=](char* buf, size_t n) -> Result<size_t> {
    // Once all bytes are handed out this is 0, which the reader takes as the end of input.
    const size_t k = std::min({n, step, bytes->size() - *off});
    std::memcpy(buf, bytes->data() + *off, k);
    *off += k;
    return k;
  };
}

// Lines read before a failure are kept, so a case can expect both lines and an error.
std::vector<std::string> ReadAll(LineReader& r, std::string* error) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = r.Next();
    if (!line.ok()) {
      *error = line.error().Text();
      return lines;
    }
    if (!line->has_value()) return lines;
    lines.push_back(**line);
  }
}

TEST(LineReader, FramesTrimsAndCaps) {
  struct Case {
    const char* name;
    std::string input;
    size_t cap;
    std::vector<std::string> lines;
    std::string error;
  };
  const Case cases[] = {
      {"crlf and blanks", "a\r\n  \t\r\n {\"x\":1} \n", 64, {"a", "", "{\"x\":1}"}, ""},
      {"half line then end", "one\ntw", 64, {"one", "tw"}, ""},
      {"empty input", "", 64, {}, ""},
      {"exactly the cap with newline", std::string(9, 'x') + "\n", 10, {std::string(9, 'x')}, ""},
      {"one past the cap", std::string(10, 'x') + "\nnext\n", 10, {}, "acp: message exceeds size limit"},
      {"cap without newline at end", std::string(10, 'x'), 10, {std::string(10, 'x')}, ""},
      {"past the cap with no newline", std::string(11, 'x'), 10, {}, "acp: message exceeds size limit"},
      {"lines before a long one survive", "ok\n" + std::string(30, 'y') + "\n", 10, {"ok"},
       "acp: message exceeds size limit"},
  };
  for (const Case& c : cases) {
    // A step of 1 splits every "\r\n" across two reads, while kChunk delivers each input whole;
    // the results must be the same.
    for (size_t step : {size_t{1}, size_t{3}, LineReader::kChunk}) {
      LineReader r(Chunks(c.input, step), c.cap);
      std::string error;
      EXPECT_EQ(ReadAll(r, &error), c.lines) << c.name << " step " << step;
      EXPECT_EQ(error, c.error) << c.name << " step " << step;
    }
  }
}

TEST(LineReader, StopsReadingSoonAfterTheCapWithoutANewline) {
  // An endless line (like /dev/zero) must fail once the cap is passed, not read on.
  size_t served = 0;
  LineReader r([&](char* buf, size_t n) -> Result<size_t> {
    std::memset(buf, 'z', n);
    served += n;
    return n;
  }, 1 << 20);
  auto line = r.Next();
  ASSERT_FALSE(line.ok());
  // Sixteen reads of 65536 bytes reach the cap of 1048576 exactly, which is still allowed; the
  // seventeenth passes it and must be the last.
  EXPECT_LE(served, (1u << 20) + LineReader::kChunk);
}

TEST(LineReader, PassesOnTheSourceError) {
  int calls = 0;
  LineReader r([&](char* buf, size_t) -> Result<size_t> {
    // The first read holds a whole line, which must come out before the error of the second.
    if (calls++ == 0) {
      std::memcpy(buf, "a\n", 2);
      return size_t{2};
    }
    return Error::New("read input: broken");
  }, 64);
  auto first = r.Next();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(**first, "a");
  auto second = r.Next();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "read input: broken");
}

}  // namespace
}  // namespace vusk::acp
