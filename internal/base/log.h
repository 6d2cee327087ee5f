// Structured key/value logging for background failures: one line per record,
// `component=<c> msg=<text> key=value ...`, values quoted (with escapes) when they hold blanks,
// "=", quotes or anything that quoting escapes, so a value can never start a new line or field.
// Never pass secrets as fields.
//
//   log::Warn("domainstore", "lock released late", {{"path", path}, {"error", err.Text()}});
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::log {

struct Field {
  std::string_view key;
  std::string value;
};

enum class Level { kDebug, kInfo, kWarn, kError, kOff };

void Debug(std::string_view component, std::string_view message,
           std::initializer_list<Field> fields = {});
void Info(std::string_view component, std::string_view message,
          std::initializer_list<Field> fields = {});
void Warn(std::string_view component, std::string_view message,
          std::initializer_list<Field> fields = {});
void Error(std::string_view component, std::string_view message,
           std::initializer_list<Field> fields = {});

// Where records go: standard error by default; a file path appends to that file, created with
// mode 0600 and never through a symbolic link.
void SetLevel(Level level);
Status LogToFile(const std::string& path);

// The line a record prints as (without the time stamp), for tests.
std::string FormatRecord(std::string_view component, std::string_view message,
                         std::initializer_list<Field> fields);

}  // namespace vusk::log
