// The single-instance lock: a second launch with the same identifier does not start a second
// program but brings the running window forward. A process under a deployment profile never
// shares its lock with one without it or with another profile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vusk::desktop {

inline constexpr std::string_view kSingleInstanceID = "com.vusk.desktop";

// "com.vusk.desktop" or "com.vusk.desktop-<profile id>"; none when BRIMLOW_DEV is set and no
// profile applies (any number of instances may then run).
std::optional<std::string> singleInstanceLock(std::string_view deployment_profile_id);

// The application identifier the window toolkit registers on the session bus for a lock
// identifier: characters outside [A-Za-z0-9._-] become "_", as does a digit that starts an
// element (a profile id may hold either).
std::string gtkApplicationID(std::string_view lock_id);

}  // namespace vusk::desktop
