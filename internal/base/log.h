// Structured key/value logging for background failures: one line per record,
// `component=<c> msg=<text> key=value ...`, values quoted when they hold blanks or quotes.
// Never pass secrets as fields.
//
//   log::Warn("domainstore", "lock released late", {{"path", path}, {"error", err.Text()}});
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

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

// Where records go: standard error by default; a file path appends to that file.
void SetLevel(Level level);
void LogToFile(const std::string& path);

// The line a record prints as (without the time stamp), for tests.
std::string FormatRecord(std::string_view component, std::string_view message,
                         std::initializer_list<Field> fields);

}  // namespace vusk::log
