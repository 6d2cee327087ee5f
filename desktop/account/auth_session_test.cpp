#include "desktop/account/auth_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "desktop/account/account_test_support.h"
#include "internal/config/child_env.h"
#include "internal/config/credentials.h"
#include "internal/config/gateway_mode.h"
#include "internal/netclient/http_client.h"
#include "tests/support/spawn.h"

namespace vusk::desktop {
namespace {

using namespace std::chrono_literals;
using vusk::testing::EnvOverride;
using vusk::testing::HttpResponse;
using vusk::testing::StreamedResponse;

// The output of a shell command, trailing line break dropped.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '-')) out.pop_back();
  return out;
}

TEST(IdentityAddress, CheckURLAndOrigin) {
  struct Case {
    const char* address;
    const char* check;   // or the error text
    const char* origin;  // empty: not asked
  } cases[] = {
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000/api/auth/me", "http://127.0.0.1:9000"},
      {"http://192.0.2.10", "Halvane 身份服务必须使用 HTTPS", ""},
      {"http://LOCALHOST:8080", "http://LOCALHOST:8080/api/auth/me", "http://localhost:8080"},
      {"HTTPS://[::1]:443/base/?x=1#f", "https://[::1]:443/base/api/auth/me", "https://[::1]"},
      {"https://id.example//", "https://id.example/api/auth/me", "https://id.example"},
      {"http://[::1]:80", "http://[::1]:80/api/auth/me", "http://[::1]"},
      {"https://user@id.example", "Halvane 身份服务地址无效", ""},
      {"ftp://id.example", "Halvane 身份服务地址无效", ""},
      {"not a url", "Halvane 身份服务地址无效", ""},
  };
  for (const Case& c : cases) {
    EnvOverride env("VUSK_AUTH_URL", std::string("  ") + c.address + " ");
    auto check = nativeAuthMeEndpoint();
    EXPECT_EQ(check.ok() ? *check : check.error().Text(), c.check) << c.address;
    if (*c.origin != '\0' && check.ok()) {
      auto origin = authServiceOrigin(*check);
      EXPECT_EQ(origin.ok() ? *origin : origin.error().Text(), c.origin) << c.address;
    }
  }
  EXPECT_EQ(authServiceOrigin("ftp://x").error().Text(), "Halvane身份服务地址无效");
  EXPECT_TRUE(isLoopbackAuthHost("127.3.4.5"));
  EXPECT_TRUE(isLoopbackAuthHost("::1"));
  EXPECT_FALSE(isLoopbackAuthHost("localhost.example"));
}

TEST(AccountScope, StorageKeyIsTheHashOfTheScope) {
  const std::string key = accountStorageKeyForScope("https://[::1]|user:42");
  EXPECT_EQ(key.size(), 69u);
  EXPECT_EQ(key, "acct_" + Shell("printf %s 'https://[::1]|user:42' | sha256sum"));
}

TEST(SecureRecord, EncodeAndDecodeLimits) {
  EXPECT_EQ(*encodeAuthSecureRecord(" https://id.example ", " tok "),
            R"({"version":1,"origin":"https://id.example","token":"tok"})");
  EXPECT_TRUE(encodeAuthSecureRecord("o", std::string(16384, 't')).ok());
  for (const std::string& token : {std::string(16385, 't'), std::string("a\nb"), std::string(" ")}) {
    EXPECT_EQ(encodeAuthSecureRecord("o", token).error().Text(), "invalid secure authentication session");
  }
  EXPECT_FALSE(encodeAuthSecureRecord(" ", "tok").ok());
  auto ok = decodeAuthSecureRecord(R"({"version":1,"origin":" o ","token":" t "})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->origin, "o");
  EXPECT_EQ(ok->token, "t");
  for (const std::string& bad :
       {std::string(), std::string(R"({"version":2,"origin":"o","token":"t"})"),
        std::string(R"({"version":1,"origin":"o","token":"t","x":1})"),
        std::string(R"({"version":1,"origin":"o","origin":"p","token":"t"})"),
        R"({"version":1,"origin":"o","token":")" + std::string(20481, 't') + "\"}", std::string("[1]")}) {
    EXPECT_EQ(decodeAuthSecureRecord(bad).error().Text(), "invalid secure authentication session") << bad.substr(0, 60);
  }
}

class SignInTest : public AccountFixture {};

TEST_F(SignInTest, GoodTokenBindsTheAccountAndIsStored) {
  ASSERT_TRUE(SignIn("  good \n").ok());
  auto snap = account_->session.authenticatedAccountStorageSnapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->key, "acct_" + Shell("printf %s '" + identity_.Url() + "|user:42' | sha256sum"));
  EXPECT_EQ(snap->generation, 1u);
  EXPECT_EQ(*account_->session.authenticatedAccountScope(), identity_.Url() + "|user:42");
  EXPECT_EQ(*account_->session.authenticatedSessionUserID(), 42);
  auto sent = identity_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer good");
  EXPECT_EQ(sent[0].Header("Accept"), "application/json");
  {
    std::lock_guard lock(keychain_->mu);
    ASSERT_TRUE(keychain_->record.has_value());
    EXPECT_EQ(*keychain_->record, R"({"version":1,"origin":")" + identity_.Url() + R"(","token":"good"})");
  }
  // A restart hands the token back to the page, which signs in with it again.
  Restart();
  EXPECT_EQ(*Call("RestoreGatewayToken"), "good");
  // Signing out removes the record.
  ASSERT_TRUE(SignIn("").ok());
  EXPECT_FALSE(account_->session.authenticatedAccountStorageSnapshot().ok());
  EXPECT_EQ(*Call("RestoreGatewayToken"), "");
}

// Every failed verification says why, leaves the session signed out and the keychain empty.
TEST_F(SignInTest, RefusedAnswersSignOutAndRemoveTheRecord) {
  const std::string big(65537, ' ');
  struct Case {
    const char* name;
    vusk::testing::Reply reply;
    const char* want;
  } cases[] = {
      {"401", HttpResponse::Json("{}", 401), "Halvane 登录身份已失效"},
      {"302", HttpResponse{.status = 302, .body = "", .headers = {{"Location", "/elsewhere"}}}, "Halvane 登录身份已失效"},
      {"65537 bytes", HttpResponse::Json(R"({"id":42})" + big.substr(9)), "Halvane 登录身份响应无效"},
      {"id 0", HttpResponse::Json(R"({"id":0})"), "Halvane 登录身份响应无效"},
      {"id negative", HttpResponse::Json(R"({"id":-3})"), "Halvane 登录身份响应无效"},
      {"id text", HttpResponse::Json(R"({"id":"42"})"), "Halvane 登录身份响应无效"},
      {"not json", HttpResponse::Text("<html>"), "Halvane 登录身份响应无效"},
      {"two ids", HttpResponse::Json(R"({"id":7,"id":8})"), "Halvane 登录身份响应无效"},
      {"stall", StreamedResponse{.status = 200, .content_type = "application/json", .chunks = {{0ms, "{}"}},
                                 .stall_before = 3s},
       "无法验证 Halvane 登录身份"},
  };
  Account::Options quick;
  quick.verifyTimeout = 700ms;
  Restart(quick);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SignIn("good").ok());
    identity_.On("GET", "/elsewhere", HttpResponse::Json(R"({"id":42})"));
    identity_.On("GET", "/api/auth/me", c.reply);
    Status st = SignIn("good");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_FALSE(account_->session.authenticatedAccountStorageSnapshot().ok());
    std::lock_guard lock(keychain_->mu);
    EXPECT_FALSE(keychain_->record.has_value());
    identity_.On("GET", "/api/auth/me", HttpResponse::Json(R"({"id":42})"));
  }
  // The largest accepted reply.
  identity_.On("GET", "/api/auth/me", HttpResponse::Json(R"({"id":42})" + std::string(65536 - 9, ' ')));
  EXPECT_TRUE(SignIn("good").ok());
}

