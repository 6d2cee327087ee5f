/*
 * Tests the audio transcription tool from the file on disk to the text handed back, with speech
 * endpoints that listen on loopback. The fixture writes one recording into a temporary workspace,
 * points the environment at its own server and builds the tool; a test that needs another endpoint
 * overrides the variable again before calling. Canned answers come from the support library's
 * server, while a raw socket endpoint serves the test that compares the request byte for byte.
 * Path and size rules are exercised on readAudioFile directly.
 */
#include "internal/tool/builtin/transcribe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace vusk::builtin {
namespace {

namespace fs = std::filesystem;
using vusk::testing::EnvOverride;
using vusk::testing::HttpResponse;
using vusk::testing::HttpTestServer;
using vusk::testing::TempDir;

// The bare token. The fixture puts it into the environment with a space on each side, so finding
// it directly between the header name and CRLF shows that it was trimmed.
constexpr const char* kToken = "relay-token-5b1f";

// A loopback endpoint that keeps each request exactly as it came over the wire (the test server
// of the support library parses multipart bodies away) and answers with a fixed JSON text.
class RawEndpoint {
 public:
  explicit RawEndpoint(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero, so the kernel picks a free port and getsockname reads it back for
    // Url(). Listening starts before the thread does, so a client that connects at once waits in
    // the backlog instead of being refused.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  ~RawEndpoint() {
    // The loop sees the stop request after at most one 50 ms poll, unless it is serving a
    // connection. The socket is closed only after the join, since Loop uses the descriptor until
    // then.
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Loop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[8192];
      size_t need = std::string::npos;
      // need stays npos until the blank line after the headers has arrived, then becomes the full
      // length of the request. If that blank line is found at offset 200 and Content-Length is 50,
      // need is 200 + 4 + 50 = 254. The test cl < end ignores a match inside the body and also
      // covers a missing header, because npos is not smaller than end.
      while (need == std::string::npos || req.size() < need) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        size_t end = req.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          size_t cl = req.find("Content-Length: ");
          need = end + 4 + (cl < end ? std::stoul(req.substr(cl + 16)) : 0);
        }
      }
      {
        // Stored before the answer goes out, so a caller that has received its result finds the
        // request in Requests().
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(answer_.size()) + "\r\nConnection: close\r\n\r\n" + answer_;
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  const std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;  // guards requests_
  std::vector<std::string> requests_;
  std::jthread thread_;
};

// A workspace with one recording and the fake speech endpoint named in the environment.
class TranscribeAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Eleven bytes: "RIFF", a NUL, 0x01 and "audio". The length is given because a plain literal
    // would end at the NUL, and the literal is split because "\x01a" would take the "a" as another
    // hex digit. The quotes in the file name test its escaping in the form.
    ws_.Write(".vusk/attachments/rec \"1\".m4a", std::string("RIFF\0\x01" "audio", 11));
    tool_ = MakeTranscribeAudio(ws_.path().string());
  }
  tool::CallResult Call(const std::string& args) const {
    return tool_->Execute(tool::CallContext{}, args);
  }

  TempDir ws_;
  HttpTestServer asr_;
  // Reads asr_.Url(), so it must stay declared after asr_. The leading space and the two trailing
  // slashes have to be stripped before the request path is appended.
  EnvOverride endpoint_{"VUSK_ASR_ENDPOINT", " " + asr_.Url() + "//"};
  EnvOverride token_{"VUSK_ASR_REQUEST_TOKEN", std::string(" ") + kToken + " "};
  tool::ToolPtr tool_;
};

