#include "internal/base/log.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "internal/base/format.h"

namespace vusk::log {
namespace {

std::mutex g_mu;  // guards g_logger replacement
std::shared_ptr<spdlog::logger> g_logger;

std::shared_ptr<spdlog::logger> Logger() {
  std::lock_guard lock(g_mu);
  if (!g_logger) {
    g_logger = std::make_shared<spdlog::logger>("vusk",
                                                std::make_shared<spdlog::sinks::stderr_sink_mt>());
    g_logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z level=%l %v");
    g_logger->set_level(spdlog::level::info);
  }
  return g_logger;
}

std::string FormatValue(std::string_view v) {
  bool needs_quotes = v.empty();
  for (char c : v) {
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) {
      needs_quotes = true;
      break;
    }
  }
  return needs_quotes ? Quote(v) : std::string(v);
}

void Emit(spdlog::level::level_enum level, std::string_view component, std::string_view message,
          std::initializer_list<Field> fields) {
  auto logger = Logger();
  if (!logger->should_log(level)) return;
  logger->log(level, "{}", FormatRecord(component, message, fields));
}

}  // namespace

std::string FormatRecord(std::string_view component, std::string_view message,
                         std::initializer_list<Field> fields) {
  std::string line = "component=" + FormatValue(component) + " msg=" + FormatValue(message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += FormatValue(f.value);
  }
  return line;
}

void Debug(std::string_view c, std::string_view m, std::initializer_list<Field> f) {
  Emit(spdlog::level::debug, c, m, f);
}
void Info(std::string_view c, std::string_view m, std::initializer_list<Field> f) {
  Emit(spdlog::level::info, c, m, f);
}
void Warn(std::string_view c, std::string_view m, std::initializer_list<Field> f) {
  Emit(spdlog::level::warn, c, m, f);
}
void Error(std::string_view c, std::string_view m, std::initializer_list<Field> f) {
  Emit(spdlog::level::err, c, m, f);
}

void SetLevel(Level level) {
  static constexpr spdlog::level::level_enum kMap[] = {
      spdlog::level::debug, spdlog::level::info, spdlog::level::warn, spdlog::level::err,
      spdlog::level::off};
  Logger()->set_level(kMap[static_cast<int>(level)]);
}

void LogToFile(const std::string& path) {
  auto logger = std::make_shared<spdlog::logger>(
      "vusk", std::make_shared<spdlog::sinks::basic_file_sink_mt>(path));
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z level=%l %v");
  auto level = Logger()->level();
  logger->set_level(level);
  std::lock_guard lock(g_mu);
  g_logger = std::move(logger);
}

}  // namespace vusk::log
