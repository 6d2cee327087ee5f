#include "internal/netclient/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "internal/base/strings.h"
#include "internal/netclient/summary.h"

namespace vusk::netclient {
namespace {

std::string Part(CURLU* url, CURLUPart part, unsigned flags, bool* present = nullptr) {
  char* value = nullptr;
  CURLUcode rc = curl_url_get(url, part, &value, flags);
  if (present != nullptr) *present = rc == CURLUE_OK;
  std::string out = (rc == CURLUE_OK && value != nullptr) ? value : "";
  curl_free(value);
  return out;
}

}  // namespace

Result<ParsedURL> ParseURL(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return Error::New("out of memory");
  std::string owned(text);
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST) {
    return Error::New(std::string("parse ") + redactURL(owned) + ": " + curl_url_strerror(rc),
                      std::string(kURLNoHostCode));
  }
  if (rc != CURLUE_OK) {
    return Error::New(std::string("parse ") + redactURL(owned) + ": " + curl_url_strerror(rc));
  }
  ParsedURL out;
  out.scheme = ToLowerASCII(Part(url.get(), CURLUPART_SCHEME, 0));
  out.host = Part(url.get(), CURLUPART_HOST, 0);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.port = Part(url.get(), CURLUPART_PORT, 0);
  out.user = Part(url.get(), CURLUPART_USER, CURLU_URLDECODE);
  out.password = Part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE, &out.has_password);
  return out;
}

std::string PortOrDefault(const ParsedURL& url) {
  if (!url.port.empty()) return url.port;
  if (url.scheme == "https") return "443";
  if (url.scheme.rfind("socks", 0) == 0) return "1080";
  return "80";
}

}  // namespace vusk::netclient
