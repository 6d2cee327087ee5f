// The event ids the adapter has taken, kept in a file so that an event the platform (or anyone
// who read one) sends again after a restart runs nothing.
#include "internal/bot/feishu/seen_events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <fstream>

#include "internal/base/log.h"
#include "internal/fileutil/atomic.h"

namespace vusk::bot::feishu {
namespace {

constexpr std::string_view kLog = "feishu";
constexpr size_t kMaxIDBytes = 200;

}  // namespace

SeenEvents::SeenEvents(size_t limit) : limit_(limit == 0 ? 1 : limit) {}

void SeenEvents::Persist(std::string path) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  // Read with a cap: twice the limit of lines of bounded length, as the file is kept.
  std::ifstream in(path_, std::ios::binary);
  std::string line;
  size_t read = 0;
  const size_t cap = (limit_ * 2 + 16) * (kMaxIDBytes + 2);
  while (in && read < cap && std::getline(in, line)) {
    read += line.size() + 1;
    if (line.empty() || line.size() > kMaxIDBytes + 1) continue;
    if (line[0] == '-') {
      ids_.erase(line.substr(1));
    } else {
      insertLocked(line);
    }
    ++lines_;
  }
}

bool SeenEvents::Mark(const std::string& id) {
  if (id.empty()) return false;
  std::lock_guard lock(mu_);
  if (ids_.contains(id)) return true;
  insertLocked(id);
  appendLocked(id);
  return false;
}

void SeenEvents::Forget(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  if (ids_.erase(id) > 0) appendLocked("-" + id);
}

void SeenEvents::insertLocked(const std::string& id) {
  if (!ids_.insert(id).second) return;
  order_.push_back(id);
  while (order_.size() > limit_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

void SeenEvents::appendLocked(const std::string& line) {
  if (path_.empty() || line.size() > kMaxIDBytes + 1 || line.find('\n') != std::string::npos) return;
  if (++lines_ > limit_ * 2) {
    // Kept bounded: the file is written afresh with the ids still remembered.
    std::string text;
    for (const std::string& id : order_) {
      if (ids_.contains(id)) text += id + "\n";
    }
    lines_ = ids_.size();
    if (Status st = fileutil::AtomicWriteFile(path_, text, 0600); !st.ok()) {
      log::Warn(kLog, "feishu seen events not saved", {{"err", st.error().Text()}});
    }
    return;
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    log::Warn(kLog, "feishu seen events not saved", {{"err", std::strerror(errno)}});
    return;
  }
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    log::Warn(kLog, "feishu seen events not saved", {{"err", "short write"}});
  }
  ::close(fd);
}

}  // namespace vusk::bot::feishu
