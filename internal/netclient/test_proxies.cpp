/*
 * Runs a small HTTP or SOCKS5 proxy on loopback that records what clients ask of it. One thread
 * accepts connections and starts a worker for each; the worker does the handshake, opens the
 * upstream connection and copies bytes both ways until one side ends. Upstream connections go to
 * loopback whatever host was requested, so made-up host names work without DNS. mu_ guards the
 * log, the required authorization, the stop flag and the list of open sockets, which the
 * destructor shuts down to wake blocked workers.
 */
#include "internal/netclient/test_proxies.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vusk::netclient::testing {
namespace {

// send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// write to a closed peer into an error instead of a SIGPIPE that would end the process.
bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A TCP read may return fewer bytes than asked for; a peer that closes before n bytes have come
// counts as failure.
bool ReadExact(int fd, unsigned char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns as soon as either side closes or fails, which ends both directions; closing the sockets
// is left to Serve.
void Pipe(int a, int b) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; i++) {
      // poll reports POLLHUP and POLLERR even though only POLLIN was requested. Letting them
      // through to recv ends the loop; skipping them would make it spin.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t r = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (r <= 0 || !WriteAll(fds[1 - i].fd, buf, static_cast<size_t>(r))) return;
    }
  }
}

int PortOf(const std::string& hostport) {
  // "a.test:8443" gives 8443, and "a.test" gives 80.
  auto colon = hostport.rfind(':');
  return colon == std::string::npos ? 80 : std::atoi(hostport.c_str() + colon + 1);
}

}  // namespace

int ListenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero, so the system picks a free one at bind and getsockname reads
  // it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

TinyProxy::TinyProxy(Kind kind) : kind_(kind) {
  // The socket must exist before the thread starts, because AcceptLoop reads listen_fd_ at once.
  listen_fd_ = ListenOnLoopback(port_);
  acceptor_ = std::jthread([this] { AcceptLoop(); });
}

// The order matters. Shutting down the open sockets wakes workers blocked in poll or recv, and
// shutting down the listener wakes accept. The acceptor is joined first, so workers_ can no longer
// grow while the loop below joins its threads.
TinyProxy::~TinyProxy() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  ::close(listen_fd_);
}

std::vector<std::string> TinyProxy::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void TinyProxy::Record(std::string what) {
  std::lock_guard lock(mu_);
  seen_.push_back(std::move(what));
}

void TinyProxy::AcceptLoop() {
  while (true) {
    int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) return;
    {
      std::lock_guard lock(mu_);
      // A connection accepted after the destructor went through fds_ would not be shut down by it,
      // so it is closed here and gets no worker.
      if (stopping_) {
        ::close(client);
        return;
      }
      fds_.push_back(client);
    }
    workers_.emplace_back([this, client] { Serve(client); });
  }
}

void TinyProxy::Serve(int client) {
  int upstream = -1;
  bool ok = kind_ == Kind::kHttp ? HandleHttp(client, upstream) : HandleSocks(client, upstream);
  if (ok && upstream >= 0) Pipe(client, upstream);
  // Closing and erasing happen under one lock. Otherwise the destructor could shut down a
  // descriptor number that had already been closed and reused.
  std::lock_guard lock(mu_);
  if (upstream >= 0) {
    ::shutdown(upstream, SHUT_RDWR);
    ::close(upstream);
    std::erase(fds_, upstream);
  }
  ::shutdown(client, SHUT_RDWR);
  ::close(client);
  std::erase(fds_, client);
}

