/*
 * Runs the console inside the helper process: opens the view, binds two functions for the page,
 * loads the console and waits until the run ends. The page first calls ValidateSession, which
 * verifies the token and stores the account; Report is refused until then. Finish fixes the
 * outcome and ends the event loop, whether it comes from a binding or from the time limit's
 * thread. Closing the window without a Finish leaves the stored provisional result, which Outcome
 * returns once the loop and the timer are done.
 */
#include "desktop/research/pkulaw_console_helper.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/random.h"

namespace vusk::desktop {

extern const char kPkulawConsoleScriptTemplate[];

namespace {

constexpr auto kVisibleLimit = std::chrono::seconds(600);
// TimedOut may still ask the service after this limit, so a hidden run can last about 55 + 8 = 63
// seconds.
constexpr auto kHiddenLimit = std::chrono::seconds(55);
constexpr auto kRequestLimit = std::chrono::seconds(8);
constexpr auto kVerifyPause = std::chrono::milliseconds(500);

pkulawConsoleResult Message(std::string_view text) {
  pkulawConsoleResult r;
  r.Message = std::string(text);
  return r;
}

std::string ReplaceFirst(std::string text, std::string_view from, std::string_view to) {
  if (size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class HelperRun {
 public:
  HelperRun(const PkulawHelperOptions& options, const PkulawSettings& settings,
            pkulawHelperWebView& view, std::string nonce)
      : options_(options),
        view_(view),
        nonce_(std::move(nonce)),
        validator_(newPkulawSessionValidator(settings)) {
    // What Outcome returns if the window closes before anything else is stored.
    result_ = Message(kPkulawConsoleClosed);
  }

  Result<json::Value> ValidateSession(const json::Value& arg) {
    const std::string token = arg.is_string() ? arg.get<std::string>() : std::string();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kRequestLimit);
    auto fp = validator_->Validate(ctx, token);
    cancel();
    if (!fp.ok()) return Error::New("北大法宝登录身份校验失败");
    // An empty expected accepts whichever account verifies. On a mismatch the error rejects the
    // page's promise while Finish ends the run, and the stored identity stays as it was.
    if (!options_.expected.empty() && *fp != options_.expected) {
      pkulawConsoleResult r;
      r.AccountChanged = true;
      r.AccountFingerprint = *fp;
      r.Message = "检测到不同的北大法宝账号，需要重新授权";
      Finish(std::move(r));
      return Error::New("北大法宝账号与已授权账号不一致");
    }
    {
      // Stored together under one lock, so Report and TimedOut never pair a token with another
      // token's account.
      std::lock_guard lock(identity_mu_);
      fingerprint_ = *fp;
      token_ = token;
    }
    return json::Value(*fp);
  }

  Result<json::Value> Report(const json::Value& arg) {
    auto report = pkulawConsoleResultFromJSON(arg);
    if (!report.ok() || report->Nonce != nonce_)
      return Error::New("untrusted PKULaw console result");
    std::string fp, token;
    {
      std::lock_guard lock(identity_mu_);
      fp = fingerprint_;
      token = token_;
    }
    if (fp.empty() || token.empty()) return Error::New("unverified PKULaw console identity");
    // These two flags are set from native checks alone; a page that sends either one has its
    // report refused.
    if (report->NeedLogin || report->AccountChanged) {
      return Error::New("remote PKULaw status cannot change native identity state");
    }
    // A visible report does not end the run: it replaces the provisional result, with Success left
    // false, and a later Finish overrides it.
    if (options_.visible) {
      pkulawConsoleResult r;
      r.AccountFingerprint = fp;
      r.PointsBefore = report->PointsBefore;
      r.PointsAfter = report->PointsAfter;
      r.Message = report->Message;
      std::lock_guard lock(finish_mu_);
      if (!finished_) result_ = sanitizePkulawConsoleResult(std::move(r));
      return json::Value();
    }
    // Hidden: only the rewards service's word counts.
    const int tries = report->Success ? 3 : 1;
    PkulawDailyState state;
    // A page that claims success gets up to three checks, 500 ms apart, so the service has time to
    // show the claim; otherwise one check is made. Only a plain unclaimed answer is retried.
    for (int i = 0; i < tries; ++i) {
      if (i > 0) std::this_thread::sleep_for(kVerifyPause);
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kRequestLimit);
      state = validator_->VerifyDailyClaimed(ctx, token);
      cancel();
      if (state.claimed || state.loginExpired || state.err) break;
    }
    pkulawConsoleResult r;
    // Order matters: an expired sign-in is tested before the generic error, and a service error
    // without a claimed success falls through to the last branch, where the page's message is kept
    // and Success stays false.
    if (state.loginExpired) {
      r.NeedLogin = true;
      r.Message = "北大法宝控制台登录已失效，请重新登录";
    } else if (state.err && report->Success) {
      r.Message = "无法从北大法宝官方接口核验领取结果，请稍后重试";
    } else if (state.claimed) {
      r.Success = true;
      r.Attempted = report->Attempted;
      // Claimed but not attempted in this run means it was claimed earlier.
      r.AlreadyClaimed = !report->Attempted;
      r.AccountFingerprint = fp;
      r.Message = report->Attempted ? "北大法宝每日积分领取成功" : "北大法宝今日积分已领取";
    } else if (report->Success) {
      r.Message = "北大法宝官方状态尚未确认领取成功，请稍后重试";
    } else {
      r.AlreadyClaimed = report->AlreadyClaimed;
      r.AccountFingerprint = fp;
      r.Message = report->Message;
    }
    Finish(std::move(r));
    return json::Value();
  }

  void TimedOut() {
    std::string fp, token;
    {
      std::lock_guard lock(identity_mu_);
      fp = fingerprint_;
      token = token_;
    }
    if (!options_.visible) {
      if (fp.empty()) {
        pkulawConsoleResult r;
        r.NeedLogin = true;
        r.Message = "北大法宝控制台未登录，请重新登录";
        Finish(std::move(r));
        return;
      }
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kRequestLimit);
      const PkulawDailyState state = validator_->VerifyDailyClaimed(ctx, token);
      cancel();
      if (state.loginExpired) {
        pkulawConsoleResult r;
        r.NeedLogin = true;
        r.Message = "北大法宝控制台登录已失效，请重新登录";
        Finish(std::move(r));
        return;
      }
      // No page report has been taken into account here, so a claimed day is given as already
      // claimed, with Attempted left false.
      if (state.claimed) {
        pkulawConsoleResult r;
        r.Success = true;
        r.AlreadyClaimed = true;
        r.AccountFingerprint = fp;
        r.Message = "北大法宝今日积分已领取";
        Finish(std::move(r));
        return;
      }
    }
    // Reached by visible runs, and by hidden ones where the service failed or says unclaimed.
    Finish(Message("北大法宝控制台操作超时，请重试"));
  }