TEST_F(SignInTest, ALaterChangeSupersedesAnEarlierOne) {
  auto& s = account_->session;
  const uint64_t first = *s.beginAuthenticatedSessionUpdateChecked();
  const uint64_t second = *s.beginAuthenticatedSessionUpdateChecked();
  EXPECT_TRUE(s.bindAuthenticatedSession("good", first).ok());  // stale: nothing bound
  EXPECT_FALSE(s.authenticatedAccountStorageSnapshot().ok());
  ASSERT_TRUE(s.bindAuthenticatedSession("other", second).ok());
  EXPECT_EQ(s.authenticatedAccountStorageSnapshot()->key, KeyOf(7));
  EXPECT_FALSE(s.persistAuthenticatedToken("good", second).ok());  // not the bound token
}

// A caller that saw the makers' service refuse the bound token signs the session out; a token
// or generation that is no longer the bound one changes nothing.
TEST_F(SignInTest, RefusalSeenByACallerSignsOut) {
  ASSERT_TRUE(SignIn("good").ok());
  auto http = *account_->session.authenticatedCommentsHTTPSessionSnapshot();
  EXPECT_EQ(http.token, "good");
  EXPECT_EQ(http.origin, identity_.Url());
  EXPECT_EQ(http.key, KeyOf(42));
  account_->session.clearAuthenticatedCommentsSessionOnUnauthorized(http.generation, "older-token");
  account_->session.clearAuthenticatedCommentsSessionOnUnauthorized(http.generation + 1, "good");
  EXPECT_TRUE(account_->session.authenticatedAccountStorageSnapshot().ok());
  account_->session.clearAuthenticatedCommentsSessionOnUnauthorized(http.generation, "good");
  EXPECT_FALSE(account_->session.authenticatedAccountStorageSnapshot().ok());
  {
    // The page, still showing the workspace, goes back to the form with the reason.
    const auto names = EventNames();
    ASSERT_EQ(std::count(names.begin(), names.end(), "auth:changed"), 1);
    std::lock_guard lock(events_mu_);
    for (const auto& [name, payload] : events_) {
      if (name != "auth:changed") continue;
      EXPECT_EQ(payload.value("signedIn", true), false);
      EXPECT_EQ(payload.value("reason", ""), "Halvane 登录身份已失效，请重新登录");
    }
  }
  EXPECT_FALSE(account_->session.authenticatedCommentsSessionSnapshot().ok());
  std::lock_guard lock(keychain_->mu);
  EXPECT_FALSE(keychain_->record.has_value());
}

