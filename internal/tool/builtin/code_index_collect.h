// The reading half of code_index: walking a path, parsing each file into symbols, showing paths.
// Kept apart from the tool so the walk and the parsers can be tested on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/fileutil/read.h"

namespace vusk::builtin {

inline constexpr int codeIndexDefaultLimit = 100;
inline constexpr int codeIndexMaxLimit = 200;
inline constexpr size_t codeIndexMaxFiles = 2000;
inline constexpr int64_t codeIndexMaxFileSize = 1048576;

struct codeSymbol {
  std::string Name;
  std::string Kind;
  std::string File;  // display path
  int Line = 0;      // 1-based
  std::string Parent;  // receiver type of a Go method
  std::string Signature;
};

struct CollectResult {
  std::vector<codeSymbol> symbols;
  bool truncated = false;
};

// The symbols under `path` (a file or a directory), sorted by display path, line and name.
// `limit` above 0 stops parsing further files once that many symbols are gathered (outline
// without filters only).
Result<CollectResult> collect(const Context& ctx, const std::string& work_dir,
                              const std::string& path, int limit);

// The symbols of one file (none when it cannot be read, is too large or does not parse).
std::vector<codeSymbol> parseFile(const std::string& path, const std::string& display);

// The whole file, when it is a regular file of at most `max_bytes`; failures read
// "open <path>: <reason>" (errno kept on the error), and a FIFO or device is refused at once.
Result<std::string> ReadSourceFile(const std::string& path,
                                   std::size_t max_bytes = fileutil::kMaxWholeFileBytes);

// `path` relative to `work_dir` when it lies inside it, else as it is.
std::string displayPath(std::string_view work_dir, std::string_view path);

}  // namespace vusk::builtin
