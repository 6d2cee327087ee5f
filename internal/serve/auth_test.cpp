/*
 * Checks the access gate by sending real HTTP requests to a loopback server, and calls its helpers
 * for mode names, redirect targets, loopback hosts, passwords and rate limits directly. A test
 * builds a gate with MakeGate, puts it behind a GateServer and reads status, body and cookies from
 * the replies of a plain client. The password tests share one bcrypt hash but get their own
 * temporary folder and two clocks, which they move by hand instead of sleeping. The gate is held
 * by reference, so it must be declared before the server that uses it.
 */
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/listen_socket.h"
#include "internal/serve/auth_gate.h"
#include "internal/serve/request_util.h"
#include "tests/support/temp_dir.h"

namespace vusk::serve {
namespace {

using httplib::Headers;

// A real server on 127.0.0.1 whose every route passes the gate, then answers "ok".
class GateServer {
 public:
  // Binding happens before the thread starts, so port_ is final when Client() reads it. The
  // constructor then polls until the accept loop runs, so a request or a stop() cannot come before
  // it.
  explicit GateServer(AuthGate& gate) {
    // On a refusal Admit has already filled `res`, so the handler must add nothing; a body set
    // here would replace the gate's own reply.
    auto handler = [&gate](const httplib::Request& req, httplib::Response& res) {
      if (gate.Admit(req, res)) res.set_content("ok", "text/plain");
    };
    svr_.Get(".*", handler);
    svr_.Post(".*", handler);
    svr_.Put(".*", handler);
    svr_.set_socket_options(ExclusiveListenSocket);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // stop() makes listen_after_bind return, which lets join() finish. The join has to come before
  // thread_ is destroyed, because destroying a joinable std::thread ends the process.
  ~GateServer() {
    svr_.stop();
    thread_.join();
  }
  // The client keeps no cookies and by default follows no redirects. Tests therefore see each 302
  // itself and must send back cookies by hand in a Cookie header.
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }
  int port() const { return port_; }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

std::unique_ptr<AuthGate> MakeGate(GateOptions opts) {
  auto gate = AuthGate::New(std::move(opts));
  EXPECT_TRUE(gate.ok()) << gate.error().Text();
  return std::move(*gate);
}

// A reply may carry several Set-Cookie headers, as a successful login does when it clears one
// cookie and sets another. They are joined one per line so that a test can search them all at
// once. `r` must hold a response.
std::string SetCookies(const httplib::Result& r) {
  std::string all;
  for (auto [it, end] = r->headers.equal_range("Set-Cookie"); it != end; ++it) all += it->second + "\n";
  return all;
}

TEST(NormalizeAuthMode, NamesAndRefusals) {
  struct Case {
    std::string in, want, error;
  } cases[] = {
      {" Token ", "token", ""},
      {"", "none", ""},
      {"PASSWORD", "password", ""},
      {"none", "none", ""},
      {" Basic", "", "auth mode must be none, token, or password, got \"basic\""},
  };
  // An empty `error` marks a name that must be accepted. The refusal quotes the normalized name,
  // so " Basic" is reported as "basic".
  for (const auto& c : cases) {
    auto got = NormalizeAuthMode(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(SafeRedirectTarget, OnlyLocalPaths) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"//evil.example/x", "/"},
      {"/\\evil.example", "/"},
      {"\\\\evil.example", "/"},
      {"https://evil.example/a", "/"},
      {"history", "/"},
      {"", "/"},
      {"  /a?b=1#frag", "/a?b=1"},
      {"/history", "/history"},
      {"/a\r\nSet-Cookie: x=1", "/"},
      {"/案件", "/%E6%A1%88%E4%BB%B6"},
  };
  // A target survives when it starts with a single slash. Browsers read a backslash like a slash,
  // so "/\\" is refused as "//" is, and a line break would start a new header. The fragment is
  // dropped, and non-ASCII text is percent-encoded byte by byte from UTF-8, so the two characters
  // become six escapes.
  for (const auto& c : cases) EXPECT_EQ(SafeRedirectTarget(c.in), c.want) << c.in;
}

TEST(LoopbackHost, Forms) {
  struct Case {
    std::string host;
    bool want;
  } cases[] = {{"localhost:8080", true}, {"LOCALHOST", true}, {"127.0.0.1", true},
               {"127.8.9.1:1", true},    {"[::1]:80", true},   {"::1", true},
               {"192.168.1.5:80", false}, {"", false},          {"localhost.evil.example", false},
               {"127.0.0.1.evil.example", false}};
  // The port and the brackets are stripped and case is ignored, but the whole host must match:
  // "localhost.evil.example" and "127.0.0.1.evil.example" merely begin like a loopback name. Any
  // 127.x.x.x address counts, not just 127.0.0.1.
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.want) << c.host;
}

TEST(Passwords, BcryptHashAndVerify) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash.ok()) << hash.error().Text();
  // The prefix names the bcrypt variant 2b and cost 12.
  EXPECT_EQ(hash->rfind("$2b$12$", 0), 0u) << *hash;
  EXPECT_TRUE(VerifyPassword("correct horse", *hash));
  EXPECT_FALSE(VerifyPassword("correct horsE", *hash));
  EXPECT_FALSE(VerifyPassword("correct horse", "not a hash"));
  EXPECT_FALSE(VerifyPassword("correct horse", "$2b$12$short"));
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // end after "a".
  EXPECT_FALSE(HashPassword(std::string("a\0b", 3)).ok());
  // Bcrypt uses at most 72 bytes of a password, so 73 is the first length that must be refused
  // rather than silently cut.
  EXPECT_FALSE(HashPassword(std::string(73, 'x')).ok());
}

