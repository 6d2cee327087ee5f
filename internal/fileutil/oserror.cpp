/*
 * Builds errors that carry the errno twice, as readable text and as a typed detail, and gets the
 * number back from the detail.
 */
#include "internal/fileutil/oserror.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace vusk::fileutil {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // Lowers only a capital that is not followed by another, so "No such file" becomes "no such
  // file" while an abbreviation such as "RFS" keeps its form.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error::New(std::move(text)).WithDetail(std::make_shared<OsErrorDetail>(err));
}

Error OsError2(std::string_view op, std::string_view from, std::string_view to, int err) {
  std::string text;
  text.append(op).append(" ").append(from).append(" ").append(to).append(": ").append(
      ErrnoText(err));
  return Error::New(std::move(text)).WithDetail(std::make_shared<OsErrorDetail>(err));
}

// Zero means that no system call error is attached, so DiskFull is false for such errors.
int ErrnoOf(const Error& error) {
  const auto* d = error.Find<OsErrorDetail>();
  return d == nullptr ? 0 : d->err;
}

bool DiskFull(const Error& error) {
  const int err = ErrnoOf(error);
  return err == ENOSPC || err == EDQUOT;
}

}  // namespace vusk::fileutil
