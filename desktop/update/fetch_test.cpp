// Retries and the resumable download against a scripted in-process client: what each attempt
// asks for, which client it uses, how long it waits, and what the buffer holds afterwards.
#include "desktop/update/fetch.h"

#include <gtest/gtest.h>

#include <deque>

namespace vusk::desktop::update {
namespace {

// One scripted answer: a status, headers, the body in pieces, and optionally a break (the
// connection cut) after the pieces.
struct Scripted {
  int status = 200;
  netclient::HeaderList headers;
  std::vector<std::string> pieces;
  bool cut = false;
  bool stall = false;  // no byte ever comes: the read deadline passes
};

// Hands out one piece per Read and reports the end in a separate call that adds nothing, so the
// last piece still arrives with true.
class ScriptedResponse : public netclient::HttpResponse {
 public:
  explicit ScriptedResponse(Scripted s) : s_(std::move(s)) {}
  int Status() const override { return s_.status; }
  const netclient::HeaderList& Headers() const override { return s_.headers; }
  Result<bool> Read(std::string& out, std::optional<std::chrono::steady_clock::time_point>) override {
    // The code is what makes the fetcher word this as "no data for"; the error comes at once, so
    // no test sits through the idle time.
    if (s_.stall) return Error::New("read deadline", std::string(netclient::kReadDeadlineCode));
    if (next_ < s_.pieces.size()) {
      out += s_.pieces[next_++];
      return true;
    }
    // The cut comes after all pieces were delivered, which leaves them in the caller's buffer to
    // resume from.
    if (s_.cut) return netclient::UnexpectedEOF();
    return false;
  }
  void Close() override {}

 private:
  Scripted s_;
  size_t next_ = 0;
};

// Both clients of a Harness share one script and one log, so answers go out in request order
// whichever client asks, and the log shows who asked.
class ScriptedClient : public netclient::HttpClient {
 public:
  explicit ScriptedClient(std::string name, std::deque<Scripted>* script, std::vector<std::string>* log)
      : name_(std::move(name)), script_(script), log_(log) {}
  Result<std::unique_ptr<netclient::HttpResponse>> Do(const Context&, const netclient::HttpRequest& req) override {
    std::string range;
    for (const auto& [k, v] : req.Headers)
      if (k == "Range") range = v;
    // Entries read like "normal whole" or "ipv4 bytes=3-".
    log_->push_back(name_ + " " + (range.empty() ? "whole" : range));
    // An exhausted script is an ordinary failure, so the fetcher retries it and each try is still
    // logged.
    if (script_->empty()) return Error::New("connection refused");
    Scripted s = std::move(script_->front());
    script_->pop_front();
    return std::unique_ptr<netclient::HttpResponse>(new ScriptedResponse(std::move(s)));
  }

 private:
  std::string name_;
  // Not owned, like the log; the Harness that holds both must outlive its clients.
  std::deque<Scripted>* script_;
  std::vector<std::string>* log_;
};

// The clients point at script and log, the fetcher at the clients, and the wait function captures
// this, so a Harness must stay where it was built and not be copied or moved.
struct Harness {
  std::deque<Scripted> script;
  std::vector<std::string> log;
  std::vector<Millis> waits;
  ScriptedClient normal{"normal", &script, &log};
  ScriptedClient ipv4{"ipv4", &script, &log};
  // Records the pause and returns at once, so retries take no real time.
  Fetcher fetcher{.client = &normal, .ipv4 = &ipv4, .wait = [this](const Context& ctx, Millis d) {
                    waits.push_back(d);
                    return ctx.Done();
                  }};
};

// The first answer breaks after 300000 of 400000 bytes; the second attempt must ask for the rest
// from offset 300000 and the two parts must join without a gap or overlap.
TEST(Download, ResumesACutTransferWithARangeOverTheIPv4Client) {
  Harness h;
  const std::string artifact(400000, 'x');
  h.script.push_back({.status = 200,
                      .headers = {{"Content-Length", "400000"}},
                      .pieces = {artifact.substr(0, 300000)},
                      .cut = true});
  h.script.push_back({.status = 206,
                      .headers = {{"Content-Range", "bytes 300000-399999/400000"}},
                      .pieces = {artifact.substr(300000)}});
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto got = h.fetcher.download(Context::Background(), "https://dl.test/a", 400000,
                                [&](int64_t r, int64_t t) { progress.emplace_back(r, t); });
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, artifact);
  // The first attempt uses the normal client and asks for everything; the retry switches to the
  // other client and names the offset.
  EXPECT_EQ(h.log, (std::vector<std::string>{"normal whole", "ipv4 bytes=300000-"}));
  EXPECT_EQ(h.waits, (std::vector<Millis>{Millis(500)}));
  // One report at 256 KiB or more, none at the cut (no end of body), one at the end.
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{300000, 400000}, {400000, 400000}}));
}

