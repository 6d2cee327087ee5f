// This program's own writes of a project's files (vusk.toml, .mcp.json). The trust record keeps
// what a trusted project's files held when it was trusted, so that a file a command changed
// waits for trust again; a write of the program itself (an "allow always" rule, a server the
// user added) keeps the project trusted. The hook package, which owns the record, sets the
// watch; without one a write is a plain write.
//
//   return config::WatchedProjectWrite(path, [&] { return fileutil::AtomicWriteFile(path, text, mode); });
#pragma once

#include <functional>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::config {

struct ProjectWriteWatch {
  // Before the write: whether the project holding `path` is trusted as its files are now.
  std::function<bool(std::string_view path)> trusted_before;
  // After a successful write of a project that was trusted: record its files anew.
  std::function<void(std::string_view path)> written;
};

void SetProjectWriteWatch(ProjectWriteWatch watch);

// Runs `write` for the file at `path` under the watch.
Status WatchedProjectWrite(std::string_view path, const std::function<Status()>& write);

}  // namespace vusk::config
