/*
 * Checks framing against in-memory input cut into chosen chunks, and the pipe streams against a
 * real pipe. ChunkReader stands in for the child's output, so a test can decide where reads split
 * a frame and count how many reads it took. The expected error texts are compared whole, so
 * rewording a message in the framing code breaks these tests.
 */
#include "internal/lsp/framing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace vusk::lsp {
namespace {

// Hands out its bytes in the given chunk sizes (the last size repeats), as a pipe might.
class ChunkReader : public ByteReader {
 public:
  ChunkReader(std::string data, std::vector<size_t> chunks)
      : data_(std::move(data)), chunks_(std::move(chunks)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == data_.size()) return size_t{0};
    // No chunk list means as much as the caller has room for. With {5, 3, 100} the first reads
    // give "Conte" and "nt-", and every later one up to 100 bytes.
    size_t want = chunks_.empty() ? n : chunks_[std::min(next_, chunks_.size() - 1)];
    // Reads at the end of the data return earlier and are not counted.
    ++next_;
    size_t take = std::min({n, want, data_.size() - pos_});
    data_.copy(buf, take, pos_);
    pos_ += take;
    return take;
  }
  size_t reads() const { return next_; }

 private:
  std::string data_;
  std::vector<size_t> chunks_;
  size_t pos_ = 0;
  size_t next_ = 0;
};

TEST(ReadFrame, HeadersAndBodies) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<size_t> chunks;
    std::vector<std::string> want_bodies;
    std::string want_error;  // after the bodies
  };
  // Inputs are whole streams. In the "12a" row the outer quote keeps the blank after the colon and
  // the inner one does not, because the text is trimmed only for parsing.
  const std::vector<Case> cases = {
      {"whole frame", "Content-Length: 2\r\n\r\n{}", {}, {"{}"}, "EOF"},
      {"split into single bytes", "Content-Length: 7\r\n\r\n[1,2,3]", {1}, {"[1,2,3]"}, "EOF"},
      {"split inside the header name", "Content-Length: 4\r\n\r\nnull", {5, 3, 100}, {"null"},
       "EOF"},
      {"two messages in one read", "Content-Length: 1\r\n\r\n1Content-Length: 1\r\n\r\n2", {},
       {"1", "2"}, "EOF"},
      {"other headers ignored, later length wins",
       "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\nContent-Length: 9\r\n"
       "Content-Length:  3 \r\n\r\nabc",
       {}, {"abc"}, "EOF"},
      {"bare line feeds", "Content-Length: 2\n\n{}", {}, {"{}"}, "EOF"},
      {"lower-case header only", "content-length: 2\r\n\r\n{}", {}, {},
       "missing Content-Length header"},
      {"negative length", "Content-Length: -1\r\n\r\n", {}, {}, "missing Content-Length header"},
      {"not a number", "Content-Length: 12a\r\n\r\n", {}, {},
       "bad Content-Length \" 12a\": strconv.Atoi: parsing \"12a\": invalid syntax"},
      {"one byte over the cap", "Content-Length: 67108865\r\n\r\n", {}, {},
       "Content-Length 67108865 exceeds the 67108864-byte frame cap"},
      {"short body", "Content-Length: 5\r\n\r\nab", {}, {}, "unexpected EOF"},
      {"end inside the header", "Content-Length: 5\r\n", {}, {}, "EOF"},
      {"endless header", "X: " + std::string(70000, 'x'), {}, {},
       "frame header exceeds 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkReader src(c.input, c.chunks);
    BufferedReader br(src);
    for (const std::string& want : c.want_bodies) {
      auto body = readFrame(br);
      ASSERT_TRUE(body.ok()) << body.error().Text();
      EXPECT_EQ(*body, want);
    }
    // One more call after the expected bodies must fail, which also catches a frame too many.
    auto last = readFrame(br);
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error().Text(), c.want_error);
  }
}

// Both frames are 22 bytes, so 44 bytes fit in the 4096-byte buffer at once. The second frame then
// has to come from what the first call left buffered.
TEST(ReadFrame, TwoMessagesInOneReadNeedOneRead) {
  ChunkReader src("Content-Length: 1\r\n\r\naContent-Length: 1\r\n\r\nb", {});
  BufferedReader br(src);
  ASSERT_EQ(*readFrame(br), "a");
  ASSERT_EQ(*readFrame(br), "b");
  EXPECT_EQ(src.reads(), 1u);
}

// The cap is inclusive, and a body this long also outgrows the 1 MiB that ReadFull reserves up
// front.
TEST(ReadFrame, BodyOfExactlyTheCapIsRead) {
  std::string body(static_cast<size_t>(kMaxFrameBytes), 'x');
  ChunkReader src(encodeFrame(body), {});
  BufferedReader br(src);
  auto got = readFrame(br);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->size(), body.size());
}

TEST(EncodeFrame, HeaderCountsBytes) {
  // The character takes three bytes in UTF-8, and the two quotes make five.
  EXPECT_EQ(encodeFrame("\"中\""), "Content-Length: 5\r\n\r\n\"中\"");
}

TEST(FdStreams, InterruptReleasesABlockedReadAndAClosedPeerIsAnError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdReader reader(fds[0]);
  // The interrupt may come before or during the poll; both end the same way because the eventfd
  // stays readable.
  std::thread t([&] { reader.Interrupt(); });
  char buf[8];
  auto r = reader.Read(buf, sizeof buf);  // nothing written: only the interrupt ends it
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "read language server output: connection closed");

  FdWriter writer(fds[1]);
  // The reader only borrows its descriptor, so the test closes it. With no read end left, the
  // write fails with EPIPE.
  close(fds[0]);
  Status st = writer.Write("hello");  // no SIGPIPE: the test process survives
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "write language server input: broken pipe");
  close(fds[1]);
}

}  // namespace
}  // namespace vusk::lsp