TEST(Download, AnswersToTheRangeRequestDecideTheBufferAndTotal) {
  {
    // A 200 to the range request: the server sends everything again and the buffer starts over.
    Harness h;
    // Three bytes are held after the cut. Had they been kept when the 200 arrived, the result
    // would be abcabcdef, which is also over the limit of 6.
    h.script.push_back({.pieces = {"abc"}, .cut = true});
    h.script.push_back({.status = 200, .headers = {{"Content-Length", "6"}}, .pieces = {"abcdef"}});
    auto got = h.fetcher.download(Context::Background(), "https://dl.test/a", 6, nullptr);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, "abcdef");
    EXPECT_EQ(h.log.back(), "ipv4 bytes=3-");
  }
  {
    // A 206 whose Content-Range names a total of 1000 sets the total the progress shows.
    Harness h;
    h.script.push_back({.pieces = {std::string(10, 'a')}, .cut = true});
    // The 10 bytes held and 990 more make 1000. The size of 2000 passed below is an upper bound,
    // so the shorter body still succeeds, and the total shown moves from 2000 to the announced
    // 1000.
    h.script.push_back({.status = 206, .headers = {{"Content-Range", "bytes 10-999/1000"}},
                        .pieces = {std::string(990, 'b')}});
    int64_t last_total = 0;
    auto got = h.fetcher.download(Context::Background(), "https://dl.test/a", 2000,
                                  [&](int64_t, int64_t t) { last_total = t; });
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->size(), 1000u);
    EXPECT_EQ(last_total, 1000);
  }
}

// Failing answers use up all three attempts, while a size out of range is refused before any
// request, which the request count of 0 proves.
TEST(Download, FailuresAndLimits) {
  struct Case {
    const char* name;
    std::vector<Scripted> script;
    // The size given to download, which is also the limit on received bytes: 11 bytes against 10
    // fail.
    int64_t size;
    const char* want;
    size_t requests;
  } cases[] = {
      {"three failing attempts", {{.status = 503}, {.status = 503}, {.status = 503}}, 10,
       "GET https://dl.test/a: 503 Service Unavailable", 3},
      {"more than the manifest lists", {{.pieces = {std::string(11, 'a')}}, {.pieces = {std::string(11, 'a')}},
                                        {.pieces = {std::string(11, 'a')}}},
       10, "more than the 10 bytes the manifest lists", 3},
      {"a body that stalls", {{.stall = true}, {.stall = true}, {.stall = true}}, 10, "no data for 60 s", 3},
      {"no size", {}, 0, "update: artifact size 0 is out of range", 0},
      {"negative size", {}, -5, "update: artifact size -5 is out of range", 0},
      {"larger than memory should hold", {}, kMaxArtifactBytes + 1, "is out of range", 0},
  };
  // Not const, because the scripted answers are moved out of each case.
  for (Case& c : cases) {
    Harness h;
    for (Scripted& s : c.script) h.script.push_back(std::move(s));
    auto got = h.fetcher.download(Context::Background(), "https://dl.test/a", c.size, nullptr);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << c.name << ": " << got.error().Text();
    EXPECT_EQ(h.log.size(), c.requests) << c.name;
    // Three attempts have two waits between them; none follows the last failure.
    if (c.requests == 3) EXPECT_EQ(h.waits, (std::vector<Millis>{Millis(500), Millis(1000)})) << c.name;
  }
}

// The context is cancelled from inside the wait function, so the end falls between two attempts.
// The result must carry the cancel code and not the text "refused", and no second attempt may run.
TEST(RetryTransient, AContextThatEndsDuringAWaitEndsAtOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int attempts = 0;
  std::vector<Millis> waits;
  Status s = retryTransient(ctx, [&](const Context& c, Millis d) {
    waits.push_back(d);
    cancel();
    return c.Done();
  }, [&](int) -> Status {
    ++attempts;
    return Error::New("refused");
  });
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Has(kCanceledCode)) << s.error().Text();
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(waits.size(), 1u);
  // Succeeding on the second attempt after one wait.
  attempts = 0;
  Status ok = retryTransient(Context::Background(), [](const Context&, Millis) { return false; },
                             [&](int n) -> Status { return ++attempts, n == 2 ? Ok() : Status(Error::New("x")); });
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(attempts, 2);
}

// A 206 is refused although its body is fine, since a plain fetch never asks for a part. In the
// cap case the first piece fills the limit of 10 exactly and passes; the one byte after it fails.
TEST(FetchBytes, OnlyA200WithinTheCapCounts) {
  struct Case {
    Scripted answer;
    size_t limit;
    const char* want;  // "" for success with body "ok"
  } cases[] = {
      {{.pieces = {"ok"}}, 10, ""},
      {{.status = 404}, 10, "GET https://dl.test/s: 404 Not Found"},
      {{.status = 206, .pieces = {"ok"}}, 10, "GET https://dl.test/s: 206 Partial Content"},
      {{.pieces = {"0123456789", "a"}}, 10, "larger than 10 bytes"},
  };
  for (Case& c : cases) {
    Harness h;
    // Each failure is retried, so the same answer is queued for all three attempts. With a single
    // copy the last error would be "connection refused" and hide the one under test.
    for (int i = 0; i < 3; ++i) h.script.push_back(c.answer);
    auto got = h.fetcher.fetchBytes(Context::Background(), "https://dl.test/s", c.limit);
    if (*c.want == '\0') {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, "ok");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
    }
  }
  EXPECT_EQ(totalFromContentRange("bytes 0-9/1000"), 1000);
  // A server sends "*" when it does not know the full length, and that reads as 0, as a missing
  // header does.
  EXPECT_EQ(totalFromContentRange("bytes 0-9/*"), 0);
  EXPECT_EQ(totalFromContentRange(""), 0);
  // Blanks around the number are trimmed before parsing.
  EXPECT_EQ(totalFromContentRange("bytes 0-9/ 77 "), 77);
}

}  // namespace
}  // namespace vusk::desktop::update