TEST_F(SignInTest, RecordOfAnotherOriginIsDroppedAndAKeychainThatCannotStoreKeepsTheSignInForTheRun) {
  {
    std::lock_guard lock(keychain_->mu);
    keychain_->record = *encodeAuthSecureRecord("https://elsewhere.example", "tok");
  }
  EXPECT_EQ(*Call("RestoreGatewayToken"), "");
  {
    std::lock_guard lock(keychain_->mu);
    EXPECT_FALSE(keychain_->record.has_value());
    keychain_->record = "{broken";
  }
  EXPECT_EQ(Call("RestoreGatewayToken").error().Text(), "invalid secure authentication session");
  {
    std::lock_guard lock(keychain_->mu);
    EXPECT_FALSE(keychain_->record.has_value());
    keychain_->fail = true;
  }
  EXPECT_EQ(Call("RestoreGatewayToken").error().Text(), "系统安全存储不可用");
  // A keyring that answers but cannot store (locked, no prompter): the sign-in holds for this
  // run, and the page is told it will not be remembered.
  ASSERT_TRUE(SignIn("good").ok());
  EXPECT_TRUE(account_->session.authenticatedAccountStorageSnapshot().ok());
  const auto names = EventNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "auth:changed"), names.end());
  std::lock_guard lock(events_mu_);
  bool told = false;
  for (const auto& [name, payload] : events_) {
    told = told || (name == "auth:changed" && payload.value("signedIn", false) &&
                    payload.value("notice", "").find("本次登录不会被记住") != std::string::npos);
  }
  EXPECT_TRUE(told);
}

