/*
 * Maps HTTP status numbers to reason phrases and builds short status lines from them; StatusLine
 * takes its phrase from ReasonPhrase, so a status added to the switch shows up in both.
 */
#include "internal/netclient/status_text.h"

namespace vusk::netclient {

// The phrases are string literals, so the returned view stays valid for the life of the program.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string StatusLine(int status) {
  std::string line = std::to_string(status);
  // The space is added only with a phrase: 502 gives "502 Bad Gateway", 299 gives plain "299".
  if (const std::string_view reason = ReasonPhrase(status); !reason.empty()) {
    line += ' ';
    line += reason;
  }
  return line;
}

}  // namespace vusk::netclient
