// The requests the web view makes of the program's own scheme and the answers it gets: a small
// HTTP-shaped record, so the asset and media handlers are plain functions that tests call as a
// browser would, and the window layer only translates them to and from the web view.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {

struct AssetRequest {
  std::string method = "GET";
  std::string path;  // the URL path, still escaped, without query
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (compared without case).
  std::optional<std::string> Header(std::string_view name) const;
};

// A body that is a slice of an open file, sent from disk without reading it into memory.
struct FileSlice {
  std::shared_ptr<fileutil::UniqueFd> fd;
  off_t offset = 0;
  off_t length = 0;
};

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<FileSlice> file;  // when set, the body is this slice and `body` is empty

  std::optional<std::string> Header(std::string_view name) const;
  void Set(std::string name, std::string value);
};

using AssetHandler = std::function<AssetResponse(const AssetRequest&)>;

// The plain not-found answer.
AssetResponse NotFound();

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(time_t t);
std::optional<time_t> ParseHTTPDate(std::string_view text);

}  // namespace vusk::desktop
