#include "desktop/account/case_name.h"

#include "internal/base/display_text.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {

Result<std::string> validateCaseName(std::string_view name) {
  const std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) return Error::New(std::string(kCaseNameEmpty));
  // A line feed, a NUL or U+2028 in a name is a trap in every listing.
  if (HasLineBreakingControl(trimmed)) return Error::New(std::string(kCaseNameReserved));
  // The folder name's limit, said as a name rule, not as a failed mkdir.
  if (trimmed.size() > kCaseNameMaxBytes) return Error::New(std::string(kCaseNameTooLong));
  if (!IsValidUtf8(trimmed)) return Error::New(std::string(kCaseNameReserved));
  // A right-to-left override shows "<U+202E>exe.txt" as another name; a zero-width name an empty row.
  if (HasBidiControl(trimmed)) return Error::New(std::string(kCaseNameBidi));
  if (OnlyInvisibleRunes(trimmed)) return Error::New(std::string(kCaseNameInvisible));
  return trimmed;
}

}  // namespace vusk::desktop
