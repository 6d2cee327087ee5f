// Inner parts of the Anthropic client shared by its source files.
#pragma once

#include <string>

#include "internal/netclient/http_client.h"
#include "internal/provider/anthropic/client.h"
#include "internal/provider/chunk_stream.h"

namespace vusk::anthropic::detail {

struct Settings {
  std::string name;
  std::string api_key;
  std::string key_env;
  std::string key_source;
  std::string base_url;  // origin without "/v1"
  std::string model;
  std::string thinking;
  std::string effort;
  bool vision = false;
  std::chrono::milliseconds idle_timeout = kDefaultStreamIdleTimeout;
};

Result<std::string> BuildRequestBody(const Settings& s, const provider::Request& req);

Status ReadStream(const Settings& s, const Context& ctx, netclient::HttpResponse& body,
                  provider::ChunkSink& sink, bool require_explicit);

}  // namespace vusk::anthropic::detail
