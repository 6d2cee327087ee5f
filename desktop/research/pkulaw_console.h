// The PKULaw points console runs in a helper process: the desktop program starts itself again
// with `--halvane-pkulaw-console-helper`, the helper shows (or, hidden, only runs) PKULaw's points
// console in a web view of its own, checks the page's sign-in token itself and prints one JSON
// line with the outcome. This header holds that outcome, the parent's runner and the helper's
// run, whose window is behind `pkulawHelperWebView` (desktop/window brings the GTK one).
//
// Invariant: nothing the page says about the account or the claim is taken on its word: the
// account is the fingerprint of a token the realm's keys verify, and a hidden claim counts only
// when the rewards service confirms it.
//
//   processPkulawConsoleRunner runner(supportDir);
//   pkulawConsoleResult r = runner.Run(ctx, userKey, /*visible=*/false, fingerprint);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/research/pkulaw_settings.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

inline constexpr std::string_view kPkulawConsoleHelperFlag = "--halvane-pkulaw-console-helper";
inline constexpr std::string_view kPkulawConsoleBusy =
    "北大法宝控制台正被另一个窗口使用，请稍后重试";
inline constexpr std::string_view kPkulawConsoleClosed = "北大法宝控制台已关闭";
inline constexpr std::string_view kPkulawConsoleStartFailed = "北大法宝内置控制台启动失败";
inline constexpr std::string_view kPkulawConsoleConnected =
    "已连接北大法宝账号，可关闭控制台返回 Halvane";
inline constexpr int kPkulawConsoleWidth = 1120;
inline constexpr int kPkulawConsoleHeight = 820;

struct pkulawConsoleResult {
  bool Success = false;
  bool AlreadyClaimed = false;
  bool NeedLogin = false;
  bool AccountChanged = false;
  bool Attempted = false;
  std::string AccountFingerprint;
  std::string PointsBefore;
  std::string PointsAfter;
  std::string Message;
  std::string Nonce;
};

// Keys in field order; the optional ones only when set.
json::Value pkulawConsoleResultJSON(const pkulawConsoleResult& r);
// The known keys of an object; a key of the wrong type is an error, other keys are ignored.
Result<pkulawConsoleResult> pkulawConsoleResultFromJSON(const json::Value& v);

std::string truncatePkulawConsoleText(std::string_view text, size_t max_bytes);
pkulawConsoleResult sanitizePkulawConsoleResult(pkulawConsoleResult r);

// Who runs the console for the claim manager; tests stand in their own.
class pkulawConsoleRunner {
 public:
  virtual ~pkulawConsoleRunner() = default;
  // `user_key` picks the desktop account's session folder.
  virtual pkulawConsoleResult Run(const Context& ctx, const std::string& user_key, bool visible,
                                  const std::string& expected) = 0;
};

// The session folder of one desktop account: `pkulaw-console-profile/<user key>` in the support
// folder, so one account's PKULaw sign-in never reaches another's console. The run lock stays
// one per user of the machine, beside the parent folder.
struct PkulawConsolePaths {
  std::string profileRoot;  // <support>/pkulaw-console-profile
  std::string lock;         // <support>/pkulaw-console-profile.operation.lock
  std::string profile;      // <profileRoot>/<user key>
};
// The folder and its missing parents, each made 0700; the folder itself must be one, not a link.
Status pkulawPrivateFolders(const std::string& path);
PkulawConsolePaths pkulawConsolePaths(const std::string& support_dir, const std::string& user_key);

// Starts the program itself as the helper. The context decides how long it may run; its end
// kills the helper.
class processPkulawConsoleRunner : public pkulawConsoleRunner {
 public:
  // `executable` empty: the running program (/proc/self/exe).
  explicit processPkulawConsoleRunner(std::string support_dir, std::string executable = "");
  pkulawConsoleResult Run(const Context& ctx, const std::string& user_key, bool visible,
                          const std::string& expected) override;

 private:
  std::string support_dir_;
  std::string executable_;
};

}  // namespace vusk::desktop
