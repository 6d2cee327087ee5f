// Socket options for a server's listening socket (pass to cpp-httplib's set_socket_options).
#pragma once

#include <sys/socket.h>

namespace vusk {

// The address may be bound again at once after a restart (SO_REUSEADDR), but never shared with a
// live listener: cpp-httplib's default adds SO_REUSEPORT on Linux, and then a second server on
// the same port binds fine and takes part of the first one's connections, answering them wrongly
// or not at all.
inline void ExclusiveListenSocket(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace vusk