  // The first finished outcome wins; it also replaces what a visible report stored.
  void Finish(pkulawConsoleResult r) {
    r = sanitizePkulawConsoleResult(std::move(r));
    {
      std::lock_guard lock(finish_mu_);
      if (finished_) return;
      finished_ = true;
      result_ = std::move(r);
    }
    // Done outside finish_mu_, since Dispatch may run the function at once and enter the view's
    // own code. result_ is already stored, so Outcome finds it after Run returns.
    view_.Dispatch([this] { view_.Terminate(); });
  }

  pkulawConsoleResult Outcome() {
    std::lock_guard lock(finish_mu_);
    return result_;
  }

 private:
  const PkulawHelperOptions& options_;
  pkulawHelperWebView& view_;
  const std::string nonce_;
  std::unique_ptr<pkulawSessionValidator> validator_;
  std::mutex identity_mu_;  // guards fingerprint_ and token_
  std::string fingerprint_, token_;
  std::mutex finish_mu_;  // guards finished_ and result_
  bool finished_ = false;
  pkulawConsoleResult result_;
};

bool ValidProfile(const std::string& p) { return !p.empty() && p.front() == '/'; }

}  // namespace

std::string pkulawConsoleAutomationScriptWithNonce(bool visible, const std::string& expected,
                                                   const std::string& nonce) {
  json::Value options = json::Value::object();
  options["visible"] = visible;
  options["expected"] = expected;
  options["nonce"] = nonce;
  return ReplaceFirst(std::string(kPkulawConsoleScriptTemplate), "%s", options.dump());
}