TEST(TokenMode, CookieQueryAndRefusals) {
  // The blanks and the line break around the token are trimmed, as when a token is read from a
  // file with a final newline; the requests below use the trimmed form.
  auto gate = MakeGate({.serve = {.AuthMode = "token", .Token = "  s3cret-token \n"}});
  ASSERT_EQ(gate->Mode(), "token");
  ASSERT_EQ(gate->Token(), "s3cret-token");
  GateServer server(*gate);
  auto cli = server.Client();

  // "s3cret" is a true prefix of the token, so it catches a comparison that stops at the shorter
  // length. The bearer case is refused because this gate was given no bearer origin.
  struct Case {
    std::string name, path;
    Headers headers;
    int status;
    std::string location;  // for 302
  } cases[] = {
      {"no credential", "/status", {}, 401, ""},
      {"events too", "/events", {}, 401, ""},
      {"right cookie", "/status", {{"Cookie", "a=1; vusk_token=s3cret-token"}}, 200, ""},
      {"wrong cookie", "/status", {{"Cookie", "vusk_token=s3cret-tokem"}}, 401, ""},
      {"short cookie", "/status", {{"Cookie", "vusk_token=s3cret"}}, 401, ""},
      {"blank cookie", "/status", {{"Cookie", "vusk_token="}}, 401, ""},
      {"bearer is not accepted", "/status", {{"Authorization", "Bearer s3cret-token"}}, 401, ""},
      {"wrong query token", "/status?token=nope", {}, 401, ""},
      {"query token keeps other params", "/sessions?x=1&token=s3cret-token", {}, 302, "/sessions?x=1"},
      {"query token alone", "/?token=s3cret-token", {}, 302, "/"},
      {"wrong cookie, right query", "/a?token=s3cret-token",
       {{"Cookie", "vusk_token=bad"}}, 302, "/a"},
  };
  for (const auto& c : cases) {
    auto r = cli.Get(c.path.c_str(), c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(r->body, "Unauthorized\n") << c.name;
    }
    if (c.status == 302) {
      EXPECT_EQ(r->get_header_value("Location"), c.location) << c.name;
      std::string cookies = SetCookies(r);
      // 2592000 seconds is 30 * 24 * 3600, the value of kSessionDuration.
      EXPECT_NE(cookies.find("vusk_token=s3cret-token; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax"),
                std::string::npos) << cookies;
      EXPECT_EQ(cookies.find("Secure"), std::string::npos) << "loopback host: " << cookies;
    }
  }

  // A LAN host name gets Secure cookies.
  auto lan = cli.Get("/?token=s3cret-token", Headers{{"Host", "192.168.1.20:8787"}});
  ASSERT_TRUE(lan);
  // The connection still runs over loopback; the Host header alone makes the difference here.
  EXPECT_NE(SetCookies(lan).find("; Secure"), std::string::npos);

  // The login page is served in token mode too; a post there has no hash to check against.
  auto page = cli.Get("/login");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>VUSK — Login</title>"), std::string::npos);
  // The blank password is reported before the absent hash is, so the two posts get different
  // messages from the same gate.
  auto empty = cli.Post("/login", "password=", "application/x-www-form-urlencoded");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 401);
  EXPECT_NE(empty->body.find("<div class=\"error\">Password is required.</div>"), std::string::npos);
  auto some = cli.Post("/login", "password=x", "application/x-www-form-urlencoded");
  ASSERT_TRUE(some);
  EXPECT_NE(some->body.find("Server not configured for password authentication."), std::string::npos);
  auto put = cli.Put("/login", "", "text/plain");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 405);
}

