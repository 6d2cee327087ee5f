// Tiny proxies on 127.0.0.1 for tests of the proxy choice: an HTTP proxy (absolute-URI forwarding
// and CONNECT tunnels) and a SOCKS5 proxy without authentication. Whatever host a client asks
// for, they connect to 127.0.0.1 at the requested port, so tests can name a made-up host that
// only the proxy "resolves".
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vusk::netclient::testing {

// A socket listening on 127.0.0.1 at a port the kernel picks (stored in `port`); -1 on failure.
// For tests that must speak raw bytes to the client.
int ListenOnLoopback(int& port);

class TinyProxy {
 public:
  enum class Kind { kHttp, kSocks5 };
  explicit TinyProxy(Kind kind);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int Port() const { return port_; }
  // HTTP: requests without this Proxy-Authorization value ("Basic …") get 407.
  void RequireAuthorization(std::string value) {
    std::lock_guard lock(mu_);
    authorization_ = std::move(value);
  }
  // HTTP: the request lines seen ("GET http://h:1/x HTTP/1.1", "CONNECT h:1 HTTP/1.1");
  // SOCKS5: "host:port" of each connect request.
  std::vector<std::string> Seen() const;

 private:
  void AcceptLoop();
  void Serve(int client);
  bool HandleHttp(int client, int& upstream);
  bool HandleSocks(int client, int& upstream);
  void Record(std::string what);

  const Kind kind_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;  // guards seen_, fds_, stopping_, authorization_
  std::string authorization_;
  std::vector<std::string> seen_;
  std::vector<int> fds_;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;  // touched only by the accept thread and the destructor
  std::jthread acceptor_;
};

}  // namespace vusk::netclient::testing
