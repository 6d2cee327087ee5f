#include "internal/netclient/direct_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/netclient/failure.h"

namespace vusk::netclient {
namespace {

using Clock = std::chrono::steady_clock;

// The system's bundle and folder, where libcurl found them on this system.
constexpr const char* kSystemCAFile = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kSystemCAPath = "/etc/ssl/certs";

Error WaitEnded() { return Error::New("wait ended", std::string(kWaitEndedCode)); }

int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Waits until `fd` is ready for `events`; false when woken or once `until` has passed.
bool WaitReady(int fd, short events, int wake_fd, std::optional<SteadyTime> until) {
  while (true) {
    int timeout_ms = -1;
    if (until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left < 0) return false;
      timeout_ms = static_cast<int>(std::min<int64_t>(left + 1, 60'000));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) {
      if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return false;
      if (fds[0].revents != 0) return true;
    }
  }
}

// The request's cancellation has woken its waits.
bool Woken(int wake_fd) {
  pollfd wake{wake_fd, POLLIN, 0};
  return wake_fd >= 0 && poll(&wake, 1, 0) > 0;
}

bool IsIPAddress(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// A name lookup on a thread of its own: getaddrinfo cannot be interrupted, so the caller waits
// only as long as its deadline and cancellation allow, and a lookup left behind cleans up after
// itself.
struct Lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  int rc = 0;
  std::vector<sockaddr_storage> addresses;
  std::vector<socklen_t> lengths;
};

Result<std::pair<std::vector<sockaddr_storage>, std::vector<socklen_t>>> Resolve(const Endpoint& endpoint, int wake_fd,
                                                                                SteadyTime until,
                                                                                Clock::time_point start) {
  addrinfo hints{};
  hints.ai_family = endpoint.ipv4_only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  auto lookup = std::make_shared<Lookup>();
  auto run = [lookup, hints, host = endpoint.host, port = endpoint.port] {
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    for (addrinfo* ai = list; rc == 0 && ai != nullptr; ai = ai->ai_next) {
      sockaddr_storage storage{};
      std::memcpy(&storage, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof storage));
      lookup->addresses.push_back(storage);
      lookup->lengths.push_back(ai->ai_addrlen);
    }
    if (list != nullptr) freeaddrinfo(list);
    lookup->done = true;
    lookup->done_cv.notify_all();
  };
  if (IsIPAddress(endpoint.host)) {
    run();  // numeric: no lookup, answers at once
  } else {
    std::thread(run).detach();
  }
  std::unique_lock lock(lookup->mu);
  while (!lookup->done) {
    // Cancellation shows on the wake-up descriptor, looked at every tenth of a second.
    auto slice = std::min<SteadyTime>(until, Clock::now() + std::chrono::milliseconds(100));
    lookup->done_cv.wait_until(lock, slice);
    if (lookup->done) break;
    if (Woken(wake_fd)) return WaitEnded();
    if (Clock::now() >= until) {
      return TransferFailure(FailureKind::kTimedOut,
                             fmt::format("Resolving timed out after {} milliseconds", MillisSince(start)));
    }
  }
  if (lookup->rc != 0 || lookup->addresses.empty()) {
    return TransferFailure(FailureKind::kOther, "Could not resolve host: " + endpoint.host);
  }
  return std::make_pair(std::move(lookup->addresses), std::move(lookup->lengths));
}

void SetSocketOptions(int fd, const Endpoint& endpoint) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = std::max(1, endpoint.keepalive_seconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

// The socket connected to the first address that takes it.
Result<int> ConnectAny(const Endpoint& endpoint, int wake_fd, SteadyTime until, Clock::time_point start) {
  auto [addresses, lengths] = VUSK_TRY(Resolve(endpoint, wake_fd, until, start));
  for (size_t i = 0; i < addresses.size(); i++) {
    int fd = socket(addresses[i].ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    SetSocketOptions(fd, endpoint);
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addresses[i]), lengths[i]);
    if (rc != 0 && errno == EINPROGRESS) {
      if (!WaitReady(fd, POLLOUT, wake_fd, until)) {
        close(fd);
        if (Woken(wake_fd)) return WaitEnded();
        return TransferFailure(FailureKind::kTimedOut,
                               fmt::format("Connection timed out after {} milliseconds", MillisSince(start)));
      }
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
    }
    if (rc == 0) return fd;
    close(fd);
  }
  return TransferFailure(FailureKind::kOther,
                         fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server",
                                     endpoint.host, endpoint.port, MillisSince(start)));
}

// The socket under TLS, read and written without SIGPIPE (a peer gone while we write is an
// error to report, never the end of the program). The last errno of the socket is kept for
// the failure's text. While the connection reads (`reading`), a read of a record waits in recv
// itself as a read in the clear does; every other read (the handshake's, a write's) asks not to.
struct SocketBio {
  int fd = -1;
  int last_errno = 0;
  Connection* conn = nullptr;
  bool reading = false;
  int wake_fd = -1;
  std::optional<SteadyTime> until;
  bool wait_ended = false;  // the read's time was up or its reads were ended
};

int BioWrite(BIO* bio, const char* data, int n) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t sent = send(s->fd, data, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      BIO_set_retry_write(bio);
    } else {
      s->last_errno = errno;
    }
    return -1;
  }
  return static_cast<int>(sent);
}

