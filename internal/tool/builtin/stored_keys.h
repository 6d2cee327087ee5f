// The file tools' refusal of the stored-key files (config/stored_keys.h): no file tool reads,
// changes or lists them, because the model would see the keys; the shell reaches them only
// through the sandbox, which hides them.
//
//   if (Status st = refuseStoredKeyFile(path); !st.ok()) return st.error();
//   const StoredKeyFiles keys = StoredKeyFiles::Current();
//   if (keys.Holds(entry)) continue;  // left out of a listing
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/stored_keys.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

// The one check of stored-key files, shared with the "@" references.
using config::StoredKeyFiles;

// An error naming `path` when it is a stored-key file.
Status refuseStoredKeyFile(std::string_view path);
// The same for the file open at `fd`, read under the name `path`.
Status refuseStoredKeyDescriptor(int fd, std::string_view path);

// fileutil::ReadRegularFile (the default cap when `max_bytes` is 0) that refuses a stored-key
// file by what it opened.
Result<std::string> readRegularNonKeyFile(const std::string& path, std::size_t max_bytes = 0);

// Drops the search result lines ("path:line:text") that come from a stored-key file.
void dropStoredKeyLines(std::vector<std::string>* lines);

// Drops the lines of files the gate keeps from reading (a Read deny or ask rule names them);
// how many were dropped.
size_t dropKeptFromReading(tool::Gate& gate, std::vector<std::string>* lines);
// Drops the lines of files in places the gate hides, saying nothing of them.
void dropHidden(tool::Gate& gate, std::vector<std::string>* lines);

}  // namespace vusk::builtin