TEST_F(TranscribeAudioTest, PostsTheFormWithTheToken) {
  RawEndpoint raw(R"({"text":"你好，法官","x":1})");
  EnvOverride endpoint("VUSK_ASR_ENDPOINT", raw.Url() + "/");
  struct Case {
    std::string args;
    // The expected language field; nullopt means that the form has no such part. A missing or
    // empty language falls back to "zh", and "auto" leaves the part out.
    std::optional<std::string> language_part;
  };
  const Case cases[] = {
      {R"({"file_path":".vusk/attachments/rec \"1\".m4a"})", "zh"},
      {R"({"file_path":".vusk/attachments/rec \"1\".m4a","language":""})", "zh"},
      {R"({"file_path":".vusk/attachments/rec \"1\".m4a","language":"en"})", "en"},
      {R"({"file_path":".vusk/attachments/rec \"1\".m4a","language":"auto"})", std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.args);
    tool::CallResult r = Call(c.args);
    ASSERT_TRUE(r.ok()) << r.Err->Text();
    EXPECT_EQ(r.Text, "你好，法官");
    auto reqs = raw.Requests();
    ASSERT_EQ(reqs.size(), i + 1);
    const std::string& req = reqs[i];
    EXPECT_EQ(req.rfind("POST /v1/audio/transcriptions HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find(std::string("\r\nX-VUSK-ASR-Token: ") + kToken + "\r\n"), std::string::npos);
    const std::string marker = "\r\nContent-Type: multipart/form-data; boundary=";
    const size_t at = req.find(marker);
    ASSERT_NE(at, std::string::npos) << req;
    // The boundary is chosen by the client, so it is cut out of the header: from the end of marker
    // to the next CRLF. The search starts at at + 2 to step over the CRLF that marker itself
    // begins with.
    const std::string b = req.substr(at + marker.size(), req.find("\r\n", at + 2) - at - marker.size());
    std::string want = "--" + b +
                       "\r\nContent-Disposition: form-data; name=\"file\"; "
                       "filename=\"rec \\\"1\\\".m4a\"\r\nContent-Type: "
                       "application/octet-stream\r\n\r\n" +
                       std::string("RIFF\0\x01" "audio", 11) + "\r\n--" + b +
                       "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nparaformer-zh";
    if (c.language_part) {
      want += "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\n" +
              *c.language_part;
    }
    want += "\r\n--" + b + "--\r\n";
    EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), want);
  }
}

TEST_F(TranscribeAudioTest, EndpointAnswers) {
  HttpResponse redirect = HttpResponse::Text("", 302);
  redirect.headers = {{"Location", "/elsewhere"}};
  struct Case {
    HttpResponse reply;
    bool ok;
    // Compared as a prefix, so the row with the HTML answer need not spell out the parser's own
    // message.
    std::string want;
  };
  const Case cases[] = {
      {HttpResponse::Json(R"({"text":""})"), true,
       "(transcription returned empty — the audio may contain no speech)"},
      {HttpResponse::Json("null"), true,
       "(transcription returned empty — the audio may contain no speech)"},
      {HttpResponse::Json("[1]"), false,
       "transcribe_audio: ASR engine unreachable: parse response: the answer is not a JSON object"},
      {HttpResponse::Text("<html>"), false,
       "transcribe_audio: ASR engine unreachable: parse response: "},
      {redirect, false, "transcribe_audio: ASR engine unreachable: ASR returned HTTP 302"},
      {HttpResponse::Json(R"({"error":"x"})", 500), false,
       "transcribe_audio: ASR engine unreachable: ASR returned HTTP 500"},
      {HttpResponse::Json(std::string(kMaxASRResponseBytes + 1, ' ')), false,
       "transcribe_audio: ASR engine unreachable: ASR response exceeded the safe size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    asr_.On("POST", "/v1/audio/transcriptions", c.reply);
    tool::CallResult r = Call(R"({"file_path":".vusk/attachments/rec \"1\".m4a"})");
    ASSERT_EQ(r.ok(), c.ok);
    const std::string got = c.ok ? r.Text : r.Err->Text();
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    EXPECT_EQ(got.find(kToken), std::string::npos);
  }
  // Seven rows, one request each: a retry after the 500 would raise the count just as a followed
  // redirect would.
  EXPECT_EQ(asr_.RequestCount(), 7u) << "redirects are not followed";
}

