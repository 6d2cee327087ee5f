// The PKULaw console end to end: the claim manager and its process runner start the real
// vusk-desktop as the console helper, whose web view opens a fake PKULaw console (HTTPS on
// 203.0.113.7:443, in the namespace pkulaw_world.sh makes, under PKULaw's own host names and a
// trust store holding only the test's CA). Tokens are RS256, signed with openssl by the fake's
// realm; the helper checks them against its key set and asks its rewards service itself.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/research/pkulaw_console_identity.h"
#include "desktop/research/pkulaw_daily_claim.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kIssuer = "https://passport.pkulaw.com/auth/realms/fabao";

std::string Base64URL(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The console page: signed in when the request carries the fake's session cookie (set the first
// time an account is "logging in"), signed out otherwise.
const char* kSignedInPage = R"html(<!doctype html><html><head><meta charset="utf-8"></head><body>
<div id="app">加载中</div><script>
const token = "__TOKEN__";
function render(claimed) {
  document.getElementById('app').innerHTML = '<h1>我的积分</h1><p>当前可用积分 1,200 分</p>' +
    (claimed ? '<p>今日已领取</p>' : '<button id="claim">每日领取</button><button>充值</button>');
  if (!claimed) document.getElementById('claim').onclick = function () {
    fetch('/api-portal/rewards/daily/claim', {method: 'POST', headers: {'Authorization': 'Bearer ' + token}})
      .then(function () { render(true); });
  };
}
fetch('/api-portal/rewards/daily', {headers: {'Authorization': 'Bearer ' + token}})
  .then(function (r) { return r.json(); })
  .then(function (s) { render(s.data.state === 'CLAIMED'); });
// A hostile page's own report, without the helper's nonce.
setTimeout(function () {
  window.__halvanePkulawReport({success: true, message: 'forged', nonce: 'forged'}).then(
    function () { fetch('/log?forged=accepted'); },
    function (e) { fetch('/log?forged=' + encodeURIComponent(String((e && e.message) || e))); });
}, 200);
</script></body></html>)html";

const char* kSignedOutPage = R"html(<!doctype html><html><head><meta charset="utf-8"></head><body>
<a href="/login">登录/注册</a><p>每日领取积分，请先登录</p></body></html>)html";

class PkulawWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* cert = std::getenv("PKULAW_WORLD_CERT");
    const char* key = std::getenv("PKULAW_WORLD_KEY");
    if (cert == nullptr || key == nullptr) GTEST_SKIP() << "runs inside pkulaw_world.sh";
    d_ = dir_.path().string();
    ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                           d_ + "/realm.pem 2>/dev/null")
                              .c_str()),
              0);
    std::string modulus = Shell("openssl rsa -in " + d_ + "/realm.pem -noout -modulus");
    modulus = modulus.substr(8, modulus.find_last_not_of('\n') - 7);
    std::string n;
    for (size_t i = 0; i + 1 < modulus.size(); i += 2)
      n.push_back(static_cast<char>(std::stoi(modulus.substr(i, 2), nullptr, 16)));
    jwks_ = json::Value{{"keys",
                         {{{"kty", "RSA"},
                           {"use", "sig"},
                           {"alg", "RS256"},
                           {"kid", "realm-1"},
                           {"n", Base64URL(n)},
                           {"e", "AQAB"}}}}}
                .dump();
    server_ = std::make_unique<httplib::SSLServer>(cert, key);
    server_->Get("/console/points", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      const std::string cookie = req.get_header_value("Cookie");
      consoleCookies_.push_back(cookie);
      std::string account;
      if (auto at = cookie.find("pkulaw_session="); at != std::string::npos) {
        account = cookie.substr(at + 15, cookie.find(';', at) - at - 15);
      } else if (!nextLogin_.empty()) {
        account = nextLogin_;
        nextLogin_.clear();
        res.set_header("Set-Cookie",
                       "pkulaw_session=" + account + "; Path=/; Max-Age=86400; Secure; HttpOnly");
      }
      if (account.empty()) {
        res.set_content(kSignedOutPage, "text/html; charset=utf-8");
        return;
      }
      std::string page = kSignedInPage;
      page.replace(page.find("__TOKEN__"), 9, Token(account));
      res.set_content(page, "text/html; charset=utf-8");
    });
    server_->Get("/auth/realms/fabao/protocol/openid-connect/certs",
                 [this](const httplib::Request&, httplib::Response& res) {
                   ++keyFetches_;
                   res.set_content(jwks_, "application/json");
                 });
    server_->Get(
        "/api-portal/rewards/daily", [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mu_);
          const std::string sub = SubOf(req);
          if (sub.empty()) {
            res.status = 401;
            return;
          }
          res.set_content(
              json::Value{{"code", 0},
                          {"data", {{"state", claimed_.count(sub) ? "CLAIMED" : "CLAIMABLE"}}}}
                  .dump(),
              "application/json");
        });
    server_->Post("/api-portal/rewards/daily/claim",
                  [this](const httplib::Request& req, httplib::Response& res) {
                    std::lock_guard lock(mu_);
                    const std::string sub = SubOf(req);
                    if (!sub.empty()) {
                      claimed_.insert(sub);
                      ++claims_;
                    }
                    res.set_content(R"({"code":0})", "application/json");
                  });
    server_->Get("/log", [this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      logs_.push_back(req.get_param_value("forged"));
    });
    ASSERT_TRUE(server_->bind_to_port("203.0.113.7", 443));
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    ASSERT_TRUE(vusk::testing::WaitUntil([&] { return server_->is_running(); }));
    support_ = d_ + "/support";
    fs::create_directories(support_);
    runner_ = std::make_shared<processPkulawConsoleRunner>(support_, VUSK_DESKTOP);
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // The account a request's bearer token names, as this realm issued it.
  std::string SubOf(const httplib::Request& req) {
    const std::string auth = req.get_header_value("Authorization");
    for (const auto& [account, token] : tokens_) {
      if (auth == "Bearer " + token) return account;
    }
    return "";
  }
  std::string Token(const std::string& account) {
    if (auto it = tokens_.find(account); it != tokens_.end()) return it->second;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string input =
        Base64URL(json::Value{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "realm-1"}}.dump()) + "." +
        Base64URL(json::Value{
            {"iss", kIssuer}, {"sub", account}, {"exp", now + 3600}, {"iat", now}, {"azp", "wso2"}}
                      .dump());
    const std::string in = d_ + "/in-" + account, sig = d_ + "/sig-" + account;
    std::ofstream(in, std::ios::binary) << input;
    EXPECT_EQ(
        std::system(
            ("openssl dgst -sha256 -sign " + d_ + "/realm.pem -out " + sig + " " + in).c_str()),
        0);
    return tokens_[account] = input + "." + Base64URL(ReadAll(sig));
  }

  vusk::testing::TempDir dir_;
  std::string d_, support_, jwks_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::shared_ptr<processPkulawConsoleRunner> runner_;
  std::mutex mu_;  // guards everything below, which the fake's handlers share
  std::map<std::string, std::string> tokens_;
  std::string nextLogin_;
  std::set<std::string> claimed_;
  int claims_ = 0;
  std::atomic<int> keyFetches_{0};
  std::vector<std::string> consoleCookies_, logs_;
};