int BioRead(BIO* bio, char* out, int n) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (s->reading) {
    const ssize_t got = s->conn->Receive(out, static_cast<size_t>(n), s->wake_fd, s->until);
    if (got >= 0) return static_cast<int>(got);
    if (got == Connection::kWaitOver) {
      // Retried as a read that would block, so the TLS state stays usable for a later read.
      s->wait_ended = true;
      BIO_set_retry_read(bio);
    } else {
      s->last_errno = errno;
    }
    return -1;
  }
  ssize_t got = recv(s->fd, out, static_cast<size_t>(n), MSG_DONTWAIT);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      BIO_set_retry_read(bio);
    } else {
      s->last_errno = errno;
    }
    return -1;
  }
  return static_cast<int>(got);
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioDestroy(BIO* bio) {
  delete static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vusk socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_destroy(m, BioDestroy);
    return m;
  }();
  return method;
}

SocketBio* BioOf(SSL* ssl) { return static_cast<SocketBio*>(BIO_get_data(SSL_get_rbio(ssl))); }

std::string OpenSSLPackage() {
  return fmt::format("OpenSSL/{}.{}.{}", OPENSSL_version_major(), OPENSSL_version_minor(), OPENSSL_version_patch());
}

std::string FirstSSLError() {
  char text[256] = {0};
  unsigned long code = ERR_get_error();
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// The host as TLS names it: without a final dot.
std::string TLSName(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

Result<SSL*> Handshake(int fd, const Endpoint& endpoint, const TLSSettings& tls, int wake_fd, SteadyTime until,
                       Clock::time_point start) {
  ERR_clear_error();
  SSL* ssl = SSL_new(tls.ctx());
  if (ssl == nullptr) return NetFailure("SSL: couldn't create a context");
  BIO* bio = BIO_new(SocketBioMethod());
  BIO_set_data(bio, new SocketBio{.fd = fd});
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  const std::string name = TLSName(endpoint.host);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A "*" only ever stands for a whole label, as libcurl required.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (IsIPAddress(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  static const unsigned char kALPN[] = "\x08http/1.1";
  SSL_set_alpn_protos(ssl, kALPN, sizeof kALPN - 1);
  while (true) {
    int rc = SSL_connect(ssl);
    if (rc == 1) return ssl;
    int err = SSL_get_error(ssl, rc);
    short wait = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (wait != 0) {
      if (WaitReady(fd, wait, wake_fd, until)) continue;
      SSL_free(ssl);
      if (Woken(wake_fd)) return WaitEnded();
      return TransferFailure(FailureKind::kTimedOut,
                             fmt::format("Connection timed out after {} milliseconds", MillisSince(start)));
    }
    std::string text;
    const long verify = SSL_get_verify_result(ssl);
    const int sock_errno = BioOf(ssl)->last_errno;
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      text = fmt::format("SSL: no alternative certificate subject name matches target host name '{}'", name);
    } else if (verify != X509_V_OK) {
      text = fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(verify));
    } else if (sock_errno != 0) {
      text = fmt::format("Recv failure: {}", std::strerror(sock_errno));
    } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      text = fmt::format("OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to {}:{} ", endpoint.host,
                         endpoint.port);
    } else {
      text = OpenSSLPackage() + ": " + FirstSSLError();
    }
    ERR_clear_error();
    SSL_free(ssl);
    return TransferFailure(FailureKind::kOther, text);
  }
}

}  // namespace