TEST(ConfiguredASRURLs, OnlyPlainLoopbackHttp) {
  struct Case {
    std::optional<std::string> endpoint;
    std::vector<std::string> want;
  };
  const std::string t = "/v1/audio/transcriptions";
  const Case cases[] = {
      {"http://127.0.0.1:9000/", {"http://127.0.0.1:9000" + t}},
      {" http://localhost:9000/// ", {"http://localhost:9000" + t}},
      {"http://LOCALHOST:9000", {"http://LOCALHOST:9000" + t}},
      {"http://127.8.9.10:1", {"http://127.8.9.10:1" + t}},
      {"http://[::1]:9000", {"http://[::1]:9000" + t}},
      {"http://127.0.0.1:8765", {}},
      {"http://127.0.0.1:8766", {}},
      {"http://localhost:8787/", {}},
      {"https://127.0.0.1:9000", {}},
      {"http://example.com:9000", {}},
      {"http://10.0.0.1:9000", {}},
      {"http://127.0.0.1:9000/asr", {}},
      {"http://127.0.0.1:9000?x=1", {}},
      {"http://127.0.0.1:9000#f", {}},
      {"http://127.0.0.1", {}},
      {"http://127.0.0.1:80", {"http://127.0.0.1:80" + t}},  // the default port, named
      {"http://u:p@127.0.0.1:9000", {}},
      {"", {}},
      {std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint.value_or("(unset)"));
    EnvOverride env("VUSK_ASR_ENDPOINT", c.endpoint);
    EXPECT_EQ(configuredASRURLs(), c.want);
  }
}

TEST_F(TranscribeAudioTest, ForbiddenPortsMakeTheEngineUnavailable) {
  for (const char* endpoint : {"http://127.0.0.1:8765", "http://localhost:8766", "http://[::1]:8787"}) {
    SCOPED_TRACE(endpoint);
    EnvOverride env("VUSK_ASR_ENDPOINT", endpoint);
    tool::CallResult r = Call(R"({"file_path":".vusk/attachments/rec \"1\".m4a"})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.Err->Text(), "transcribe_audio: ASR engine is unavailable");
    // Path checks come first.
    tool::CallResult missing = Call(R"({"file_path":"nope.wav"})");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.Err->Text(), "transcribe_audio: audio file is unavailable");
  }
  EXPECT_EQ(asr_.RequestCount(), 0u);
}

TEST_F(TranscribeAudioTest, PathRules) {
  TempDir outside;
  outside.Write("o.wav", "x");
  ws_.Write("dir/a.wav", "a");
  fs::create_symlink(outside / "o.wav", ws_ / "link.wav");
  fs::create_symlink(outside.path(), ws_ / "linked_dir");
  struct Case {
    std::string path;
    std::string want;  // empty: accepted
  };
  // The two links fail differently. "link.wav" is the last component, so the O_PATH probe opens
  // the link itself and fstat shows that it is not a regular file; "linked_dir" lies on the way,
  // so openat2 fails and there is no descriptor to examine.
  const Case cases[] = {
      {(ws_ / "dir/a.wav").string(), ""},
      {"  dir/./a.wav ", ""},
      {"", "transcribe_audio: file_path is required"},
      {"   ", "transcribe_audio: file_path is required"},
      {(outside / "o.wav").string(), "transcribe_audio: audio path is outside the current workspace"},
      {"../x.wav", "transcribe_audio: audio path is outside the current workspace"},
      {"dir/../../x.wav", "transcribe_audio: audio path is outside the current workspace"},
      {"link.wav", "transcribe_audio: audio file must be a regular file"},
      {"linked_dir/o.wav", "transcribe_audio: audio file is unavailable"},
      {"dir", "transcribe_audio: audio file must be a regular file"},
      {"gone.wav", "transcribe_audio: audio file is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = readAudioFile(ws_.path().string(), c.path);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->bytes, "a");
      EXPECT_EQ(got->name, "a.wav");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
  tool::CallResult invalid = Call(R"({"file_path":3})");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.Err->Text().rfind("transcribe_audio: invalid args: ", 0), 0u);
}

TEST_F(TranscribeAudioTest, SizeLimit) {
  // Sparse files: the limit itself is accepted, one byte more is refused before reading.
  const fs::path at = ws_ / "limit.wav", over = ws_ / "over.wav";
  ws_.Write("limit.wav", "");
  ws_.Write("over.wav", "");
  ASSERT_EQ(truncate(at.c_str(), kMaxTranscribeAudioBytes), 0);
  ASSERT_EQ(truncate(over.c_str(), kMaxTranscribeAudioBytes + 1), 0);
  auto ok = readAudioFile(ws_.path().string(), "limit.wav");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  // The full length matters here: it shows that the one byte asked for beyond the limit does not
  // turn an exact fit into a refusal.
  EXPECT_EQ(ok->bytes.size(), kMaxTranscribeAudioBytes);
  auto refused = readAudioFile(ws_.path().string(), "over.wav");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "transcribe_audio: audio file exceeds the 200 MB limit");
}

}  // namespace
}  // namespace vusk::builtin
