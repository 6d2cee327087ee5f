// The read_file tool: a numbered window of a text file's lines for the model, decoded from the
// users' common encodings (UTF-8 with or without a mark, UTF-16 with or without a mark,
// GB18030), refusing binary files. With a file tracker in the call it records the version it
// read, which is what lets the writing tools change the file afterwards; a file that changed
// while it was being read is reported and not recorded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/tool/builtin/workspace.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

// Code of the binary refusal, whose text begins "read_file binary content".
inline constexpr std::string_view kReadFileBinaryCode = "read_file_binary";

inline constexpr size_t readFileBinaryPeek = 8192;
inline constexpr size_t readFileDetectSample = 262144;
inline constexpr int64_t readFileDefaultLimit = 2000;
// The longest line the reader accepts.
inline constexpr size_t readFileMaxLine = 1048576;

// The tool reading relative paths against `workDir` (the process's directory when empty).
tool::ToolPtr MakeReadFile(std::string workDir);
// The catalogue instance, bound to no directory.
tool::ToolPtr NewReadFile();
// The catalogue's binder: the tool bound to the workspace directory.
tool::ToolPtr BindReadFile(const Workspace& ws, const std::vector<std::string>& roots);

}  // namespace vusk::builtin
