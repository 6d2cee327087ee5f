// Inner parts of the OpenAI-compatible client shared by its source files.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "internal/netclient/http_client.h"
#include "internal/provider/chunk_stream.h"
#include "internal/provider/openai/client.h"

namespace vusk::openai::detail {

struct Settings {
  std::string name;
  std::string api_key;
  std::string key_env;
  std::string key_source;
  std::string base_url;
  std::string model;
  bool deepseek = false;
  bool minimax = false;
  bool vision = false;
  std::string vision_detail;
  std::string effort;
  std::chrono::milliseconds idle_timeout = kDefaultStreamIdleTimeout;
};

// The request body, JSON with one trailing line feed.
Result<std::string> BuildRequestBody(const Settings& s, const provider::Request& req);

struct ReadResult {
  bool emitted = false;
  Status status;
};

// Reads one response into chunks; completes with the trailing usage, flushed text, tool calls.
ReadResult ReadStream(const Settings& s, const Context& ctx, netclient::HttpResponse& body,
                      provider::ChunkSink& sink, bool require_explicit);

}  // namespace vusk::openai::detail
