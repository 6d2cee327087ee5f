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

// The request body, JSON with one trailing line feed: made as it is sent, and whole.
Result<std::shared_ptr<const netclient::BodySource>> BuildRequestSource(const Settings& s,
                                                                        const provider::Request& req);
Result<std::string> BuildRequestBody(const Settings& s, const provider::Request& req);

// Reads one response into chunks, a line per step; completes with the trailing usage, the
// flushed text and the tool calls. The response is closed when the reply ends or fails.
class ResponseReader {
 public:
  virtual ~ResponseReader() = default;
  // true while more may follow; false once the reply is complete.
  virtual Result<bool> Step(provider::ChunkSink& sink) = 0;
  // Something was delivered (a chunk sent or a usage held back).
  virtual bool Emitted() const = 0;
};

std::unique_ptr<ResponseReader> NewResponseReader(const Settings& s, Context ctx,
                                                  std::unique_ptr<netclient::HttpResponse> body,
                                                  bool require_explicit);

}  // namespace vusk::openai::detail
