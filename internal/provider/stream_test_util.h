// Helpers shared by the model client tests: chunk streams rendered as short texts, and an HTTP
// client that sends requests for a vendor's real host to the local fake server instead.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

// A response body that arrives in the given pieces, one per Read, as a network may cut it.
class PiecesResponse : public netclient::HttpResponse {
 public:
  explicit PiecesResponse(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  int Status() const override { return 200; }
  const netclient::HeaderList& Headers() const override { return headers_; }
  Result<bool> Read(std::string& out, std::optional<std::chrono::steady_clock::time_point>) override {
    if (next_ >= pieces_.size()) return false;
    out += pieces_[next_++];
    return true;
  }
  void Close() override { next_ = pieces_.size(); }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  netclient::HeaderList headers_;
};

// Every way of cutting `body` a network might choose that matters for a line reader: at each
// single position into two pieces, and into pieces of one byte each.
inline std::vector<std::vector<std::string>> EveryCut(const std::string& body) {
  std::vector<std::vector<std::string>> cuts;
  for (size_t at = 1; at < body.size(); at++) cuts.push_back({body.substr(0, at), body.substr(at)});
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  cuts.push_back(std::move(bytes));
  return cuts;
}

// The chunks a reader makes of a body, read to its end; `step` reads the body it was given.
template <typename MakeReader>
std::vector<std::string> ReadPieces(const MakeReader& make_reader, std::vector<std::string> pieces) {
  auto reader = make_reader(std::make_unique<PiecesResponse>(std::move(pieces)));
  auto stream = ChunkStream::Pull([] {}, [&reader](ChunkSink& sink) { return reader->Step(sink); });
  return Drain(stream);
}

// The first way of cutting `body` (see EveryCut) whose chunks differ from `want`, described with
// what it gave; nullopt when every cut gives `want`.
template <typename MakeReader>
std::optional<std::string> CutThatDiffers(const MakeReader& make_reader, const std::string& body,
                                          const std::vector<std::string>& want) {
  for (auto& pieces : EveryCut(body)) {
    size_t first = pieces[0].size();
    auto got = ReadPieces(make_reader, std::move(pieces));
    if (got != want) return fmt::format("first piece {} bytes: {}", first, fmt::join(got, " | "));
  }
  return std::nullopt;
}

inline std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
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
