// Test peers of the agent: a scripted provider (one list of chunks per request), small tools, and
// a sink that records every event.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/base/json.h"
#include "internal/provider/chunk_stream.h"
#include "tests/support/temp_dir.h"

namespace vusk::agent::testpeer {

// One reply: chunks in order; a reply ending in an error chunk ends the stream with it.
using Reply = std::vector<provider::Chunk>;

inline provider::Chunk Text(std::string t) { return provider::Chunk{.Type = provider::ChunkText, .Text = std::move(t)}; }
inline provider::Chunk Reasoning(std::string t, std::string sig = {}) {
  return provider::Chunk{.Type = provider::ChunkReasoning, .Text = std::move(t), .Signature = std::move(sig)};
}
inline provider::Chunk Call(std::string id, std::string name, std::string args) {
  provider::Chunk c{.Type = provider::ChunkToolCall};
  c.ToolCall = provider::ToolCall{.ID = std::move(id), .Name = std::move(name), .Arguments = std::move(args)};
  return c;
}
inline provider::Chunk CallStart(std::string id, std::string name) {
  provider::Chunk c{.Type = provider::ChunkToolCallStart};
  c.ToolCall = provider::ToolCall{.ID = std::move(id), .Name = std::move(name)};
  return c;
}
// Splits the total so that the parts add up: a total of 10 gives 9 prompt tokens, 1 completion
// token and 9 cache misses. The total must be at least 1, or the prompt count turns negative.
inline provider::Chunk UsageChunk(int64_t total, std::string finish = "stop") {
  provider::Chunk c{.Type = provider::ChunkUsage};
  c.Usage = provider::Usage{.PromptTokens = total - 1, .CompletionTokens = 1, .TotalTokens = total,
                            .CacheHitTokens = 0, .CacheMissTokens = total - 1, .FinishReason = std::move(finish)};
  return c;
}
// The error travels in Err, and ScriptedProvider returns it as the final status of the stream.
// Tests compare the text "connection reset" when the agent gives up.
inline provider::Chunk Interrupted() {
  return provider::Chunk{.Type = provider::ChunkError,
                         .Err = provider::MakeStreamInterrupted(Error::New("connection reset"))};
}

// The standard output of a shell command.
inline std::string RunCommand(const std::string& cmd) {
  std::string out;
  // The command goes through the shell, and its exit status and standard error are not reported. A
  // command that can't be started gives the same empty string as one that prints nothing.
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The record types of a session's audit log, in order.
inline std::vector<std::string> AuditTypes(const std::string& session_path) {
  std::vector<std::string> out;
  std::string text = testing::ReadFile(session_path + ".auditlog");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // For a last line without a newline, nl is npos and the length becomes huge; substr cuts it at
    // the end of the text.
    auto line = json::Parse(text.substr(pos, nl - pos));
    // Lines that don't parse or have no type are skipped, so the size of the result counts typed
    // records, not lines.
    if (line.ok() && line->contains("type")) out.push_back((*line)["type"].get<std::string>());
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// Hands out one scripted reply per request, in order, and keeps a copy of each request so that a
// test can check what the agent sent. The mutex guards both lists.
class ScriptedProvider : public provider::Provider {
 public:
  explicit ScriptedProvider(std::vector<Reply> replies) : replies_(replies.begin(), replies.end()) {}
  std::string Name() const override { return "scripted"; }
  Result<provider::ChunkStream> Stream(const Context& ctx, const provider::Request& request) override {
    Reply reply;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (replies_.empty()) {
        // A request beyond the script still gets an answer, so a surplus round ends normally;
        // tests notice it by the size of Requests().
        reply = {Text("done")};
      } else {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    // The reply is captured by value, so the producer doesn't depend on a local variable of this
    // call.
    return provider::ChunkStream::Start(ctx, [reply](const Context&, provider::ChunkSink& sink) -> Status {
      for (const auto& c : reply) {
        // An error chunk is not sent as a chunk: it becomes the status of the stream, and the
        // chunks after it are dropped.
        if (c.Type == provider::ChunkError) return *c.Err;
        // A refused send means that nobody reads further, which counts as a normal end.
        if (!sink.Send(c)) return Ok();
      }
      return Ok();
    });
  }
  std::vector<provider::Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Reply> replies_;
  std::vector<provider::Request> requests_;
};

// Keeps events and readiness audits in two lists under one mutex, since tools of a parallel round
// may report from several threads. The order between an event and an audit is not kept.
class RecordingSink : public event::Sink, public event::ReadinessAuditSink {
 public:
  void Emit(const event::Event& ev) override {
    std::lock_guard lock(mu_);
    events_.push_back(ev);
  }
  void RecordReadinessAudit(const evidence::ReadinessAudit& a) override {
    std::lock_guard lock(mu_);
    audits_.push_back(a);
  }
  std::vector<event::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<evidence::ReadinessAudit> Audits() const {
    std::lock_guard lock(mu_);
    return audits_;
  }
  std::vector<event::Event> OfKind(event::Kind k) const {
    std::vector<event::Event> out;
    // Events() takes the lock and returns a copy. Locking mu_ here as well would deadlock, because
    // std::mutex is not recursive.
    for (auto& e : Events()) {
      if (e.Kind == k) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<event::Event> events_;
  std::vector<evidence::ReadinessAudit> audits_;
};

// A tool whose behaviour is a function.
class FuncTool : public tool::Tool {
 public:
  using Fn = std::function<tool::CallResult(const tool::CallContext&, std::string_view)>;
  FuncTool(std::string name, bool read_only, Fn fn) : name_(std::move(name)), read_only_(read_only), fn_(std::move(fn)) {}
  std::string Description() const override { return name_ + " tool"; }
  // Execute is const and has no lock of its own, so a function that runs in a parallel round must
  // guard the state it captures.
  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override { return fn_(ctx, args); }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return read_only_; }
  std::string Schema() const override { return R"({"type":"object"})"; }

 private:
  std::string name_;
  bool read_only_;
  Fn fn_;
};

inline tool::ToolPtr Tool(std::string name, bool read_only, FuncTool::Fn fn) {
  return std::make_shared<FuncTool>(std::move(name), read_only, std::move(fn));
}

}  // namespace vusk::agent::testpeer
