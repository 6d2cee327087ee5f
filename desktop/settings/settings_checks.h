// What the settings setters check before they write: each rule refuses with a Chinese text that
// names the field and says what is wrong, so the page shows the program's own reason. A setter
// runs its table of rules first; a refusal leaves config.toml as it was.
//
//   VUSK_TRY(checkAll({checkAddress("服务地址", url), checkLength("名称", name, kMaxNameBytes)}));
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::desktop {

inline constexpr size_t kMaxNameBytes = 256;
inline constexpr size_t kMaxAddressBytes = 2048;
inline constexpr size_t kMaxPathBytes = 4096;
inline constexpr size_t kMaxCommandBytes = 8192;
inline constexpr size_t kMaxPromptBytes = 64 * 1024;

// At most `max` bytes, valid UTF-8, no control characters (line feeds and tabs only where
// `multiline`).
Status checkText(std::string_view field, std::string_view text, size_t max, bool multiline = false);
// Empty (when `optional`), or an http(s) address with a host of letters, digits, dots and
// hyphens (or an IPv6 address in brackets), a port, if any, from 1 to 65535, no user name or
// password, no spaces or control characters, at most kMaxAddressBytes.
Status checkAddress(std::string_view field, std::string_view url, bool optional = true);
Status checkRange(std::string_view field, int64_t value, int64_t low, int64_t high);
Status checkNumberRange(std::string_view field, double value, double low, double high);
// One of `allowed` (as given, after trimming).
Status checkOneOf(std::string_view field, std::string_view value, std::initializer_list<std::string_view> allowed);
// Empty (when `optional`) or an absolute path ("~/" allowed) without control characters.
Status checkPath(std::string_view field, std::string_view path, bool optional = true);
// A folder the sandbox may let commands write to: an absolute path that is neither "/" nor a
// system folder (/etc, /usr, /bin, …) or one above the home folder.
Status checkWritableFolder(std::string_view field, std::string_view path);
// A host name or address for a proxy: letters, digits, dots, hyphens, colons, brackets.
Status checkHost(std::string_view field, std::string_view host);
// At most `max_items` entries, each checked as one-line text of at most `max_bytes`.
Status checkList(std::string_view field, const std::vector<std::string>& items, size_t max_items,
                 size_t max_bytes);
// A permission rule the engine reads ("Bash(git status:*)", "Edit", "Read(~/密件/**)"): one it
// cannot read is refused for what is wrong ("规则写法有误：缺少右括号"), never saved to be dropped.
Status checkRule(std::string_view rule);
// `st` as a refusal of the field's choice when it failed: the configuration's own reason names
// the value in English, and the value may be of any length.
Status choiceRefused(std::string_view field, Status st);
// The first refusal of the list.
Status checkAll(std::initializer_list<Status> checks);

}  // namespace vusk::desktop
