#include "internal/base/log.h"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// Bare only when nothing in it could end the field or the line, or mislead a reader: any byte
// that quoting would escape (controls, DEL, line and paragraph separators, bidirectional
// controls, invalid UTF-8) makes it quoted, like a blank, "=" or a quote.
std::string FormatValue(std::string_view v) {
  std::string quoted = Quote(v);
  bool bare = !v.empty() && quoted.size() == v.size() + 2;
  for (char c : v) {
    if (!bare) break;
    if (c == ' ' || c == '"' || c == '=') bare = false;
  }
  return bare ? std::string(v) : quoted;
}

// Keys come from code, but one with a blank, "=" or a line break would forge a field or a line:
// such bytes become "_".
std::string FormatKey(std::string_view k) {
  if (k.empty()) return "_";
  std::string out;
  for (char c : k) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.';
    out += plain ? c : '_';
  }
  return out;
}

// Appends formatted records to a file descriptor opened by LogToFile.
class FdSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override { ::close(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to report a failing log
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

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
    line += FormatKey(f.key);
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

Status LogToFile(const std::string& path) {
  // Private to the user, never through a link, never a FIFO or device that would block.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  0600);
  if (fd < 0) return vusk::Error::New("log file " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return vusk::Error::New("log file " + path + ": not a regular file");
  }
  ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
  auto logger = std::make_shared<spdlog::logger>("vusk", std::make_shared<FdSink>(fd));
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z level=%l %v");
  auto level = Logger()->level();
  logger->set_level(level);
  std::lock_guard lock(g_mu);
  g_logger = std::move(logger);
  return Ok();
}

}  // namespace vusk::log
