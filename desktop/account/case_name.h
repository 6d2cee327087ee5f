// The name rule of a case, the one every path that names a case keeps: creating it, registering
// a folder, renaming it from the tree or from its page. A name that reads as something else (a
// direction override), shows as nothing (only blanks or format characters), breaks a listing (a
// control or line separator) or is longer than a folder name may be is refused with the text
// below; otherwise the trimmed name is the case's name.
//
//   const std::string name = VUSK_TRY(validateCaseName(typed));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::desktop {

inline constexpr std::string_view kCaseNameEmpty = "案件名称不能为空";
inline constexpr std::string_view kCaseNameReserved = "案件名称不能包含路径或系统保留字符";
inline constexpr std::string_view kCaseNameTrailingDot = "案件名称不能以句点结尾";
inline constexpr std::string_view kCaseNameTooLong = "案件名称过长：最多 255 字节（约 85 个汉字）";
inline constexpr std::string_view kCaseNameBidi = "案件名称不能包含改变文字方向的控制字符";
inline constexpr std::string_view kCaseNameInvisible = "案件名称不能只由空白或不可见字符组成";
inline constexpr size_t kCaseNameMaxBytes = 255;

// The trimmed name, or one of the texts above.
Result<std::string> validateCaseName(std::string_view name);

}  // namespace vusk::desktop
