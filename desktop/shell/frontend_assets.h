// The built web interface (frontend/dist), carried inside the program and served as the page's
// own origin: the "next" handler behind the media middleware.
#pragma once

#include <string_view>
#include <vector>

#include "desktop/shell/asset_http.h"

namespace vusk::desktop {

struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::string_view bytes;
};

const std::vector<EmbeddedFile>& embeddedFrontendFiles();

// GET and HEAD of an embedded file ("/" is "/index.html"); 404 for any other path, 405 for any
// other method.
AssetResponse serveEmbeddedFile(const AssetRequest& req, const std::vector<EmbeddedFile>& files);

}  // namespace vusk::desktop
