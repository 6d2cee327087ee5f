// Writing to a pipe whose reader may be gone (a child that died, a server that closed its
// input) without the SIGPIPE that would end the whole program.
//
//   ssize_t n = proc::WriteQuietly(cmd.StdinFd(), data.data(), data.size());
//   if (n < 0 && errno == EPIPE) ...  // the reader is gone
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vusk::proc {

// One write() with SIGPIPE held back on this thread: a closed reader is an EPIPE error here.
// A SIGPIPE that was already pending before the call stays pending. errno is the write's.
ssize_t WriteQuietly(int fd, const char* data, size_t n);

}  // namespace vusk::proc