Result<std::shared_ptr<TLSSettings>> TLSSettings::New(const std::string& ca_file) {
  auto settings = std::shared_ptr<TLSSettings>(new TLSSettings());
  settings->ctx_ = SSL_CTX_new(TLS_client_method());
  if (settings->ctx_ == nullptr) return NetFailure("SSL: couldn't create a context");
  SSL_CTX* ctx = settings->ctx_;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A body's end is told by its length or its last chunk; a close without TLS's goodbye is a
  // plain end of the stream, as for a connection in the clear.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  const std::string file = ca_file.empty() ? kSystemCAFile : ca_file;
  if (SSL_CTX_load_verify_file(ctx, file.c_str()) != 1) {
    ERR_clear_error();
    return NetFailure("error setting certificate file: " + file);
  }
  // The folder of the system's certificates is trusted beside the file, as libcurl did.
  if (SSL_CTX_load_verify_dir(ctx, kSystemCAPath) != 1) ERR_clear_error();
  return settings;
}

TLSSettings::~TLSSettings() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

Result<std::unique_ptr<Connection>> Connection::Open(const Endpoint& endpoint, const TLSSettings* tls, int wake_fd,
                                                     SteadyTime until) {
  const auto start = Clock::now();
  int fd = VUSK_TRY(ConnectAny(endpoint, wake_fd, until, start));
  SSL* ssl = nullptr;
  if (endpoint.tls) {
    auto shaken = Handshake(fd, endpoint, *tls, wake_fd, until, start);
    if (!shaken.ok()) {
      close(fd);
      return shaken.error();
    }
    ssl = *shaken;
  }
  auto conn = std::unique_ptr<Connection>(new Connection(fd, ssl));
  if (ssl != nullptr) {
    BioOf(ssl)->conn = conn.get();
    // A record's header and body in one recv where they came together.
    SSL_set_read_ahead(ssl, 1);
  }
  return conn;
}

Connection::~Connection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) close(fd_);
}

Result<size_t> Connection::Read(char* out, size_t cap, int wake_fd, std::optional<SteadyTime> until) {
  if (ssl_ == nullptr) {
    const ssize_t got = Receive(out, cap, wake_fd, until);
    if (got >= 0) return static_cast<size_t>(got);
    if (got == kWaitOver) return WaitEnded();
    return TransferFailure(FailureKind::kRecv, fmt::format("Recv failure: {}", std::strerror(errno)));
  }
  // Records TLS already holds would be handed over whatever the time: a peer that floods
  // must not outlast the deadline.
  if (until && Clock::now() >= *until) return WaitEnded();
  SocketBio* bio = BioOf(ssl_);
  while (true) {
    ERR_clear_error();
    bio->last_errno = 0;
    bio->wait_ended = false;
    bio->wake_fd = wake_fd;
    bio->until = until;
    // The record layer waits in BioRead, bounded as a read in the clear is.
    bio->reading = MakeBlocking();
    int got = SSL_read(ssl_, out, static_cast<int>(std::min<size_t>(cap, 1 << 30)));
    bio->reading = false;
    if (got > 0) return static_cast<size_t>(got);
    int err = SSL_get_error(ssl_, got);
    if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (bio->wait_ended) return WaitEnded();
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!WaitReady(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, wake_fd, until)) return WaitEnded();
      continue;
    }
    const int sock_errno = bio->last_errno;
    if (sock_errno != 0) {
      return TransferFailure(FailureKind::kRecv, fmt::format("Recv failure: {}", std::strerror(sock_errno)));
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t{0};
    return TransferFailure(FailureKind::kRecv, fmt::format("OpenSSL SSL_read: {}, errno 0", FirstSSLError()));
  }
}

