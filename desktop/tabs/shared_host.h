// One tool-server host per workspace folder (and one for all global tabs), shared by the
// controllers of every tab of that folder, so a server the folder configures runs once. The
// host is closed when the last tab that holds it lets it go, or at shutdown.
//
//   auto host = hosts.acquire(root);   // the build's SharedHost
//   ...
//   hosts.release(root);               // the tab closed
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/plugin/host.h"

namespace vusk::desktop {

class SharedHosts {
 public:
  // The key's host, made empty when missing; one more reference.
  std::shared_ptr<plugin::Host> acquire(const std::string& key);
  // Without changing references; null when none.
  std::shared_ptr<plugin::Host> lookup(const std::string& key) const;
  // One reference less; the last one closes the host and its tool servers.
  void release(const std::string& key);
  void closeAll();

 private:
  struct Entry {
    std::shared_ptr<plugin::Host> host;
    int refs = 0;
  };
  mutable std::mutex mu_;  // sharedHostsMu: held while a host closes, too
  std::map<std::string, Entry> hosts_;
};

}  // namespace vusk::desktop
