// Requests that reach their server without a proxy, against peers that fail in each way a
// transfer can: the failures read as they always did (callers and users match these texts),
// kept connections serve the next request, and TLS trusts only what it was told to.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "internal/base/listen_socket.h"
#include "internal/netclient/http_client.h"
#include "internal/netclient/test_proxies.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::netclient {
namespace {

using namespace std::chrono_literals;

// One accepted connection of a scripted server, in the clear or under TLS. What TLS writes
// goes through memory and on to the socket in Send, whole or a byte per segment.
struct Peer {
  Peer(int fd) : fd(fd) {}  // NOLINT: the scripts in the clear take the descriptor itself
  operator int() const { return fd; }
  int fd = -1;
  SSL* ssl = nullptr;
  BIO* out = nullptr;  // TLS's output, not yet sent
};

// The certificate and key of 127.0.0.1, made once, and a server context that uses them.
struct LocalTLS {
  vusk::testing::TempDir dir;
  std::string ca_file = dir.path().string() + "/local.pem";
  SSL_CTX* server = nullptr;
  static const LocalTLS* Get() {
    static const LocalTLS* made = [] {
      if (std::system("command -v openssl >/dev/null") != 0) return static_cast<LocalTLS*>(nullptr);
      auto* tls = new LocalTLS();
      const std::string d = tls->dir.path().string();
      if (std::system(("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                       "-keyout local.key -out local.pem -days 2 -subj /CN=local -addext subjectAltName=IP:127.0.0.1 "
                       "2>/dev/null").c_str()) != 0) {
        return static_cast<LocalTLS*>(nullptr);
      }
      tls->server = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_file(tls->server, (d + "/local.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(tls->server, (d + "/local.key").c_str(), SSL_FILETYPE_PEM) != 1) {
        return static_cast<LocalTLS*>(nullptr);
      }
      return tls;
    }();
    return made;
  }
};

// A server on 127.0.0.1 that runs `script` on each accepted connection (after reading the
// request head), up to `connections` of them; under TLS when given a server context.
class ScriptedServer {
 public:
  using Script = std::function<void(Peer& peer, int index)>;
  ScriptedServer(int connections, Script script, SSL_CTX* tls = nullptr) : tls_(tls != nullptr) {
    fd_ = testing::ListenOnLoopback(port_);
    thread_ = std::jthread([this, connections, tls, script = std::move(script)] {
      for (int i = 0; i < connections; i++) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        accepted_++;
        Peer peer(c);
        if (tls != nullptr) {
          peer.ssl = SSL_new(tls);
          SSL_set_fd(peer.ssl, c);
          if (SSL_accept(peer.ssl) == 1) {
            // The socket's BIO stays the read side; the write side becomes memory. SSL_set_fd
            // gave the connection a reference for each side, so dropping the write side's
            // leaves the read side its own.
            peer.out = BIO_new(BIO_s_mem());
            SSL_set0_wbio(peer.ssl, peer.out);
            script(peer, i);
          }
          SSL_free(peer.ssl);
        } else {
          script(peer, i);
        }
        close(c);
      }
    });
  }
  ~ScriptedServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_ = {};
    close(fd_);
  }
  std::string Url() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  const bool tls_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

// Reads up to `n` bytes of what the client sent (decrypted under TLS).
ssize_t Receive(const Peer& peer, char* buf, size_t n) {
  if (peer.ssl == nullptr) return recv(peer.fd, buf, n, 0);
  return SSL_read(peer.ssl, buf, static_cast<int>(n));
}

// Reads one request head with what came with it (requests here carry small bodies).
std::string ReadHead(const Peer& peer) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = Receive(peer, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

// Reads until the client closes.
void Drain(const Peer& peer) {
  char c;
  while (Receive(peer, &c, 1) > 0) {
  }
}

// False once the client went away. `cut`: a segment per byte (under TLS a record per byte of
// `bytes`, and each byte of the records in a segment of its own).
bool Send(const Peer& peer, std::string_view bytes, bool cut = false) {
  auto put = [&](std::string_view b) {
    if (!cut) return send(peer.fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    for (char c : b) {
      if (send(peer.fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
      std::this_thread::sleep_for(peer.ssl != nullptr ? 100us : 1ms);
    }
    return true;
  };
  if (peer.ssl == nullptr) return put(bytes);
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = cut ? 1 : bytes.size() - at;
    if (SSL_write(peer.ssl, bytes.data() + at, static_cast<int>(n)) <= 0) return false;
    at += n;
    char* data = nullptr;
    const long pending = BIO_get_mem_data(peer.out, &data);
    const bool sent = put(std::string_view(data, static_cast<size_t>(pending)));
    (void)BIO_reset(peer.out);
    if (!sent) return false;
  }
  return true;
}

// `pattern` with "#" for a run of digits (a port, a time) and "*" for anything.
bool Matches(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    for (size_t i = 0; i <= text.size(); i++) {
      if (Matches(text.substr(i), pattern.substr(1))) return true;
    }
    return false;
  }
  if (pattern[0] == '#') {
    size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') n++;
    return n > 0 && Matches(text.substr(n), pattern.substr(1));
  }
  return !text.empty() && text[0] == pattern[0] && Matches(text.substr(1), pattern.substr(1));
}

int ClosedPort() {
  int port = 0;
  int fd = testing::ListenOnLoopback(port);
  close(fd);
  return port;
}

TEST(DirectTransport, FailuresReadAsBefore) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    std::string pattern;  // the whole text after the request's name
    std::string_view code;
    bool read_fails = false;  // the failure shows while the body is read
    Millis timeout{0};
  } cases[] = {
      {"nothing at all", [](int fd, int) { ReadHead(fd); }, "Empty reply from server: EOF", kEOFCode},
      {"body cut short",
       [](int fd, int) {
         ReadHead(fd);
         Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
       },
       "transfer closed with 97 bytes remaining to read: unexpected EOF", kUnexpectedEOFCode, true},
      {"chunks cut short",
       [](int fd, int) {
         ReadHead(fd);
         Send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
       },
       "transfer closed with outstanding read data remaining: unexpected EOF", kUnexpectedEOFCode, true},
      {"whole-request time-out",
       [](int fd, int) {
         ReadHead(fd);
         Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
         std::this_thread::sleep_for(1s);
       },
       "Operation timed out after # milliseconds with 3 out of 100 bytes received", "", true, 300ms},
      {"garbage", [](int fd, int) {
         ReadHead(fd);
         Send(fd, "SMTP ready\r\n\r\n");
       },
       "Weird server reply: *", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(1, c.script);
    auto client = NewClientWithSelector(nullptr, {.Timeout = c.timeout});
    const std::string url = server.Url() + "/x";
    auto resp = client->Do(Context::Background(), {.URL = url});
    std::optional<Error> err;
    if (c.read_fails) {
      ASSERT_TRUE(resp.ok()) << resp.error().Text();
      auto body = ReadAll(**resp, 1 << 16);
      ASSERT_FALSE(body.ok());
      err = body.error();
    } else {
      ASSERT_FALSE(resp.ok());
      err = resp.error();
      EXPECT_EQ(err->Text().rfind("Get \"" + url + "\": ", 0), 0u) << err->Text();
    }
    std::string text = err->Text();
    if (!c.read_fails) text = text.substr(text.find("\": ") + 3);
    EXPECT_TRUE(Matches(text, c.pattern)) << text;
    ASSERT_NE(err->Find<NetError>(), nullptr);
    EXPECT_EQ(err->Find<NetError>()->timeout, c.timeout.count() > 0);
    if (!c.code.empty()) EXPECT_TRUE(err->Has(c.code)) << text;
  }

  auto client = NewClientWithSelector(nullptr, {});
  const int port = ClosedPort();
  auto refused = client->Do(Context::Background(), {.URL = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Matches(refused.error().Text(), "Get \"http://127.0.0.1:#/\": Failed to connect to 127.0.0.1 port # after "
                                              "# ms: Couldn't connect to server"))
      << refused.error().Text();
}

// The request as libcurl wrote it: a Host with the port, "Accept: */*", the URL's credentials
// as Basic authorization, the caller's headers in order (an empty one sent empty), the path
// without dot segments and the fragment, a length for a body.
TEST(DirectTransport, RequestsAreWrittenAsBefore) {
  std::string seen;
  ScriptedServer server(1, [&](int fd, int) {
    seen = ReadHead(fd);
    Send(fd, "HTTP/1.1 204 No Content\r\n\r\n");
  });
  auto client = NewClientWithSelector(nullptr, {});
  const std::string port = std::to_string(server.Port());
  auto resp = client->Do(Context::Background(),
                         {.Method = "POST",
                          .URL = "http://ds:p%40ss@127.0.0.1:" + port + "/v1/../chat/./go?stream=1#top",
                          .Headers = {{"X-Empty", ""}, {"Content-Type", "application/json"}, {"Content-Length", "99"}},
                          .Body = "{}"});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ((*resp)->Status(), 204);
  EXPECT_EQ(seen, "POST /chat/go?stream=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                      "\r\nAuthorization: Basic ZHM6cEBzcw==\r\nAccept: */*\r\nX-Empty:\r\n"
                      "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
}

// A kept connection carries the next request; one the server closed meanwhile is replaced
// without the caller seeing it.
TEST(DirectTransport, KeptConnectionsServeTheNextRequest) {
  ScriptedServer kept(1, [](int fd, int) {
    for (int i = 0; i < 2; i++) {
      ReadHead(fd);
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  ScriptedServer closing(2, [](int fd, int) {
    ReadHead(fd);
    Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    shutdown(fd, SHUT_WR);
  });
  for (ScriptedServer* server : {&kept, &closing}) {
    auto client = NewClientWithSelector(nullptr, {});
    for (int i = 0; i < 2; i++) {
      auto resp = client->Do(Context::Background(), {.URL = server->Url() + "/r"});
      ASSERT_TRUE(resp.ok()) << i << ": " << resp.error().Text();
      EXPECT_EQ(*ReadAll(**resp, 16), "ok");
      // Let the closing server's goodbye arrive before the next request.
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_EQ(kept.Accepted(), 1);
  EXPECT_EQ(closing.Accepted(), 2);
}

// The ways a test reaches its server: in the clear, and under TLS (skipped without openssl).
struct Wire {
  const char* name;
  bool tls;
};
constexpr Wire kWires[] = {{"plain", false}, {"tls", true}};

// The server context and the client's CA file of a wire; false when TLS cannot be had here.
bool WireSetup(const Wire& wire, SSL_CTX*& server, std::string& ca_file) {
  server = nullptr;
  ca_file.clear();
  if (!wire.tls) return true;
  const LocalTLS* tls = LocalTLS::Get();
  if (tls == nullptr) return false;
  server = tls->server;
  ca_file = tls->ca_file;
  return true;
}

// A response that comes a byte at a time (every cut of its framing: the head, chunk sizes and
// their extensions, the last chunk; under TLS also every cut of every record) reads as one sent
// whole, and its connection is kept.
TEST(DirectTransport, AResponseCutAtEveryByteReadsAlike) {
  const char* responses[] = {
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhello, world",
  };
  for (const Wire& wire : kWires) {
    SSL_CTX* tls = nullptr;
    std::string ca_file;
    if (!WireSetup(wire, tls, ca_file)) continue;
    for (const std::string response : responses) {
      SCOPED_TRACE(std::string(wire.name) + ": " + response);
      ScriptedServer server(
          1,
          [&](Peer& peer, int) {
            ReadHead(peer);
            Send(peer, response, true);
            ReadHead(peer);
            Send(peer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
          },
          tls);
      // A byte the parser lost would leave the read waiting: the whole request has its time.
      auto client = NewClientWithSelector(nullptr, {.Timeout = 10s, .CAFile = ca_file});
      for (const char* want : {"hello, world", "ok"}) {
        auto resp = client->Do(Context::Background(), {.URL = server.Url() + "/r"});
        ASSERT_TRUE(resp.ok()) << resp.error().Text();
        EXPECT_EQ(*ReadAll(**resp, 64), want);
      }
      EXPECT_EQ(server.Accepted(), 1);
    }
  }
}

// The state letter of thread `tid` of this process ('S' while it sleeps in a wait).
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

// A wait for the body ends with its request's cancellation, in the clear and under TLS, on a
// new connection and on a kept one, whose last request's wake-up descriptor is gone and whose
// number the new one most likely has. The read ends with the cancellation's error: never as
// the end of a body that is not over.
TEST(DirectTransport, CancellationEndsAWaitForTheBody) {
  for (const Wire& wire : kWires) {
    SSL_CTX* tls = nullptr;
    std::string ca_file;
    if (!WireSetup(wire, tls, ca_file)) continue;
    SCOPED_TRACE(wire.name);
    ScriptedServer server(
        2,
        [](Peer& peer, int index) {
          if (index == 1) {
            ReadHead(peer);
            Send(peer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
          }
          ReadHead(peer);
          Send(peer, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
          Drain(peer);
        },
        tls);
    auto client = NewClientWithSelector(nullptr, {.CAFile = ca_file});
    for (int i = 0; i < 2; i++) {
      if (i == 1) {
        auto kept = client->Do(Context::Background(), {.URL = server.Url() + "/ok"});
        ASSERT_TRUE(kept.ok()) << kept.error().Text();
        EXPECT_EQ(*ReadAll(**kept, 16), "ok");
      }
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      auto resp = client->Do(ctx, {.URL = server.Url() + "/stalls"});
      ASSERT_TRUE(resp.ok()) << i << ": " << resp.error().Text();
      std::string body;
      while (body.size() < 4 && (*resp)->Read(body, std::nullopt).value_or(false)) {
      }
      ASSERT_EQ(body, "part") << i;
      const pid_t reader = gettid();
      std::jthread canceller([&, cancel = cancel] {
        // Once the reader sleeps in its wait for the rest.
        vusk::testing::WaitUntil([&] { return ThreadState(reader) == 'S'; }, 10s, 1ms);
        cancel();
      });
      const auto start = std::chrono::steady_clock::now();
      auto more = (*resp)->Read(body, std::chrono::steady_clock::now() + 20s);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << i;
      ASSERT_FALSE(more.ok()) << i;
      ASSERT_TRUE(ctx.Err().has_value()) << i;
      EXPECT_EQ(more.error().Text(), ctx.Err()->Text()) << i;
    }
    EXPECT_EQ(server.Accepted(), 2);
  }
}

// A read of the body ends at its own deadline, in the clear and under TLS, however long the
// waits before it were allowed to be, and not before it; a peer that never stops sending cannot
// outlast it either.
TEST(DirectTransport, ABodyReadEndsAtItsDeadline) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
  } cases[] = {
      {"stalled",
       [](Peer& peer, int) {
         ReadHead(peer);
         Send(peer, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab");
         std::this_thread::sleep_for(50ms);
         Send(peer, "cd");
         Drain(peer);
       }},
      {"flooding",
       [](Peer& peer, int) {
         ReadHead(peer);
         Send(peer, "HTTP/1.1 200 OK\r\n\r\nabcd");
         const std::string filler(1024, 'x');
         const auto until = std::chrono::steady_clock::now() + 10s;
         while (std::chrono::steady_clock::now() < until && Send(peer, filler)) {
         }
       }},
  };
  for (const Wire& wire : kWires) {
    SSL_CTX* tls = nullptr;
    std::string ca_file;
    if (!WireSetup(wire, tls, ca_file)) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(wire.name) + ": " + c.name);
      ScriptedServer server(1, c.script, tls);
      auto client = NewClientWithSelector(nullptr, {.CAFile = ca_file});
      auto resp = client->Do(Context::Background(), {.URL = server.Url() + "/body"});
      ASSERT_TRUE(resp.ok()) << resp.error().Text();
      std::string body;
      while (body.size() < 4 && (*resp)->Read(body, std::chrono::steady_clock::now() + 10s).value_or(false)) {
      }
      ASSERT_EQ(body.substr(0, 4), "abcd");
      for (const auto wait : {200ms, 30ms}) {
        const auto start = std::chrono::steady_clock::now();
        Result<bool> more = true;
        while (more.ok() && *more && std::chrono::steady_clock::now() - start < 5s) {
          body.clear();
          more = (*resp)->Read(body, start + wait);
        }
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(more.ok()) << wait.count();
        EXPECT_TRUE(more.error().Has(kReadDeadlineCode)) << more.error().Text();
        EXPECT_GE(took, wait);
        EXPECT_LT(took, wait + 1s);
      }
    }
  }
}

// TLS trusts the CA file given (or the system's), checks the host name or address exactly, and
// says why a connection was refused as libcurl did.
TEST(DirectTransport, TLSVerifiesThePeerAndItsName) {
  if (std::system("command -v openssl >/dev/null") != 0) GTEST_SKIP() << "openssl missing";
  vusk::testing::TempDir dir;
  const std::string d = dir.path().string();
  auto make_cert = [&](const std::string& name, const std::string& san) {
    return std::system(("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                        name + ".key -out " + name + ".pem -days 2 -subj /CN=" + name + " -addext subjectAltName=" + san +
                        " 2>/dev/null")
                           .c_str());
  };
  ASSERT_EQ(make_cert("local", "IP:127.0.0.1"), 0);
  ASSERT_EQ(make_cert("other", "DNS:other.test"), 0);
  auto serve = [](httplib::SSLServer& tls, std::thread& thread) {
    tls.Get("/t", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
    tls.set_keep_alive_max_count(1);
    tls.set_socket_options(vusk::ExclusiveListenSocket);
    int port = tls.bind_to_any_port("127.0.0.1");
    thread = std::thread([&tls] { tls.listen_after_bind(); });
    return "https://127.0.0.1:" + std::to_string(port) + "/t";
  };
  httplib::SSLServer local((d + "/local.pem").c_str(), (d + "/local.key").c_str());
  httplib::SSLServer other((d + "/other.pem").c_str(), (d + "/other.key").c_str());
  std::thread local_thread, other_thread;
  const std::string local_url = serve(local, local_thread);
  const std::string other_url = serve(other, other_thread);
  ScriptedServer plain(1, [](int fd, int) {
    char hello[4096];
    (void)!recv(fd, hello, sizeof hello, 0);  // a TLS greeting, answered in the clear
    Send(fd, "HTTP/1.1 400 Bad\r\nContent-Length: 0\r\n\r\n");
  });
  ScriptedServer hangs_up(1, [](int fd, int) {
    char buf[16];
    (void)!recv(fd, buf, sizeof buf, 0);
    shutdown(fd, SHUT_WR);
    std::this_thread::sleep_for(200ms);
  });

  struct Case {
    const char* name;
    std::string url, ca_file, pattern;
  } cases[] = {
      {"trusted", local_url, d + "/local.pem", ""},
      {"unknown authority", local_url, "", "SSL certificate problem: self-signed certificate"},
      {"another name", other_url, d + "/other.pem",
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"missing CA file", local_url, d + "/none.pem", "error setting certificate file: " + d + "/none.pem"},
      {"no TLS at all", "https://127.0.0.1:" + std::to_string(plain.Port()) + "/",
       "", "OpenSSL/#.#.#: error:*:SSL routines::wrong version number"},
      {"closed in the handshake", "https://127.0.0.1:" + std::to_string(hangs_up.Port()) + "/", "",
       "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to 127.0.0.1:" + std::to_string(hangs_up.Port()) + " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClientWithSelector(nullptr, {.CAFile = c.ca_file});
    auto resp = client->Do(Context::Background(), {.URL = c.url});
    if (c.pattern.empty()) {
      ASSERT_TRUE(resp.ok()) << resp.error().Text();
      EXPECT_EQ(*ReadAll(**resp, 16), "tls");
      continue;
    }
    ASSERT_FALSE(resp.ok());
    const std::string text = resp.error().Text();
    EXPECT_TRUE(Matches(text.substr(text.find("\": ") + 3), c.pattern)) << text;
    EXPECT_NE(resp.error().Find<NetError>(), nullptr);
  }
  local.stop();
  other.stop();
  local_thread.join();
  other_thread.join();
}

}  // namespace
}  // namespace vusk::netclient