// With a model gateway the token reaches the engine's in-process requests, never this
// process's environment or a child's; a token left in the environment is never used.
TEST_F(SignInTest, GatewayTokenStaysOutOfTheEnvironment) {
  vusk::testing::HttpTestServer gateway;
  gateway.On("POST", "/v1/chat/completions", HttpResponse::Json(R"({"ok":true})"));
  EnvOverride gw("VUSK_GATEWAY_URL", gateway.Url() + "/v1/");
  EnvOverride stale("VUSK_GATEWAY_TOKEN", "left-over");
  ASSERT_TRUE(SignIn("good").ok());
  EXPECT_STREQ(std::getenv("VUSK_GATEWAY_TOKEN"), "left-over");
  // A child started with the children's environment does not see it.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = vusk::testing::SpawnChild({.argv = {"/usr/bin/env"}, .env = config::ChildEnvironment(), .out = out[1]});
  ASSERT_GT(pid, 0);
  ::close(out[1]);
  std::string listed;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) listed.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_NE(listed.find("VUSK_GATEWAY_URL="), std::string::npos);
  EXPECT_EQ(listed.find("VUSK_GATEWAY_TOKEN"), std::string::npos) << listed;
  const config::CredentialResolution key =
      config::ResolveCredentialForProviderRequest(".", gateway.Url() + "/v1", "VUSK_GATEWAY_TOKEN");
  ASSERT_TRUE(key.Set);
  auto client = netclient::NewClientWithSelector({}, {.Timeout = 5s});
  auto resp = client->Do(Context::Background(), {.Method = "POST",
                                                 .URL = gateway.Url() + "/v1/chat/completions",
                                                 .Headers = {{"Authorization", "Bearer " + key.Value}},
                                                 .Body = "{}"});
  ASSERT_TRUE(resp.ok());
  (*resp)->Close();
  ASSERT_EQ(gateway.Requests().size(), 1u);
  EXPECT_EQ(gateway.Requests()[0].Header("Authorization"), "Bearer good");
  // Signed out: nothing to send.
  ASSERT_TRUE(SignIn("").ok());
  EXPECT_FALSE(config::ResolveCredentialForProviderRequest(".", gateway.Url() + "/v1", "VUSK_GATEWAY_TOKEN").Set);
}

TEST_F(SignInTest, HooksRunInTheChangeSequence) {
  std::vector<std::string> calls;
  std::mutex mu;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
  };
  Account::Options options;
  options.hooks = {
      .invalidateRedTeamActiveTab = [&](std::string_view r) { note("redteam:" + std::string(r)); },
      .invalidateSessionDisplayAuthorities = [&] { note("display"); },
      .clearOrganizationCache = [&] { note("orgs"); },
      .invalidateCaseFolderGrants = [&](std::string_view r) { note("grants:" + std::string(r)); },
      .applyAuthenticatedGlobalTabScope = [&](const std::string& k) { note("scope:" + (k.empty() ? "-" : k.substr(0, 5))); },
      .stopAllTabServeProcs = [&] { note("stop"); },
  };
  Restart(std::move(options));
  ASSERT_TRUE(SignIn("good").ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"redteam:auth_changed", "display", "orgs",
                                             "grants:case_folder_grant_account_changed", "scope:-", "stop",
                                             "scope:acct_", "stop"}));
}

