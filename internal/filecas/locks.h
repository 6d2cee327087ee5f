// The process-wide lock table of file identities. Internal to the filecas package.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vusk::filecas::internal {

struct TargetLock {
  std::mutex mu;  // held by the mutation that owns the key
  int refs = 0;   // mutations holding or waiting; guarded by LockTable::mu_
};

// Serialises mutations of the same files across every tracker of the process. Entries exist
// only while some mutation holds or waits for them.
class LockTable {
 public:
  // Holds the locks of a set of keys until destroyed.
  class Held {
   public:
    Held(LockTable* table, std::vector<std::string> keys);
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    LockTable* table_;
    std::vector<std::string> keys_;
    std::vector<std::shared_ptr<TargetLock>> entries_;
  };

  static LockTable& Process();

  // Locks the keys in ascending byte order (duplicates once), so overlapping sets never
  // deadlock. The table mutex is held only for bookkeeping, never while waiting.
  std::unique_ptr<Held> Lock(std::vector<std::string> keys);

 private:
  friend class Held;
  std::mutex mu_;  // guards entries_ and each entry's refs
  std::map<std::string, std::shared_ptr<TargetLock>> entries_;
};

}  // namespace vusk::filecas::internal
