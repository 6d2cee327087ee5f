/*
 * Keeps a counted map from key to running tool-server host: acquire adds a reference or starts a
 * host with one, and release closes the host at zero, so each successful acquire needs one release
 * with the same key. One mutex covers starting and closing too, so acquire cannot hand out a host
 * that is half closed.
 */
#include "desktop/tabs/shared_host.h"

#include "internal/base/log.h"

namespace vusk::desktop {

std::shared_ptr<plugin::Host> SharedHosts::acquire(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(key);
  if (it != hosts_.end()) {
    ++it->second.refs;
    log::Debug("desktop", "shared host acquired (reused)", {{"root", key}, {"refs", std::to_string(it->second.refs)}});
    return it->second.host;
  }
  auto started = plugin::Host::Start(Context::Background(), {}, {});
  if (!started.ok()) {
    // An empty host starts nothing, so this does not happen; the build then runs its own.
    log::Warn("desktop", "shared host", {{"root", key}, {"err", started.error().Text()}});
    return nullptr;
  }
  std::shared_ptr<plugin::Host> host(std::move(started->host));
  // Stored only after a successful start, so a failure leaves no entry behind.
  hosts_[key] = {host, 1};
  log::Debug("desktop", "shared host acquired (new)", {{"root", key}});
  return host;
}

std::shared_ptr<plugin::Host> SharedHosts::lookup(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(key);
  return it == hosts_.end() ? nullptr : it->second.host;
}

void SharedHosts::release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(key);
  if (it == hosts_.end()) return;
  if (--it->second.refs > 0) {
    log::Debug("desktop", "shared host released (still in use)", {{"root", key}, {"refs", std::to_string(it->second.refs)}});
    return;
  }
  // Moved out first, since erasing the entry destroys its pointer.
  std::shared_ptr<plugin::Host> host = std::move(it->second.host);
  hosts_.erase(it);
  host->Close();
  log::Debug("desktop", "shared host closed", {{"root", key}});
}

void SharedHosts::closeAll() {
  std::lock_guard lock(mu_);
  for (auto& [key, entry] : hosts_) {
    // Closes whatever the count; a release that comes later finds no entry and returns.
    entry.host->Close();
    log::Debug("desktop", "shared host closed (shutdown)", {{"root", key}});
  }
  hosts_.clear();
}

}  // namespace vusk::desktop