// Without a session bus nothing is installed: the sign-in holds for the run and nothing is kept.
TEST_F(SignInTest, WithoutDBusSignInWorksAndStoresNothing) {
  EnvOverride bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  EnvOverride runtime("XDG_RUNTIME_DIR", MakeFolder("no-bus"));
  account_.reset();
  account_ = std::make_unique<Account>(window_, Account::Options{});
  methods_ = std::make_unique<BoundMethods>();
  RegisterAccountMethods(*methods_, *account_);
  ASSERT_TRUE(enableSecureAuthStore(account_->session).ok());
  EXPECT_FALSE(account_->session.hasSecureStore());
  ASSERT_TRUE(SignIn("good").ok());
  EXPECT_TRUE(account_->session.authenticatedAccountStorageSnapshot().ok());
  // A page loaded again finds this run's sign-in, though nothing was stored.
  EXPECT_EQ(*Call("RestoreGatewayToken"), "good");
  ASSERT_TRUE(SignIn("").ok());
  EXPECT_EQ(*Call("RestoreGatewayToken"), "");
}

// Runs inside a private D-Bus session with an unlocked gnome-keyring (started below).
TEST_F(SignInTest, KeychainChild) {
  if (std::getenv("VUSK_AUTH_KEYRING_CHILD") == nullptr) GTEST_SKIP() << "runs inside the session";
  EnvOverride support("BRIMLOW_STATE_HOME", std::getenv("VUSK_AUTH_KEYRING_SUPPORT"));
  auto fresh = [&] {
    account_.reset();
    account_ = std::make_unique<Account>(window_, Account::Options{});
    methods_ = std::make_unique<BoundMethods>();
    RegisterAccountMethods(*methods_, *account_);
    ASSERT_TRUE(enableSecureAuthStore(account_->session).ok());
    ASSERT_TRUE(account_->session.hasSecureStore());
  };
  fresh();
  ASSERT_TRUE(SignIn("good").ok());
  EXPECT_EQ(account_->session.authenticatedAccountStorageSnapshot()->key,
            "acct_" + Shell("printf %s '" + identity_.Url() + "|user:42' | sha256sum"));
  const std::string found = Shell("secret-tool search --all service vusk-halvane-auth 2>&1");
  size_t items = 0;
  for (size_t at = found.find("label = "); at != std::string::npos; at = found.find("label = ", at + 1)) ++items;
  EXPECT_EQ(items, 1u) << found;
  fresh();  // a restart
  EXPECT_EQ(*Call("RestoreGatewayToken"), "good");
  ASSERT_TRUE(SignIn("").ok());
  EXPECT_EQ(Shell("secret-tool search --all service vusk-halvane-auth 2>&1").find("label = "), std::string::npos);
  EXPECT_EQ(*Call("RestoreGatewayToken"), "");
}

// A keyring locked as after a login whose password is not the keyring's (the daemon started
// without --unlock, no prompter): the sign-in holds for this run, the page is told, and the next
// start finds nothing remembered.
TEST_F(SignInTest, LockedKeychainChild) {
  if (std::getenv("VUSK_AUTH_LOCKED_CHILD") == nullptr) GTEST_SKIP() << "runs inside the session";
  EnvOverride support("BRIMLOW_STATE_HOME", std::getenv("VUSK_AUTH_KEYRING_SUPPORT"));
  auto fresh = [&] {
    account_.reset();
    account_ = std::make_unique<Account>(window_, Account::Options{});
    methods_ = std::make_unique<BoundMethods>();
    RegisterAccountMethods(*methods_, *account_);
    account_->SetWindowContext(Context::Background());  // the page is there to be told
    ASSERT_TRUE(enableSecureAuthStore(account_->session).ok());
  };
  fresh();
  ASSERT_TRUE(SignIn("good").ok());
  EXPECT_EQ(account_->session.authenticatedAccountStorageSnapshot()->key,
            "acct_" + Shell("printf %s '" + identity_.Url() + "|user:42' | sha256sum"));
  bool told = false;
  {
    std::lock_guard lock(events_mu_);
    for (const auto& [name, payload] : events_) {
      told = told || (name == "auth:changed" && payload.value("signedIn", false) &&
                      payload.value("notice", "").find("本次登录不会被记住") != std::string::npos);
    }
  }
  EXPECT_TRUE(told);
  EXPECT_EQ(*Call("RestoreGatewayToken"), "good");  // a reload keeps the run's sign-in
  fresh();  // a restart: signed out, without an error on the form
  auto restored = Call("RestoreGatewayToken");
  ASSERT_TRUE(restored.ok()) << restored.error().Text();
  EXPECT_EQ(*restored, "");
}

