// The child side of the PKULaw console: `--halvane-pkulaw-console-helper` makes the desktop
// program open PKULaw's points console in a web view of its own (shown, or hidden in a window
// that is never mapped), install the automation script and two page bindings, and print one
// JSON line with the outcome before it exits. The window itself is behind `pkulawHelperWebView`,
// which desktop/window implements with GTK and WebKitGTK.
//
// Three actors share the run's state: the event loop's bindings (run one at a time), the time
// limit's task and the finishing, which dispatches Terminate onto the event loop. The identity
// mutex guards the verified account, the finish mutex the outcome; neither is held across a
// network call, and they are never held together. The first finished outcome wins.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "desktop/research/pkulaw_console.h"
#include "desktop/research/pkulaw_console_identity.h"
#include "desktop/research/pkulaw_settings.h"

namespace vusk::desktop {

// What the helper needs of its window. Bound functions take the page's argument and answer a
// value for the page's promise, or an error whose text rejects it; they run one at a time, off
// the event loop's thread, so a network check never freezes the window.
class pkulawHelperWebView {
 public:
  using Binding = std::function<Result<json::Value>(const json::Value& argument)>;
  virtual ~pkulawHelperWebView() = default;
  virtual Status Bind(const std::string& name, Binding fn) = 0;
  virtual void Destroy() = 0;
  // Runs `fn` on the event loop's thread; callable from any thread.
  virtual void Dispatch(std::function<void()> fn) = 0;
  // A script run at the start of every page the view loads.
  virtual void Init(const std::string& script) = 0;
  virtual void Navigate(const std::string& url) = 0;
  // Until Terminate or the window's closing.
  virtual void Run() = 0;
  virtual void SetSize(int width, int height, int hint) = 0;
  virtual void SetTitle(const std::string& title) = 0;
  // On the event loop's thread (through Dispatch from elsewhere).
  virtual void Terminate() = 0;
};

// `profile` is the session folder (the view's cookies and site data); `visible` shows the window.
using PkulawWebViewFactory = std::function<Result<std::unique_ptr<pkulawHelperWebView>>(
    const std::string& profile, bool visible)>;

struct PkulawHelperOptions {
  bool visible = false;
  std::string expected;
  std::string profile;
  std::chrono::milliseconds timeLimit{0};  // 0: 600 s visible, 55 s hidden
};

// The automation script with its options object.
std::string pkulawConsoleAutomationScriptWithNonce(bool visible, const std::string& expected,
                                                   const std::string& nonce);

pkulawConsoleResult runPkulawConsoleHelper(const PkulawHelperOptions& options,
                                           const PkulawSettings& settings,
                                           const PkulawWebViewFactory& factory);

// False at once unless argv[1] is the helper flag; otherwise runs the helper, writes its one
// JSON line to standard output and returns true.
bool runPkulawConsoleHelperIfRequested(int argc, char** argv, const PkulawSettings& settings,
                                       const PkulawWebViewFactory& factory);

}  // namespace vusk::desktop
