#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "internal/agent/json_stream.h"
#include "internal/agent/session.h"
#include "internal/base/log.h"
#include "internal/fileutil/atomic.h"
#include "internal/provider/normalize.h"
#include "internal/store/private_files.h"

namespace vusk::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionTempPrefix = ".session.";

size_t LineOf(std::string_view data, size_t pos) {
  return 1 + static_cast<size_t>(std::count(data.begin(), data.begin() + static_cast<long>(pos), '\n'));
}

}  // namespace

std::vector<Message> DecodeSessionMessages(std::string_view data, std::string* damage, bool* only_tail) {
  std::vector<Message> out;
  if (only_tail) *only_tail = false;
  size_t i = detail::SkipJSONSpace(data, 0);
  while (i < data.size()) {
    size_t end = detail::JSONValueEnd(data, i);
    bool truncated = end == std::string_view::npos;
    Result<Message> msg = truncated ? Result<Message>(Error::New("unexpected end of JSON input"))
                                    : provider::DecodeMessage(data.substr(i, end - i));
    if (!msg.ok()) {
      if (damage) *damage = "line " + std::to_string(LineOf(data, i)) + ": " + msg.error().Text();
      // Torn only when the input ends inside a value that begins on the last line and is a
      // clean beginning of JSON: a fault earlier on can unbalance the scan and swallow every
      // later message, and a last line that is complete but invalid, or that holds a fault
      // before its end, was not cut off by a crash.
      size_t line_end = data.find('\n', i);
      bool last_line = line_end == std::string_view::npos || detail::SkipJSONSpace(data, line_end) == data.size();
      if (only_tail) *only_tail = truncated && last_line && detail::IsCutOffJSON(data.substr(i));
      return out;
    }
    out.push_back(std::move(msg).value());
    i = detail::SkipJSONSpace(data, end);
  }
  if (damage) damage->clear();
  return out;
}

Result<std::shared_ptr<Session>> LoadSession(const std::string& path, LoadReport* report) {
  // A FIFO or device under a session's name is refused, never waited on.
  std::string data = VUSK_TRY(store::ReadPrivateFile(path));
  std::string dir = fs::path(path).parent_path().string();
  fileutil::SweepStaleTemps(dir.empty() ? "." : dir, kSessionTempPrefix);
  std::string damage;
  bool only_tail = false;
  auto messages = DecodeSessionMessages(data, &damage, &only_tail);
  if (!damage.empty()) {
    if (!only_tail) return Error::New("decode " + path + ": " + damage);
    // A crash while the file was written leaves at most its last value torn: keep the rest.
    log::Warn("session", "dropped a torn last message", {{"path", path}, {"error", damage}});
    if (report) {
      report->damaged = true;
      report->damage = "decode " + path + ": " + damage;
    }
  }
  if (report) report->kept_messages = static_cast<int64_t>(messages.size());
  return std::make_shared<Session>(provider::NormalizeSessionMessages(std::move(messages)));
}

std::string SessionLine(const Message& message) {
  if (message.ImageAttachments.empty() || message.Images.empty()) return provider::EncodeMessage(message);
  Message copy = message;
  copy.Images.clear();
  return provider::EncodeMessage(copy);
}

Status Session::Save(const std::string& path) const {
  if (path.empty()) return Error::New("empty session path");
  if (auto err = AuditError()) return Error::Wrap("session audit unavailable", *err);
  std::string body;
  for (const auto& m : Snapshot()) body += SessionLine(m) + "\n";
  store::ReplaceStep step = store::ReplaceStep::kDir;
  if (auto s = store::ReplacePrivateFile(path, body, kSessionTempPrefix, &step); !s.ok()) {
    if (step == store::ReplaceStep::kDir) return Error::Wrap("create session dir", s.error());
    if (step == store::ReplaceStep::kTemp) return Error::Wrap("create session tmp", s.error());
    return s;
  }
  if (auto err = AuditError()) return Error::Wrap("session audit unavailable", *err);
  return Ok();
}

std::string NewSessionPath(const std::string& dir, std::string_view model,
                           std::optional<std::chrono::system_clock::time_point> now) {
  auto t = now.value_or(std::chrono::system_clock::now());
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d.%09ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  std::string part = model.empty() ? "session" : std::string(model);
  for (char& c : part) {
    if (c == '/' || c == '\\') c = '-';
  }
  return (fs::path(dir) / (std::string(stamp) + "-" + part + ".jsonl")).lexically_normal().string();
}

}  // namespace vusk::agent
