// The engine archive's download configuration, its bounded download and the install root.
#include "desktop/speech/asr_engine_install.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/netclient/redirect.h"
#include "internal/netclient/url.h"

namespace vusk::desktop {

namespace {

using namespace std::chrono_literals;

constexpr int kMaxRequests = 5;  // the first and four redirects
// A download that receives nothing for this long has stalled.
constexpr auto kStallTimeout = 60s;
constexpr std::string_view kUserAgent = "VUSK-Halvane";

// write may take only part of the bytes, so the rest is offered again until none is left: if 60 of
// 100 are taken, the next call gets the last 40. An interrupted call took nothing and is simply
// repeated.
Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileutil::OsError("write", path, errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

bool hexDigest(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Returns nothing for a missing or malformed length, and the download then relies on its running
// total alone.
std::optional<int64_t> announcedLength(const netclient::HttpResponse& res) {
  const std::string v = res.Header("Content-Length");
  // Eighteen digits always fit in an int64_t, so stoll cannot throw on what passes here. Signs and
  // spaces are turned away too.
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(v);
}

}  // namespace

// HOME wins if it is absolute; an unset, empty or relative one falls back to the user database.
// The folder is only named here, not created.
Result<std::string> asrInstallRoot() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::string(home) + "/.vusk";
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, hence the test of found. pw_dir points
  // into buf, so it is copied into a string before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      found->pw_dir[0] == '/') {
    return std::string(found->pw_dir) + "/.vusk";
  }
  return Error::New("home directory unavailable");
}

Status validateASRDownloadURL(std::string_view address) {
  const Error untrusted = Error::New("ASR engine redirect is not trusted");
  if (address.find('#') != std::string_view::npos) return untrusted;
  // The authority as written: present, and without user information in any spelling.
  const size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return untrusted;
  const std::string_view rest = address.substr(scheme_end + 3);
  // The authority ends at the first slash or question mark, so an @ in the path or query is
  // allowed while one before the host is not.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return untrusted;
  auto url = netclient::ParseURL(address);
  if (!url.ok() || url->scheme != "https" || url->host.empty() || !url->user.empty() || url->has_password) {
    return untrusted;
  }
  return Ok();
}

// Both addresses must first pass as HTTPS, which is why an absent port can be read as 443. A
// downgrade to HTTP therefore fails before hosts are compared.
bool sameASRDownloadOrigin(std::string_view first, std::string_view second) {
  if (!validateASRDownloadURL(first).ok() || !validateASRDownloadURL(second).ok()) return false;
  auto a = netclient::ParseURL(first);
  auto b = netclient::ParseURL(second);
  if (!a.ok() || !b.ok()) return false;
  const std::string pa = a->port.empty() ? "443" : a->port;
  const std::string pb = b->port.empty() ? "443" : b->port;
  return ToLowerASCII(a->host) == ToLowerASCII(b->host) && pa == pb;
}

// Only the digest's form is checked here. The trimmed address and the lower case digest are what
// callers get back.
Result<ASRDownloadConfig> validateASREngineDownloadConfig(std::string_view raw_url, std::string_view raw_digest) {
  const std::string url(TrimSpace(raw_url));
  const std::string digest(TrimSpace(raw_digest));
  if (url.empty() || !validateASRDownloadURL(url).ok()) return Error::New("invalid ASR engine URL");
  if (!hexDigest(digest)) return Error::New("invalid ASR engine SHA-256");
  return ASRDownloadConfig{url, ToLowerASCII(digest)};
}

// Writes the body to dest, which must not exist yet. A failure after the file is opened leaves
// what was written so far, so removing it is up to the caller. The digest is not checked here.
Status downloadASREngineArchiveWithLimit(const Context& ctx, const std::shared_ptr<netclient::HttpClient>& client,
                                         const std::string& address, const std::string& dest, int64_t limit,
                                         const std::function<void(int)>& progress) {
  if (!client || limit <= 0 || !validateASRDownloadURL(address).ok()) {
    return Error::New("invalid ASR engine download request");
  }
  std::string url = address;
  std::unique_ptr<netclient::HttpResponse> res;
  for (int requests = 0;;) {
    netclient::HttpRequest req{.URL = url, .Headers = {{"User-Agent", std::string(kUserAgent)}}};
    res = VUSK_TRY(client->Do(ctx, req));
    ++requests;
    const std::string location = res->Header("Location");
    // A redirect status without a Location also leaves the loop, and is then refused for not being
    // 200.
    if (!netclient::IsRedirectStatus(res->Status()) || location.empty()) break;
    res->Close();
    // The count includes the request just made, so a redirect in the fifth answer is one too many.
    if (requests >= kMaxRequests) return Error::New("too many ASR engine redirects");
    const std::string next = VUSK_TRY(netclient::ResolveReference(url, location));
    // Each hop is compared with the configured address and not with the previous hop, so a chain
    // cannot drift away step by step.
    if (!sameASRDownloadOrigin(address, next)) return Error::New("ASR engine redirect changed origin");
    url = next;
  }
  // Closes the final response on every return below, including the early ones inside VUSK_TRY.
  struct Closer {
    netclient::HttpResponse* r;
    ~Closer() { r->Close(); }
  } closer{res.get()};
  if (res->Status() != 200) return Error::New("unexpected ASR engine HTTP status");
  const std::optional<int64_t> length = announcedLength(*res);
  if (length && *length > limit) return Error::New("ASR engine archive exceeds the download limit");

  // O_EXCL fails on anything already at dest, a symlink included, and the mode keeps the file to
  // its owner.
  fileutil::UniqueFd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fileutil::OsError("create", dest, errno);
  int64_t total = 0;
  int last = -1;
  for (;;) {
    std::string chunk;
    // The deadline is renewed for each read, so a slow but steady download may take as long as it
    // needs.
    const bool more = VUSK_TRY(res->Read(chunk, std::chrono::steady_clock::now() + kStallTimeout));
    total += static_cast<int64_t>(chunk.size());
    // Checked before the write, so the file never holds more than limit bytes.
    if (total > limit) return Error::New("ASR engine archive exceeds the download limit");
    VUSK_TRY(writeAll(fd.get(), chunk, dest));
    if (progress && length && *length > 0) {
      // All 1000 of 1000 bytes would give 100 and are reported as 99. A zero length is excluded
      // above, as it would divide by zero.
      const int percent = static_cast<int>(std::min<int64_t>(total * 100 / *length, 99));
      if (percent != last) {
        last = percent;
        progress(percent);
      }
    }
    // Tested only after the write, because the last read may still bring bytes.
    if (!more) break;
  }
  if (length && total != *length) return Error::New("ASR engine archive length mismatch");
  if (::fsync(fd.get()) != 0) return fileutil::OsError("sync", dest, errno);
  // release hands over the descriptor, so it is not closed a second time by fd, and a late write
  // error reported by close is not lost.
  if (::close(fd.release()) != 0) return fileutil::OsError("close", dest, errno);
  return Ok();
}

}  // namespace vusk::desktop
