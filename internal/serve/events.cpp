// GET /events: the event stream. ": connected" first, then one "data:" frame per event and a
// ": ping" comment whenever the stream has been quiet for the ping period. Each wake-up takes
// every frame queued and writes them as one buffer (in slices that mark the reader's progress),
// so a burst costs a few writes rather than one per event. The
// stream ends when the client goes, when its socket takes no bytes for the write time-out, when
// its subscription is dropped for falling behind (after the last notice), or when the server
// shuts down.
#include <httplib.h>

#include <algorithm>
#include <optional>

#include "internal/base/log.h"
#include "internal/limitedhttp/limited_http.h"
#include "internal/serve/request_util.h"
#include "internal/serve/server.h"

namespace vusk::serve {

using limitedhttp::LimitedHttpServer;
namespace {

// How often a waiting stream checks that its client is still there.
constexpr auto kLivenessSlice = std::chrono::milliseconds(250);

struct StreamState {
  std::unique_ptr<Broadcaster::Subscription> sub;
  bool connected = false;
  std::chrono::steady_clock::time_point last_write;
};

// The "data:" frames of `items`, one after the other.
std::string Frames(const std::vector<WireText>& items) {
  size_t size = 0;
  for (const auto& item : items) size += item->size() + 8;
  std::string out;
  out.reserve(size);
  for (const auto& item : items) {
    out += "data: ";
    out += *item;
    out += "\n\n";
  }
  return out;
}

// Writes `bytes` a slice at a time, telling the subscription each time the socket took one, so a
// slow reader that keeps taking bytes is told apart from one that stalls.
bool WriteInSlices(httplib::DataSink& sink, const std::string& bytes, Broadcaster::Subscription& sub) {
  constexpr size_t kSlice = size_t{256} << 10;
  for (size_t at = 0; at < bytes.size(); at += kSlice) {
    if (!sink.write(bytes.data() + at, std::min(kSlice, bytes.size() - at))) return false;
    sub.Progressed();
  }
  return true;
}

}  // namespace

void Server::Events(const httplib::Request& req, httplib::Response& res) {
  auto state = std::make_shared<StreamState>();
  state->sub = bc_->Subscribe();
  std::optional<StreamSlots::Id> slot =
      stream_slots_.Take(options_.max_streams, LimitedHttpServer::CurrentSocket(), *state->sub);
  if (!slot) {
    PlainError(res, 503, "too many event streams");
    return;
  }
  state->last_write = std::chrono::steady_clock::now();
  const auto ping_every = options_.ping_every;
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Accel-Buffering", "no");
  // The connection ends with the stream, so an idle client cannot hold a shutdown.
  res.set_header("Connection", "close");
  auto start = std::chrono::steady_clock::now();
  res.set_chunked_content_provider(
      "text/event-stream",
      [state, ping_every](size_t, httplib::DataSink& sink) {
        if (!state->connected) {
          state->connected = true;
          return sink.write(": connected\n\n", 13);
        }
        for (;;) {
          auto now = std::chrono::steady_clock::now();
          auto ping_at = state->last_write + ping_every;
          if (now >= ping_at) {
            state->last_write = now;
            return sink.write(": ping\n\n", 8);
          }
          auto items = state->sub->TakeAll(std::min<std::chrono::steady_clock::duration>(ping_at - now, kLivenessSlice),
                                           Broadcaster::kTakeBytes);
          if (!items.empty()) {
            std::string frames = Frames(items);
            items.clear();
            state->last_write = std::chrono::steady_clock::now();
            return WriteInSlices(sink, frames, *state->sub);
          }
          if (state->sub->Ended()) {
            sink.done();
            return true;
          }
          if (!sink.is_writable()) return false;
        }
      },
      [this, state, slot = *slot, method = req.method, path = req.path, start](bool) {
        stream_slots_.Give(slot);
        state->sub->Unsubscribe();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        log::Info("serve", "request",
                  {{"method", method}, {"path", path}, {"status", "200"},
                   {"duration", std::to_string(ms.count()) + "ms"}});
      });
}

}  // namespace vusk::serve