// In a home of its own, one private session bus after another, each first running its shell
// text, which leaves the keyring daemon's pid in $daemon; on the last bus this program's test
// `filter` runs too.
void RunOnSessionBuses(const std::vector<std::string>& sessions, const std::string& filter, const char* child_flag) {
  for (const char* tool : {"dbus-run-session", "dbus-send", "gnome-keyring-daemon", "secret-tool"}) {
    if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) {
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  vusk::testing::TempDir dir;
  const std::string runtime = (dir / "run").string();
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  std::filesystem::create_directories(dir / "home/.local/share");
  EnvOverride home("HOME", (dir / "home").string());
  EnvOverride data("XDG_DATA_HOME", (dir / "home/.local/share").string());
  EnvOverride run("XDG_RUNTIME_DIR", runtime);
  EnvOverride bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  EnvOverride display("DISPLAY", std::nullopt);  // no prompter can ask for the password
  EnvOverride wayland("WAYLAND_DISPLAY", std::nullopt);
  EnvOverride child(child_flag, "1");
  EnvOverride support("VUSK_AUTH_KEYRING_SUPPORT", (dir / "support").string());
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string log = (dir / "child.log").string();
  for (size_t i = 0; i < sessions.size(); ++i) {
    const std::string run_test =
        i + 1 == sessions.size() ? "\"" + std::string(self) + "\" --gtest_filter=" + filter + "; " : "";
    const std::string script =
        sessions[i] + run_test + "rc=$?; kill $daemon 2>/dev/null; wait $daemon 2>/dev/null; exit $rc";
    const std::string cmd = "dbus-run-session -- sh -c '" + script + "' >>'" + log + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    ASSERT_EQ(rc, 0) << "session " << i << ": " << vusk::testing::ReadFile(log);
  }
  const std::string out = vusk::testing::ReadFile(log);
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

// The daemon started in the background may take a moment to own its bus name. Until it does, a
// call to the Secret Service starts another daemon through D-Bus activation, one without the
// password, whose keyring can only be opened through a prompt that no display shows: so the name
// is awaited first by listing the bus's names, which activates nothing (at most 60 s).
constexpr char kAwaitSecretsName[] =
    "end=$(( $(date +%s) + 60 )); "
    "until dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.ListNames "
    "2>/dev/null | grep -q org.freedesktop.secrets; do [ $(date +%s) -ge $end ] && exit 5; sleep 0.1; done; ";

// An unlocked login keyring: once the daemon owns its name, an item stored is the readiness (at
// most 60 s more). The daemon's pid is $daemon.
const std::string kUnlockedKeyring =
    std::string("printf %s pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 & "
                "daemon=$!; ") +
    kAwaitSecretsName +
    "end=$(( $(date +%s) + 60 )); "
    "until printf %s x | secret-tool store --label=probe service vusk-probe account a 2>/dev/null; do "
    "[ $(date +%s) -ge $end ] && exit 3; sleep 0.1; done; ";

TEST(SignInKeychain, RealSecretService) {
  RunOnSessionBuses({kUnlockedKeyring}, "SignInTest.KeychainChild", "VUSK_AUTH_KEYRING_CHILD");
}

TEST(SignInKeychain, LockedSecretService) {
  // A first session makes the login keyring with its password; the second starts the daemon
  // without it, so the keyring answers but is locked.
  const std::string locked =
      std::string("gnome-keyring-daemon --foreground --components=secrets </dev/null >/dev/null 2>&1 & daemon=$!; ") +
      kAwaitSecretsName + "timeout 10 secret-tool lookup service vusk-probe account a >/dev/null 2>&1 && exit 6; ";
  RunOnSessionBuses({kUnlockedKeyring, locked}, "SignInTest.LockedKeychainChild", "VUSK_AUTH_LOCKED_CHILD");
}

}  // namespace
}  // namespace vusk::desktop
