// Inner parts of the Anthropic client shared by its source files.
#pragma once

#include <memory>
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

// Reads one response into chunks, a line per step, up to "message_stop". The response is closed
// when the reply ends or fails.
class ResponseReader {
 public:
  virtual ~ResponseReader() = default;
  // true while more may follow; false once the reply is complete.
  virtual Result<bool> Step(provider::ChunkSink& sink) = 0;
};

std::unique_ptr<ResponseReader> NewResponseReader(const Settings& s, Context ctx,
                                                  std::unique_ptr<netclient::HttpResponse> body,
                                                  bool require_explicit);

}  // namespace vusk::anthropic::detail