bool Connection::MakeBlocking() {
  if (!blocking_) {
    const int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0 && fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0) blocking_ = true;
  }
  return blocking_;
}

// The read waits in recv itself, bounded by the socket's receive time-out, which is never more
// than the time left: lowered to half of it whenever it is more, it changes only a few times
// over one deadline however many segments come, and is set afresh after each wait that timed out.
ssize_t Connection::Receive(char* out, size_t cap, int wake_fd, std::optional<SteadyTime> until) {
  using std::chrono::microseconds;
  MakeBlocking();
  bool timed_out = false;
  while (true) {
    if (until) {
      const auto left = std::chrono::duration_cast<microseconds>(*until - Clock::now());
      // The time is up: the read ends even with data waiting, so a peer that floods cannot
      // outlast it.
      if (left.count() <= 0) return kWaitOver;
      if (blocking_ && (timed_out || receive_timeout_.count() == 0 || receive_timeout_ > left)) {
        SetReceiveTimeout(std::max<microseconds>(left / 2, std::min<microseconds>(left, std::chrono::milliseconds(1))));
      }
    } else if (blocking_ && receive_timeout_.count() != 0) {
      SetReceiveTimeout(microseconds(0));
    }
    timed_out = false;
    const ssize_t got = recv(fd_, out, cap, blocking_ ? 0 : MSG_DONTWAIT);
    if (got > 0) return got;
    if (got == 0) return ReadsEnded() ? kWaitOver : 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (ReadsEnded()) return kWaitOver;
    if (blocking_) {
      timed_out = true;  // the receive time-out passed: look at the clock again
      continue;
    }
    // The descriptor could not be made to block: wait for it beside the wake-up.
    if (!WaitReady(fd_, POLLIN, wake_fd, until)) return kWaitOver;
  }
}

void Connection::SetReceiveTimeout(std::chrono::microseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) receive_timeout_ = timeout;
}

void Connection::EndReads() {
  reads_ended_.store(true, std::memory_order_release);
  // Wakes a read waiting in recv (in the clear or under TLS); what was received before still
  // comes through.
  shutdown(fd_, SHUT_RD);
}

Status Connection::Write(std::string_view data, int wake_fd, std::optional<SteadyTime> until) {
  while (!data.empty()) {
    if (ssl_ == nullptr) {
      ssize_t sent = send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) {
        data.remove_prefix(static_cast<size_t>(sent));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return TransferFailure(FailureKind::kSend, fmt::format("Send failure: {}", std::strerror(errno)));
      }
      if (!WaitReady(fd_, POLLOUT, wake_fd, until)) return WaitEnded();
      continue;
    }
    ERR_clear_error();
    BioOf(ssl_)->last_errno = 0;
    int sent = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
    if (sent > 0) {
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    int err = SSL_get_error(ssl_, sent);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!WaitReady(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, wake_fd, until)) return WaitEnded();
      continue;
    }
    const int sock_errno = BioOf(ssl_)->last_errno;
    if (sock_errno != 0) {
      return TransferFailure(FailureKind::kSend, fmt::format("Send failure: {}", std::strerror(sock_errno)));
    }
    return TransferFailure(FailureKind::kSend, fmt::format("OpenSSL SSL_write: {}, errno 0", FirstSSLError()));
  }
  return Ok();
}

bool Connection::IdleAndOpen() const {
  if (ssl_ != nullptr && SSL_has_pending(ssl_) == 1) return false;
  pollfd fd{fd_, POLLIN, 0};
  return poll(&fd, 1, 0) == 0;
}

}  // namespace vusk::netclient
