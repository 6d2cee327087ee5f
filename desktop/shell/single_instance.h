// The single-instance lock: a second launch with the same identifier does not start a second
// program but brings the running window forward. A process under a deployment profile never
// shares its lock with one without it or with another profile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {

inline constexpr std::string_view kSingleInstanceID = "com.vusk.desktop";

// "com.vusk.desktop" or "com.vusk.desktop-<profile id>"; none when BRIMLOW_DEV is set and no
// profile applies (any number of instances may then run).
std::optional<std::string> singleInstanceLock(std::string_view deployment_profile_id);

// The hold of one program on the user's data (the product home with its sessions, settings and
// credentials, and the desktop's tabs and cases), whatever session bus or display it runs on:
// two windows of one user, each on its own bus (two logins), would otherwise overwrite each
// other's tabs and sessions. An exclusive flock on "desktop.lock" in the product home (~/.vusk,
// or where BRIMLOW_HOME moves it), taken first and before anything else is opened, then one on
// "desktop.lock" in the desktop configuration folder `dir` (which XDG_CONFIG_HOME can move away
// from the home). Each folder is created 0700 when missing; the locks are held while the hold
// lives and never passed to a child. When another process holds either, the error is
// kAnotherDesktopHoldsTheData and nothing of the desktop configuration folder was touched.
inline constexpr std::string_view kAnotherDesktopHoldsTheData =
    "另一个 VUSKHalvane 窗口正在使用本机的案件和会话数据（可能在另一个登录会话中）。请先退出它，再重新打开。";
struct DesktopDataHold {
  fileutil::UniqueFd home;
  fileutil::UniqueFd desktop;
};
Result<DesktopDataHold> holdDesktopData(const std::string& dir);

// The application identifier the window toolkit registers on the session bus for a lock
// identifier: characters outside [A-Za-z0-9._-] become "_", as does a digit that starts an
// element (a profile id may hold either).
std::string gtkApplicationID(std::string_view lock_id);

}  // namespace vusk::desktop
