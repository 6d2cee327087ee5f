/*
 * Answers requests for workspace previews: the middleware picks out URLs under the media prefix,
 * looks their token up in the store, opens the file named by the entry and builds a response with
 * conditional and range handling. The page holds just a token, while the path stays in the store.
 * Tokens come from create, which also removes old ones, and the store's mutex guards both the map
 * and the creation order. Requests outside the prefix go to the next handler, or to the
 * script-injecting index when a script is set.
 */
#include "desktop/shell/workspace_media.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "desktop/shell/auth_inject.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {

namespace {

struct MIMEEntry {
  std::string_view ext;
  std::string_view mime;
};

constexpr MIMEEntry kMIMETable[] = {
    {".bmp", "image/bmp"},  {".gif", "image/gif"},       {".jpeg", "image/jpeg"},    {".jpg", "image/jpeg"},
    {".pdf", "application/pdf"}, {".png", "image/png"}, {".svg", "image/svg+xml"}, {".webp", "image/webp"},
};

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// The characters a MIME parameter value may hold without quotes.
bool TokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// Escapes byte by byte, so one UTF-8 character yields several escapes: "é" becomes "%C3%A9".
std::string PercentEncode(std::string_view s, bool (*keep)(unsigned char)) {
  std::string out;
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The slash is left out, so a file name cannot add a path segment: "a/b" becomes "a%2Fb".
bool PathSegmentChar(unsigned char c) {
  return Unreserved(c) || std::string_view("$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Leaves out the percent sign, the apostrophe and the asterisk, which have a meaning of their own
// in the extended parameter form.
bool ExtValueChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The folder part is cut off first, so "dir.png/file" has no extension. A name that is all
// extension still counts: "/a/.png" gives ".png".
std::string LowerExt(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  if (dot == std::string_view::npos) return "";
  return ToLowerASCII(base.substr(dot));
}

struct ByteRange {
  off_t start = 0;
  off_t length = 0;
};

// kIgnored means the request is answered as if it had no Range header, with status 200;
// kUnsatisfiable leads to a 416.
enum class RangeParse { kNone, kOne, kUnsatisfiable, kIgnored };

// One "bytes=" range of a file of `size` bytes; several ranges are answered with the whole file.
RangeParse ParseRange(std::string_view header, off_t size, ByteRange* out) {
  header = TrimSpace(header);
  if (!header.starts_with("bytes=")) return RangeParse::kIgnored;
  std::string_view spec = TrimSpace(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeParse::kIgnored;
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeParse::kIgnored;
  const std::string first(TrimSpace(spec.substr(0, dash)));
  const std::string last(TrimSpace(spec.substr(dash + 1)));
  auto number = [](const std::string& s, off_t* v) {
    // 18 digits always fit in 64 bits, so strtoll cannot overflow; a longer number makes the
    // header ignored.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 18) return false;
    *v = static_cast<off_t>(std::strtoll(s.c_str(), nullptr, 10));
    return true;
  };
  off_t a = 0, b = 0;
  if (first.empty()) {  // the last b bytes
    if (!number(last, &b)) return RangeParse::kIgnored;
    if (b == 0) return RangeParse::kUnsatisfiable;
    // With a size of 16, "bytes=-3" gives start 13 and length 3, and "bytes=-99" is clamped to the
    // whole file.
    if (b > size) b = size;
    *out = {size - b, b};
    return size == 0 ? RangeParse::kUnsatisfiable : RangeParse::kOne;
  }
  if (!number(first, &a)) return RangeParse::kIgnored;
  // In an empty file every start is refused here, so size - 1 below is never negative and never
  // less than a.
  if (a >= size) return RangeParse::kUnsatisfiable;
  if (last.empty()) {
    b = size - 1;
  } else {
    // A reversed range such as "5-2" is malformed rather than out of bounds, so the whole file is
    // sent.
    if (!number(last, &b) || b < a) return RangeParse::kIgnored;
    // With a size of 16, "14-99" ends at 15 and has length 2.
    if (b >= size) b = size - 1;
  }
  *out = {a, b - a + 1};
  return RangeParse::kOne;
}

// Serves an opened regular file with conditional requests and one byte range, taking size and
// modification time from the descriptor itself.
AssetResponse ServeOpenedFile(const AssetRequest& req, fileutil::UniqueFd fd, AssetResponse resp) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return NotFound();
  const off_t size = st.st_size;
  // An HTTP date holds whole seconds. With the nanoseconds kept, a file would look newer than its
  // own Last-Modified and never match it.
  const time_t mtime = st.st_mtim.tv_sec;
  if (mtime > 0) resp.Set("Last-Modified", FormatHTTPDate(mtime));
  resp.Set("Accept-Ranges", "bytes");

  if (auto ius = req.Header("If-Unmodified-Since")) {
    if (auto t = ParseHTTPDate(*ius); t && mtime > *t) return AssetResponse{.status = 412};
  }
  // If-None-Match takes precedence over the date in HTTP, and as no entity tag is sent, its
  // presence leads to a full answer.
  if (auto ims = req.Header("If-Modified-Since"); ims && !req.Header("If-None-Match")) {
    if (auto t = ParseHTTPDate(*ims); t && mtime <= *t) {
      resp.status = 304;
      // A 304 carries no body, so the headers describing one go; Last-Modified and Cache-Control
      // stay for the cached copy.
      std::erase_if(resp.headers, [](const auto& h) {
        return h.first == "Content-Type" || h.first == "Content-Length" || h.first == "Content-Disposition";
      });
      return resp;
    }
  }

  ByteRange range{0, size};
  std::optional<std::string> range_header = req.Header("Range");
  if (auto if_range = req.Header("If-Range"); range_header && if_range) {
    // Only a date that matches the file's own time keeps the range; an entity tag never does
    // (none is sent).
    auto t = ParseHTTPDate(*if_range);
    // Without the range the answer is a 200 with the whole file, so a reader resuming an outdated
    // copy starts over instead of joining two versions.
    if (!t || *t != mtime) range_header.reset();
  }
  if (range_header) {
    switch (ParseRange(*range_header, size, &range)) {
      case RangeParse::kOne:
        // A range that stops before the end is sent from memory by the web view's stream, so
        // it is cut to a bound; the answer says which bytes it holds, and the reader asks on.
        if (range.start + range.length < size && range.length > kMaxMediaRangeBytes) range.length = kMaxMediaRangeBytes;
        resp.status = 206;
        resp.Set("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                      std::to_string(range.start + range.length - 1) + "/" + std::to_string(size));
        break;
      case RangeParse::kUnsatisfiable: {
        AssetResponse bad{.status = 416, .body = "invalid range: failed to overlap\n"};
        // The star form tells the reader the real size, so it can ask again with a range that
        // fits.
        bad.Set("Content-Range", "bytes */" + std::to_string(size));
        bad.Set("Content-Type", "text/plain; charset=utf-8");
        bad.Set("X-Content-Type-Options", "nosniff");
        return bad;
      }
      case RangeParse::kNone:
      case RangeParse::kIgnored:
        range = {0, size};
        break;
    }
  }
  resp.Set("Content-Length", std::to_string(range.length));
  // HEAD gets the same headers, Content-Length included, but no file slice.
  if (req.method != "HEAD") {
    resp.file = FileSlice{std::make_shared<fileutil::UniqueFd>(std::move(fd)), range.start, range.length};
  }
  return resp;
}

// An unknown token, an expired one and a file that cannot be opened all give the same plain 404.
AssetResponse ServeMedia(const AssetRequest& req, MediaTokenStore* store) {
  if (req.method != "GET" && req.method != "HEAD") return AssetResponse{.status = 405};
  // Needs a path that starts with the prefix, which the middleware has checked; substr would throw
  // on a shorter one.
  std::string_view rest = std::string_view(req.path).substr(kWorkspaceMediaPrefix.size());
  // Without a second slash, find gives npos and the whole rest is the token, so the name part is
  // optional. The name in the URL is not read; the one in the header comes from the entry.
  const std::string token(rest.substr(0, rest.find('/')));
  if (token.empty() || store == nullptr) return NotFound();
  std::optional<mediaTokenEntry> entry = store->get(token);
  if (!entry) return NotFound();
  auto fd = fileutil::OpenRegularFile(entry->absPath, {.follow_links = false, .beneath = entry->root});
  if (!fd.ok()) return NotFound();

  const bool svg = entry->mime == "image/svg+xml";
  AssetResponse resp;
  resp.Set("Content-Type", entry->mime);
  // An SVG is a document that can run script: opened inline in the page's origin it would reach
  // the bound methods, so it is a download under a policy that allows nothing.
  resp.Set("Content-Disposition", contentDisposition(svg ? "attachment" : "inline", entry->filename));
  resp.Set("X-Content-Type-Options", "nosniff");
  resp.Set("Cache-Control", "private, max-age=600");
  if (svg) resp.Set("Content-Security-Policy", std::string(kSVGPolicy));
  return ServeOpenedFile(req, std::move(*fd), std::move(resp));
}

}  // namespace

std::string mediaMIMEType(std::string_view extension) {
  for (const MIMEEntry& e : kMIMETable) {
    if (e.ext == extension) return std::string(e.mime);
  }
  return "";
}

std::pair<std::string, std::string> previewMediaKind(std::string_view path) {
  const std::string mime = mediaMIMEType(LowerExt(path));
  if (mime.starts_with("image/")) return {"image", mime};
  if (mime == "application/pdf") return {"pdf", mime};
  return {"", ""};
}

MediaTokenStore::MediaTokenStore(Clock now) : now_(std::move(now)) {}

// The caller holds mu_. All tokens live equally long, so creation order is also expiry order and
// the loop can stop at the first live one. A token that get has already erased is just dropped
// from the queue.
void MediaTokenStore::cleanupLocked() {
  const auto now = now_();
  while (!order_.empty()) {
    auto it = by_tok_.find(order_.front());
    if (it != by_tok_.end() && now < it->second.expiresAt) break;
    if (it != by_tok_.end()) by_tok_.erase(it);
    order_.pop_front();
  }
  while (order_.size() > kMaxMediaTokens) {
    by_tok_.erase(order_.front());
    order_.pop_front();
  }
}

std::string MediaTokenStore::create(std::string abs_path, std::string filename, std::string mime, std::string kind,
                                    int64_t size, std::chrono::system_clock::time_point mod_time,
                                    std::string root) {
  std::lock_guard lock(mu_);
  cleanupLocked();
  auto token = RandomHex(16);
  // Without random bytes there is no unguessable token to hand out, so the process ends here.
  if (!token.ok()) {
    std::fprintf(stderr, "media token: %s\n", token.error().Text().c_str());
    std::abort();
  }
  const auto now = now_();
  by_tok_[*token] = mediaTokenEntry{.absPath = std::move(abs_path),
                                    .root = std::move(root),
                                    .filename = std::move(filename),
                                    .mime = std::move(mime),
                                    .kind = std::move(kind),
                                    .size = size,
                                    .modTime = mod_time,
                                    .createdAt = now,
                                    .expiresAt = now + kMediaTokenTTL};
  order_.push_back(*token);
  // Each key of by_tok_ is also in order_, so bounding the queue bounds the map. The 257th token
  // pushes out the oldest, even if it has not expired.
  while (order_.size() > kMaxMediaTokens) {
    by_tok_.erase(order_.front());
    order_.pop_front();
  }
  return *token;
}

// Hands out a copy, so the caller can go on using the entry after the lock is released and the
// token evicted.
std::optional<mediaTokenEntry> MediaTokenStore::get(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = by_tok_.find(token);
  if (it == by_tok_.end()) return std::nullopt;
  // At exactly expiresAt the token still works. Erasing it leaves its name in order_, which
  // cleanupLocked tolerates.
  if (now_() > it->second.expiresAt) {
    by_tok_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

std::string mediaURL(std::string_view token, std::string_view filename) {
  return std::string(kWorkspaceMediaPrefix) + std::string(token) + "/" + PercentEncode(filename, PathSegmentChar);
}

// Picks the plainest form that can hold the name: bare, quoted or extended. An empty name is no
// token, so it comes out as filename="".
std::string contentDisposition(std::string_view type, std::string_view filename) {
  bool ascii = true, token = !filename.empty();
  for (unsigned char c : filename) {
    // Control characters also force the extended form, where a line break turns into "%0D%0A"
    // instead of ending the header line.
    if (c >= 0x80 || c < 0x20 || c == 0x7f) ascii = false;
    if (!TokenChar(c)) token = false;
  }
  std::string out(type);
  out += "; ";
  if (!ascii) return out + "filename*=utf-8''" + PercentEncode(filename, ExtValueChar);
  if (token) return out + "filename=" + std::string(filename);
  out += "filename=\"";
  for (char c : filename) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The outer call fixes the store getter and the script, the inner one the next handler. The getter
// runs per media request, so the store need not exist when the chain is built.
std::function<AssetHandler(AssetHandler next)> workspaceMediaMiddleware(std::function<MediaTokenStore*()> store,
                                                                        std::string auth_script) {
  return [store = std::move(store), script = std::move(auth_script)](AssetHandler next) -> AssetHandler {
    return [store, script, next = std::move(next)](const AssetRequest& req) {
      // Tested first and answered for good: a media URL that fails gets its 404 here and never
      // reaches the next handler.
      if (req.path.starts_with(kWorkspaceMediaPrefix)) return ServeMedia(req, store());
      if (!script.empty() && isIndexRequest(req)) return serveAuthInjectedIndex(req, next, script);
      return next(req);
    };
  };
}

}  // namespace vusk::desktop