pkulawConsoleResult runPkulawConsoleHelper(const PkulawHelperOptions& options,
                                           const PkulawSettings& settings,
                                           const PkulawWebViewFactory& factory) {
  if (!options.expected.empty() && !validPkulawFingerprint(options.expected))
    return Message("北大法宝账号绑定信息无效");
  if (!ValidProfile(options.profile)) return Message("北大法宝控制台会话目录无效");
  auto created =
      factory ? factory(options.profile, options.visible)
              : Result<std::unique_ptr<pkulawHelperWebView>>(Error::New("create native window"));
  if (!created.ok() || !*created) return Message("当前系统无法创建北大法宝内置控制台");
  std::unique_ptr<pkulawHelperWebView> view = std::move(*created);
  // Covers the early returns below. After a normal run Destroy has already been called once, so a
  // view must accept a second call.
  struct DestroyView {
    pkulawHelperWebView& v;
    ~DestroyView() { v.Destroy(); }
  } destroy{*view};
  view->SetTitle("北大法宝控制台 · VUSKHalvane");
  view->SetSize(kPkulawConsoleWidth, kPkulawConsoleHeight, 0);
  auto nonce = RandomHex(32);
  if (!nonce.ok()) return Message("北大法宝控制台初始化失败");
  HelperRun run(options, settings, *view, *nonce);
  // Bindings and Init come before Navigate, or the first page could load without them.
  if (!view->Bind("__halvanePkulawValidateSession",
                  [&run](const json::Value& a) { return run.ValidateSession(a); })
           .ok() ||
      !view->Bind("__halvanePkulawReport", [&run](const json::Value& a) { return run.Report(a); })
           .ok()) {
    return Message("北大法宝控制台初始化失败");
  }
  std::string script =
      pkulawConsoleAutomationScriptWithNonce(options.visible, options.expected, *nonce);
  // The options are already in the text but cannot hold this marker: expected is empty or a valid
  // fingerprint, and the nonce is hex.
  script = ReplaceFirst(std::move(script), "%ORIGIN%", json::Value(settings.consoleOrigin).dump());
  view->Init(script);
  view->Navigate(settings.consoleOrigin + "/console/points");
  // The time limit: its handler may ask the rewards service, then finishes the run.
  std::mutex timer_mu;
  std::condition_variable_any timer_cv;
  std::jthread timer([&](std::stop_token stop) {
    std::unique_lock lock(timer_mu);
    const std::chrono::milliseconds limit =
        options.timeLimit.count() > 0
            ? options.timeLimit
            : std::chrono::milliseconds(options.visible ? kVisibleLimit : kHiddenLimit);
    // The predicate is never true, so wait_for gives false both at the limit and on a stop; the
    // next line tells them apart.
    if (timer_cv.wait_for(lock, stop, limit, [] { return false; })) return;
    if (stop.stop_requested()) return;
    lock.unlock();
    run.TimedOut();
  });
  view->Run();
  timer.request_stop();
  // A TimedOut under way still uses run and the view, so it must end before either goes. Its
  // outcome may still replace the provisional one.
  timer.join();
  // Before the run goes: the page's calls still under way end here.
  view->Destroy();
  return run.Outcome();
}

bool runPkulawConsoleHelperIfRequested(int argc, char** argv, const PkulawSettings& settings,
                                       const PkulawWebViewFactory& factory) {
  if (argc < 2 || argv[1] != kPkulawConsoleHelperFlag) return false;
  PkulawHelperOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--visible") {
      options.visible = true;
    } else if (a.starts_with("--expected=")) {
      // 11 is the length of --expected= and 10 below is that of --profile=; unknown arguments are
      // ignored.
      options.expected = std::string(a.substr(11));
    } else if (a.starts_with("--profile=")) {
      options.profile = std::string(a.substr(10));
    }
  }
  // Results returned before a HelperRun exists have not been through Finish, so they are bounded
  // here.
  const pkulawConsoleResult result =
      sanitizePkulawConsoleResult(runPkulawConsoleHelper(options, settings, factory));
  const std::string line = pkulawConsoleResultJSON(result).dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return true;
}

}  // namespace vusk::desktop
