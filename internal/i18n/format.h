// Filling the catalogue's format texts. They use the Go verbs %s (text), %d (whole number),
// %v (natural form: "true"/"false" for a flag, shortest round-trip decimal for a float, the
// text of an error) and %q (double-quoted with backslash escapes); "%%" is a percent sign.
//
//   std::string line = i18n::Sprintf(i18n::M().ModelSwitchingFmt, model);
//
// A verb without an argument prints "%!<verb>(MISSING)", as Go does; extra arguments are
// ignored.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/error.h"

namespace vusk::i18n {

// One argument of a format text.
class FormatArg {
 public:
  enum class Kind { kText, kInt, kUint, kBool, kFloat };

  FormatArg(std::string_view text) : kind_(Kind::kText), text_(text) {}
  FormatArg(const std::string& text) : kind_(Kind::kText), text_(text) {}
  FormatArg(const char* text) : kind_(Kind::kText), text_(text) {}
  FormatArg(const Error& error) : kind_(Kind::kText), text_(error.Text()) {}
  FormatArg(bool value) : kind_(Kind::kBool), int_(value ? 1 : 0) {}
  FormatArg(double value) : kind_(Kind::kFloat), float_(value) {}
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  FormatArg(T value) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      int_ = static_cast<int64_t>(value);
    } else {
      kind_ = Kind::kUint;
      uint_ = static_cast<uint64_t>(value);
    }
  }

  // The argument printed with one verb ('s', 'd', 'v' or 'q').
  std::string Render(char verb) const;

 private:
  std::string Natural() const;

  Kind kind_ = Kind::kText;
  std::string text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
};

std::string Format(std::string_view format, std::initializer_list<FormatArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return Format(format, {FormatArg(args)...});
}

// The verbs of a format text in order ("%%" excluded), e.g. "sdq" for "%s: %d %q".
std::string Placeholders(std::string_view format);

}  // namespace vusk::i18n
