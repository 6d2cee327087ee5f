// The credentials file's values as this process sees them. They live in a table of their own and
// never in the process environment: changing `environ` while another thread walks it (to spawn a
// child) or calls getenv is a use-after-free, and children must not inherit them anyway. Every
// lookup that used to read a stored key through getenv asks envValue instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vusk::config {

// Sets `name` for this process (and notes it as a name children never inherit).
void setStoredEnv(std::string_view name, std::string_view value);
// Removes `name`: from now on it is not found, even when the process environment has a copy.
void removeStoredEnv(std::string_view name);

// Forgets every value set or removed (tests start from a clean process this way).
void forgetStoredEnv();

// The value of `name`: the table's, else the process environment's; nullopt when removed, unset
// or empty.
std::optional<std::string> envValue(const std::string& name);
// Whether the table or the process environment has `name` at all (set, even empty, or removed).
bool envDefined(const std::string& name);

}  // namespace vusk::config