TEST(TokenMode, NoneRunsWithAFreshTokenAndUnknownRefusesAll) {
  auto none = MakeGate({.serve = {.AuthMode = " none "}});
  EXPECT_EQ(none->Mode(), "token");
  EXPECT_EQ(none->Token().size(), 43u);
  auto other = MakeGate({.serve = {.AuthMode = ""}});
  EXPECT_NE(other->Token(), none->Token());

  // A token is configured and the requests carry it, in the cookie and once in the query as well,
  // yet all are refused: an unknown mode is not rescued by a right credential, and even the login
  // page stays shut.
  auto invalid = MakeGate({.serve = {.AuthMode = "basic", .Token = "t"}});
  EXPECT_EQ(invalid->Mode(), "invalid");
  GateServer server(*invalid);
  auto cli = server.Client();
  for (const char* path : {"/", "/login", "/?token=t"}) {
    auto r = cli.Get(path, Headers{{"Cookie", "vusk_token=t"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << path;
  }
}

class PasswordMode : public ::testing::Test {
 protected:
  // Bcrypt is slow by design, so the hash is computed once for the suite and shared by its tests.
  static void SetUpTestSuite() {
    auto h = HashPassword("hunter22");
    ASSERT_TRUE(h.ok());
    hash_ = new std::string(*h);
  }
  static void TearDownTestSuite() { delete hash_; }

  // The clock lambdas read wall_ and mono_ through `this`, so a gate built earlier sees a later
  // change, and it must not outlive the fixture. Change mono_ between requests, since the server
  // thread reads it without a lock. Gates built from one fixture share the salt path.
  GateOptions Options(bool behind_proxy = false) {
    return {.serve = {.AuthMode = "password", .PasswordHash = *hash_, .BehindProxy = behind_proxy},
            .key_salt_path = (dir_ / "serve-key-salt").string(),
            .wall_now = [this] { return wall_; },
            .mono_now = [this] { return mono_; }};
  }
  // The password goes into the form body unescaped, so pass none with characters such as & + or %.
  static httplib::Result Login(httplib::Client& cli, const std::string& password, Headers headers = {}) {
    return cli.Post("/login", headers, "password=" + password, "application/x-www-form-urlencoded");
  }

  static std::string* hash_;
  testing::TempDir dir_;
  std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::now();
  RateLimit::Clock::time_point mono_ = RateLimit::Clock::now();
};
std::string* PasswordMode::hash_ = nullptr;

TEST_F(PasswordMode, BrowserGoesToLoginAndBack) {
  auto gate = MakeGate(Options());
  GateServer server(*gate);
  auto cli = server.Client();

  auto first = cli.Get("/history", Headers{{"Accept", "text/html,application/xhtml+xml"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->get_header_value("Location"), "/login");
  EXPECT_NE(SetCookies(first).find("vusk_redirect=/history; Path=/; Max-Age=300"), std::string::npos);

  // A list without white space before text/html is not an HTML client.
  auto api = cli.Get("/history", Headers{{"Accept", "application/json,text/html"}});
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 401);

  auto wrong = Login(cli, "hunter2", {{"Cookie", "vusk_redirect=/history"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_NE(wrong->body.find("Invalid password."), std::string::npos);

  auto ok = Login(cli, "hunter22", {{"Cookie", "vusk_redirect=/history"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 302);
  EXPECT_EQ(ok->get_header_value("Location"), "/history");
  std::string cookies = SetCookies(ok);
  EXPECT_NE(cookies.find("vusk_redirect=; Path=/; Max-Age=0"), std::string::npos) << cookies;
  auto at = cookies.find("vusk_session=");
  ASSERT_NE(at, std::string::npos);
  // 13 is the length of "vusk_session=", so the value runs from there to the next semicolon.
  std::string session = cookies.substr(at + 13, cookies.find(';', at) - at - 13);

  auto in = cli.Get("/history", Headers{{"Cookie", "vusk_session=" + session}});
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, 200);

  // An unsafe stored target leads home.
  auto home = Login(cli, "hunter22", {{"Cookie", "vusk_redirect=//evil.example"}});
  ASSERT_TRUE(home);
  EXPECT_EQ(home->get_header_value("Location"), "/");
}

TEST_F(PasswordMode, SessionValuesAreSignedAndExpire) {
  auto gate = MakeGate(Options());
  auto session = gate->SignSession();
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(gate->VerifySession(*session));
  // After the bar come 22 characters, a dot and 64 hex digits, 87 characters in all.
  EXPECT_EQ(session->size() - session->find('|') - 1, 22u + 1 + 64);

  // The same salt file and hash give the same key after a restart.
  auto restarted = MakeGate(Options());
  EXPECT_TRUE(restarted->VerifySession(*session));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "serve-key-salt").c_str(), &st), 0);
  // The mask leaves just the permission bits; 0600 lets the owner alone read and write the salt.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  std::string later = *session;
  // Swaps the last digit before the bar for another digit, 9 to 8 and any other to 9. The value
  // keeps its form and is still far from expiry, so only the signature can refuse it.
  later[later.find('|') - 1] = later[later.find('|') - 1] == '9' ? '8' : '9';
  std::string upper = *session;
  for (size_t i = upper.rfind('.') + 1; i < upper.size(); ++i) upper[i] = std::toupper(upper[i]);
  EXPECT_FALSE(gate->VerifySession(later)) << "altered expiry";
  EXPECT_TRUE(gate->VerifySession(upper)) << "hex in either case";
  // Cuts off the dot and the signature after it.
  EXPECT_FALSE(gate->VerifySession(session->substr(0, session->rfind('.'))));
  EXPECT_FALSE(gate->VerifySession(""));

  // Another salt (another state folder) or another hash signs differently.
  testing::TempDir other;
  auto opts = Options();
  opts.key_salt_path = (other / "serve-key-salt").string();
  EXPECT_FALSE(MakeGate(opts)->VerifySession(*session));
  auto rehash = Options();
  // Bcrypt draws a new salt for every hash, so the same password gives another hash and with it
  // another session key. Setting the password again thus ends existing sessions.
  rehash.serve.PasswordHash = *HashPassword("hunter22");
  EXPECT_FALSE(MakeGate(rehash)->VerifySession(*session));

  // The session was signed at the old wall_ for exactly kSessionDuration, so one second more puts
  // it past its end.
  wall_ += kSessionDuration + std::chrono::seconds(1);
  EXPECT_FALSE(gate->VerifySession(*session)) << "expired";
}

TEST_F(PasswordMode, HostileSaltFileIsRefused) {
  auto opts = Options();
  // Opening a FIFO for plain reading blocks until a writer comes, so New has to return an error
  // here instead of hanging.
  ASSERT_EQ(mkfifo(opts.key_salt_path.c_str(), 0600), 0);
  EXPECT_FALSE(AuthGate::New(opts).ok()) << "a FIFO";
  std::filesystem::remove(opts.key_salt_path);
  // The link's target has the right size of 32 bytes, so the refusal comes from the link and not
  // from the content.
  dir_.Write("real", std::string(32, 'k'));
  std::filesystem::create_symlink(dir_ / "real", opts.key_salt_path);
  EXPECT_FALSE(AuthGate::New(opts).ok()) << "a link";
  std::filesystem::remove(opts.key_salt_path);
  dir_.Write("serve-key-salt", "short");
  EXPECT_FALSE(AuthGate::New(opts).ok()) << "wrong size";
}

TEST_F(PasswordMode, LoginAttemptsAreLimited) {
  auto gate = MakeGate(Options());
  GateServer server(*gate);
  auto cli = server.Client();
  for (int i = 0; i < RateLimit::kMax; ++i) {
    // The first attempt uses the right password and still takes a slot: a successful login neither
    // goes uncounted nor resets the limit.
    auto r = Login(cli, i == 0 ? "hunter22" : "bad");
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 429) << i;
  }
  auto sixth = Login(cli, "hunter22");
  ASSERT_TRUE(sixth);
  EXPECT_EQ(sixth->status, 429);
  EXPECT_EQ(sixth->body, "Too many attempts. Please wait a minute.\n");
  // X-Forwarded-For means nothing unless the server is behind a proxy.
  auto spoofed = Login(cli, "hunter22", {{"X-Forwarded-For", "10.0.0.9"}});
  ASSERT_TRUE(spoofed);
  EXPECT_EQ(spoofed->status, 429);

  // Moves the monotonic clock alone; the limit does not follow the wall clock.
  mono_ += RateLimit::kWindow + std::chrono::seconds(1);
  auto again = Login(cli, "hunter22");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 302);
}

// The proxy appends the peer it saw; whatever a client wrote before that is not a key.
TEST_F(PasswordMode, BehindAProxyTheLastForwardedAddressIsKeyed) {
  auto gate = MakeGate(Options(/*behind_proxy=*/true));
  GateServer server(*gate);
  auto cli = server.Client();
  for (int i = 0; i < RateLimit::kMax; ++i) {
    ASSERT_TRUE(Login(cli, "", {{"X-Forwarded-For", "1.2.3." + std::to_string(i) + " , 10.0.0.1 "}}));
  }
  auto blocked = Login(cli, "", {{"X-Forwarded-For", "10.0.0.1"}});
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, 429) << "the written first entries changed nothing";
  auto other = Login(cli, "hunter22", {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}, {"X-Forwarded-Proto", "HTTPS"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 302);
  EXPECT_NE(SetCookies(other).find("; Secure"), std::string::npos) << "https behind the proxy";
}

TEST(RateLimitWindows, FixedWindowAndSweep) {
  RateLimit limit;
  auto t0 = RateLimit::Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < RateLimit::kMax; ++i) EXPECT_TRUE(limit.Allow("a", t0 + std::chrono::seconds(i)));
  // The window of "a" began with its first attempt at t0, so 59 s is still inside and 61 s is past
  // it. The refused attempt at 59 s does not prolong it.
  EXPECT_FALSE(limit.Allow("a", t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(limit.Allow("b", t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(limit.Allow("a", t0 + std::chrono::seconds(61))) << "window does not slide";
  EXPECT_TRUE(limit.Allow("c", t0 + std::chrono::seconds(200)));
  // At 200 s the windows of "b" (from 59 s) and "a" (from 61 s) are long over, so "c" alone
  // remains.
  EXPECT_EQ(limit.TrackedForTest(), 1u) << "old windows swept";

  // A new address for every attempt: past the bound for all, nothing more is allowed or kept.
  RateLimit many;
  int allowed = 0;
  // Every key is new, so the limit per address is never reached and the total for all addresses is
  // what stops the loop. Refused keys are not stored, which bounds the memory.
  for (int i = 0; i < 10000; ++i) allowed += many.Allow("10.0." + std::to_string(i), t0) ? 1 : 0;
  EXPECT_EQ(allowed, RateLimit::kMaxAll);
  EXPECT_EQ(many.TrackedForTest(), static_cast<size_t>(RateLimit::kMaxAll));
  EXPECT_TRUE(many.Allow("10.1.0.0", t0 + RateLimit::kWindow + std::chrono::seconds(1))) << "a new window for all";
}

}  // namespace
}  // namespace vusk::serve
