/*
 * Expands Go-style verbs in catalogue texts and lists them for comparison: Format scans once,
 * hands each verb to the next argument in turn, and the argument renders itself by its stored
 * kind.
 */
#include "internal/i18n/format.h"

#include <string>

#include "internal/base/format.h"

namespace vusk::i18n {

std::string FormatArg::Natural() const {
  switch (kind_) {
    case Kind::kText:
      return text_;
    case Kind::kInt:
      return std::to_string(int_);
    case Kind::kUint:
      return std::to_string(uint_);
    case Kind::kBool:
      return int_ != 0 ? "true" : "false";
    case Kind::kFloat:
      return FormatFloat(float_);
  }
  return {};
}

std::string FormatArg::Render(char verb) const {
  switch (verb) {
    case 's':
    case 'v':
      return Natural();
    case 'q':
      return Quote(Natural());
    case 'd':
      // Other kinds are marked, not converted: a true flag under %d gives "%!d(true)".
      if (kind_ == Kind::kInt || kind_ == Kind::kUint) return Natural();
      return "%!d(" + Natural() + ")";
    default:
      return std::string("%!") + verb + "(" + Natural() + ")";
  }
}

std::string Format(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16);
  const FormatArg* next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A percent sign at the very end has no verb and is copied as it is, so "50%" stays "50%".
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if (next == args.end()) {
      out += std::string("%!") + verb + "(MISSING)";
    } else {
      out += next->Render(verb);
      ++next;
    }
  }
  return out;
}

std::string Placeholders(std::string_view format) {
  std::string verbs;
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    // Stepping past the second character keeps "%%s" from counting as %s: the pair is consumed and
    // s is plain text.
    char verb = format[++i];
    if (verb != '%') verbs.push_back(verb);
  }
  return verbs;
}

}  // namespace vusk::i18n