TEST_F(PkulawWorld, AHiddenRunClaimsForTheAuthorisedAccountAndSessionsStayWithTheirAccount) {
  const std::string alice = pkulawAccountFingerprint(kIssuer, "alice");
  const int64_t user_a = 42, user_b = 7;
  {
    std::lock_guard lock(mu_);
    nextLogin_ = "alice";
  }
  // Account A has authorised alice's PKULaw account; a sign-in starts the day's hidden claim.
  pkulawDailyClaimManager manager(support_ + "/pkulaw-daily-claim.json", runner_);
  manager.startDelay = 0ms;
  const std::optional<pkulawSource> source = pkulawSource{"北大法宝"};
  pkulawConsoleResult bound;
  bound.AccountFingerprint = alice;
  bound.Message = "已连接北大法宝账号，可关闭控制台返回 Halvane";
  ASSERT_TRUE(manager.observeConsoleResultForOperation(user_a, source, false, 0, bound).ok());
  ASSERT_TRUE(manager.setEnabledForOperation(user_a, source, true, 0).ok());
  // The record's attempt time is that of the binding run; the claim comes 15 minutes on.
  manager.retryAfter = 0ms;
  manager.trigger(Context::Background(), user_a,
                  [&] { return Result<std::optional<pkulawSource>>(source); });
  manager.waitForBackgroundClaims();
  auto status = manager.status(user_a, source);
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_EQ(status->State, "claimed") << status->LastError;
  EXPECT_EQ(status->LastClaimDate, localDate(std::chrono::system_clock::now()));
  EXPECT_EQ(status->LastResult, "北大法宝每日积分领取成功");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(claims_, 1);
    // The page's own report without the nonce was refused.
    ASSERT_FALSE(logs_.empty());
    EXPECT_NE(logs_[0].find("untrusted PKULaw console result"), std::string::npos) << logs_[0];
  }

  // Again for A: the session cookie of the first run came back from A's session folder, and the
  // rewards service says today is claimed.
  pkulawConsoleResult again =
      runner_->Run(Context::Background(), pkulawUserKey(user_a), false, alice);
  EXPECT_TRUE(again.Success) << again.Message;
  EXPECT_TRUE(again.AlreadyClaimed);
  EXPECT_FALSE(again.Attempted);
  EXPECT_EQ(again.AccountFingerprint, alice);
  EXPECT_EQ(again.Message, "北大法宝今日积分已领取");

  // Account B's console never sees A's cookie. While it runs, a second run waits 3 s and is
  // refused.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  pkulawConsoleResult b_result;
  std::thread b(
      [&, ctx = ctx] { b_result = runner_->Run(ctx, pkulawUserKey(user_b), false, alice); });
  if (!vusk::testing::WaitUntil([&] {
        std::lock_guard lock(mu_);
        return consoleCookies_.size() >= 3;
      })) {
    // B's run is ended and waited for, so that its answer says why it never reached the service.
    cancel();
    b.join();
    FAIL() << "account B's console never asked the service: " << b_result.Message;
  }
  const auto start = std::chrono::steady_clock::now();
  pkulawConsoleResult busy =
      runner_->Run(Context::Background(), pkulawUserKey(user_a), false, alice);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(busy.Message, "北大法宝控制台正被另一个窗口使用，请稍后重试");
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 6s);
  cancel();
  b.join();
  EXPECT_FALSE(b_result.Success);
  std::lock_guard lock(mu_);
  ASSERT_EQ(consoleCookies_.size(), 3u);
  EXPECT_EQ(consoleCookies_[0], "");
  EXPECT_NE(consoleCookies_[1].find("pkulaw_session=alice"), std::string::npos);
  EXPECT_EQ(consoleCookies_[2], "");
  // Each account's session folder is private.
  const std::string profiles = support_ + "/pkulaw-console-profile";
  for (const std::string& p :
       {profiles, profiles + "/" + pkulawUserKey(user_a), profiles + "/" + pkulawUserKey(user_b)}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  }
}

TEST_F(PkulawWorld, AVisibleConsoleConnectsTheAccountAndEndsWhenClosed) {
  {
    std::lock_guard lock(mu_);
    nextLogin_ = "bob";
  }
  pkulawConsoleResult result;
  std::thread run(
      [&] { result = runner_->Run(Context::Background(), pkulawUserKey(42), true, ""); });
  // The page has loaded once its own forged report was refused, and the helper has checked the
  // sign-in once it fetched the realm's keys; the connected report follows within a tick.
  ASSERT_TRUE(vusk::testing::WaitUntil([&] {
    std::lock_guard lock(mu_);
    return !logs_.empty() && keyFetches_.load() > 0;
  }));
  std::this_thread::sleep_for(1500ms);  // a few of the script's 500 ms ticks, for the screenshot
  const std::string shot = std::string(SCREENSHOT_DIR) + "/pkulaw-console-visible.png";
  EXPECT_EQ(std::system(("import -window root '" + shot + "' 2>/dev/null").c_str()), 0);
  // The lawyer closes the window.
  ASSERT_TRUE(vusk::testing::WaitUntil([&] {
    return std::system("'" X_WINDOW "' close '北大法宝控制台 · VUSKHalvane' >/dev/null 2>&1") == 0;
  }));
  run.join();
  EXPECT_FALSE(result.Success);
  EXPECT_FALSE(result.Attempted);
  EXPECT_EQ(result.AccountFingerprint, pkulawAccountFingerprint(kIssuer, "bob"));
  EXPECT_EQ(result.Message, "已连接北大法宝账号，可关闭控制台返回 Halvane");
  EXPECT_TRUE(result.PointsBefore.empty());
}

}  // namespace
}  // namespace vusk::desktop
