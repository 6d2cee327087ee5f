// A value derived from configuration files, kept while the files read the same. The key checks
// of every request and each load's list of key names derive the same few answers from the same
// unchanged files; what a file reads as is its shared table (readTOMLFileKept), so a file edited
// meanwhile, made or removed gives a new reading and the value is derived anew.
//
//   static ReadMemo<KeyOrigins> memo;
//   return memo.Get({userConfigLoadPath()}, [] { return Derive(); });
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

namespace vusk::config {

// Each file's shared table, none for a missing file (or an empty path); nullopt when one exists
// but cannot be read or parsed. Equal readings mean equal texts.
using TOMLReading = std::vector<std::shared_ptr<const toml::table>>;
std::optional<TOMLReading> readTOMLTables(const std::vector<std::string>& paths);

template <typename T>
class ReadMemo {
 public:
  // The value `make` derives from `paths` as they now read. `make` must depend on nothing but
  // those files (and constants). A file that cannot be read is never memoised: its value is made
  // each time. A value is kept only when the files read the same after it was made as before.
  T Get(const std::vector<std::string>& paths, const std::function<T()>& make) {
    std::optional<TOMLReading> before = readTOMLTables(paths);
    if (!before) return make();
    {
      std::lock_guard lock(mu_);
      auto it = kept_.find(paths);
      if (it != kept_.end() && it->second.reading == *before) return it->second.value;
    }
    T made = make();
    if (readTOMLTables(paths) == before) {
      std::lock_guard lock(mu_);
      if (kept_.size() >= kMaxKept && !kept_.contains(paths)) kept_.clear();
      // The reading is held, so no other text can take a table's address meanwhile.
      kept_.insert_or_assign(paths, Kept{std::move(*before), made});
    }
    return made;
  }

 private:
  // A few sets of files: a workspace is named "." at the start and by its full path later.
  static constexpr size_t kMaxKept = 8;
  struct Kept {
    TOMLReading reading;
    T value;
  };
  std::mutex mu_;  // guards kept_
  std::map<std::vector<std::string>, Kept> kept_;
};

}  // namespace vusk::config