bool TinyProxy::HandleHttp(int client, int& upstream) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Reading byte by byte stops exactly at the blank line, so whatever follows the head stays in
    // the socket for Pipe to forward.
    if (::recv(client, &c, 1, 0) != 1 || head.size() > 65536) return false;
    head.push_back(c);
  }
  std::string line = head.substr(0, head.find("\r\n"));
  // Recorded before the authorization check, so requests answered with 407 appear in Seen() too.
  Record(line);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return false;
  std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string required;
  {
    std::lock_guard lock(mu_);
    required = authorization_;
  }
  // The line breaks on both sides make this a match of the whole header line, with the name in
  // exactly this spelling.
  if (!required.empty() && head.find("\r\nProxy-Authorization: " + required + "\r\n") == std::string::npos) {
    const char* reply = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"firm\"\r\n"
                        "Content-Length: 0\r\n\r\n";
    WriteAll(client, reply, std::strlen(reply));
    return false;
  }
  if (method == "CONNECT") {
    upstream = ConnectLoopback(PortOf(target));
    {
      std::lock_guard lock(mu_);
      if (upstream >= 0) fds_.push_back(upstream);
    }
    // The client waits for this answer before it starts to talk through the tunnel, so it must be
    // sent before Pipe runs.
    const char* reply = upstream >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                      : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    return WriteAll(client, reply, std::strlen(reply)) && upstream >= 0;
  }
  // Absolute-URI form: http://host:port/path
  auto scheme_end = target.find("://");
  if (scheme_end == std::string::npos) return false;
  auto path_start = target.find('/', scheme_end + 3);
  // Without a path, path_start is npos and the count is still so large that substr takes the rest
  // of the target.
  std::string hostport = target.substr(scheme_end + 3, path_start - scheme_end - 3);
  std::string path = path_start == std::string::npos ? "/" : target.substr(path_start);
  upstream = ConnectLoopback(PortOf(hostport));
  if (upstream < 0) return false;
  {
    std::lock_guard lock(mu_);
    fds_.push_back(upstream);
  }
  std::string rewritten = method + " " + path + line.substr(sp2) + head.substr(line.size());
  return WriteAll(upstream, rewritten.data(), rewritten.size());
}

bool TinyProxy::HandleSocks(int client, int& upstream) {
  unsigned char hdr[2];
  if (!ReadExact(client, hdr, 2) || hdr[0] != 5) return false;
  unsigned char methods[255];
  if (!ReadExact(client, methods, hdr[1])) return false;
  // Version 5 and method 0, no authentication, chosen whatever methods the client offered.
  const unsigned char choose[2] = {5, 0};
  if (!WriteAll(client, reinterpret_cast<const char*>(choose), 2)) return false;
  unsigned char req[4];
  // Command 1 is CONNECT, the only one served. The fourth byte gives the address type: 1 for IPv4,
  // 3 for a host name, 4 for IPv6.
  if (!ReadExact(client, req, 4) || req[0] != 5 || req[1] != 1) return false;
  std::string host;
  if (req[3] == 1) {
    unsigned char ip[4];
    if (!ReadExact(client, ip, 4)) return false;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, ip, text, sizeof text);
    host = text;
  } else if (req[3] == 3) {
    unsigned char n;
    if (!ReadExact(client, &n, 1)) return false;
    host.resize(n);
    if (!ReadExact(client, reinterpret_cast<unsigned char*>(host.data()), n)) return false;
  } else if (req[3] == 4) {
    unsigned char ip[16];
    if (!ReadExact(client, ip, 16)) return false;
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, ip, text, sizeof text);
    host = text;
  } else {
    return false;
  }
  unsigned char port_bytes[2];
  if (!ReadExact(client, port_bytes, 2)) return false;
  // The port comes high byte first: 1 and 187 give 256 + 187 = 443.
  int port = (port_bytes[0] << 8) | port_bytes[1];
  // The host is logged in the form the client sent, so a test can tell a name from an address
  // resolved beforehand.
  Record(host + ":" + std::to_string(port));
  upstream = ConnectLoopback(port);
  {
    std::lock_guard lock(mu_);
    if (upstream >= 0) fds_.push_back(upstream);
  }
  // Reply code 0 means connected, 5 refused. The bound address is given as IPv4 with zeros for
  // address and port.
  const unsigned char reply[10] = {5, static_cast<unsigned char>(upstream >= 0 ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
  return WriteAll(client, reinterpret_cast<const char*>(reply), sizeof reply) && upstream >= 0;
}

}  // namespace vusk::netclient::testing
