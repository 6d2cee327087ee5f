// The plain-terminal questions the command line asks of its surroundings: whether it talks to a
// terminal, what was piped in, how tall the window is, and how a path is shown to the user.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::cli {

bool isTTY(int fd);
// Standard input and standard output are both terminals.
bool isInteractive();
// Opens /dev/null on whichever of descriptors 0, 1 and 2 the program was started without, so no
// file the program opens later takes their place and receives its printed output.
void holdStandardStreams();
// Piped or redirected standard input, read to its end and trimmed; "" for a terminal, a device
// or when its status cannot be read. Input longer than `limit` bytes is an error, found after
// reading at most one byte past the limit.
Result<std::string> readStdin(size_t limit);
// Rows of the terminal on `fd`; 24 when that cannot be told.
int termHeight(int fd);
// Columns of the terminal on `fd`; 80 when that cannot be told.
int termWidth(int fd);
// The path with the home folder written as "~" when it lies inside it; any other path as given.
std::string displayPath(std::string_view path);

}  // namespace vusk::cli
