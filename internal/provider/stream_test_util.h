// Helpers shared by the model client tests: chunk streams rendered as short texts, and an HTTP
// client that sends requests for a vendor's real host to the local fake server instead.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/netclient/http_client.h"
#include "internal/provider/chunk_stream.h"

namespace vusk::provider::testing {

// "T:text", "R:reasoning", "S:signature", "start:id,name", "call:id,name,args",
// "usage:prompt/completion/total/hit/miss/reasoning/finish", "done", "error:text".
inline std::string Describe(const Chunk& c) {
  switch (c.Type) {
    case ChunkText:
      return "T:" + c.Text;
    case ChunkReasoning:
      return c.Text.empty() ? "S:" + c.Signature : "R:" + c.Text;
    case ChunkToolCallStart:
      return "start:" + c.ToolCall->ID + "," + c.ToolCall->Name;
    case ChunkToolCall:
      return "call:" + c.ToolCall->ID + "," + c.ToolCall->Name + "," + c.ToolCall->Arguments;
    case ChunkUsage: {
      const Usage& u = *c.Usage;
      return fmt::format("usage:{}/{}/{}/{}/{}/{}/{}", u.PromptTokens, u.CompletionTokens, u.TotalTokens,
                         u.CacheHitTokens, u.CacheMissTokens, u.ReasoningTokens, u.FinishReason);
    }
    case ChunkDone:
      return "done";
    case ChunkError:
      return "error:" + c.Err->Text();
  }
  return "?";
}

// Reads the stream to its end; the last chunk, when it is an error, is kept in `last_error`.
inline std::vector<std::string> Drain(ChunkStream& stream, std::optional<Error>* last_error = nullptr) {
  std::vector<std::string> out;
  while (auto c = stream.Recv()) {
    out.push_back(Describe(*c));
    if (c->Type == ChunkError && last_error != nullptr) *last_error = c->Err;
  }
  return out;
}

// Sends every request to `target` (an origin like http://127.0.0.1:1234) keeping its path.
class RedirectingClient : public netclient::HttpClient {
 public:
  explicit RedirectingClient(std::string target)
      : target_(std::move(target)), inner_(netclient::NewClientWithSelector(nullptr, {})) {}
  Result<std::unique_ptr<netclient::HttpResponse>> Do(const Context& ctx, const netclient::HttpRequest& req) override {
    netclient::HttpRequest copy = req;
    auto scheme = copy.URL.find("://");
    auto path = copy.URL.find('/', scheme + 3);
    copy.URL = target_ + (path == std::string::npos ? "/" : copy.URL.substr(path));
    return inner_->Do(ctx, copy);
  }

 private:
  std::string target_;
  std::shared_ptr<netclient::HttpClient> inner_;
};

}  // namespace vusk::provider::testing
