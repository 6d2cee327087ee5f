// The event streams' slots. A stream holds one from its start until it ends. At the cap, before
// a new stream is refused, every held slot whose client has hung up is given back at once (and
// its stream told to end), so readers that just closed never hold back readers that come next;
// a stream would otherwise notice its client's end only at its next liveness check.
//
//   auto slot = slots.Take(max, sock, *sub);   // nullopt: refuse with 503
//   ...
//   slots.Give(*slot);                          // when the stream ends
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "internal/serve/broadcaster.h"

namespace vusk::serve {

class StreamSlots {
 public:
  using Id = uint64_t;
  // A slot for a stream on socket `sock` (negative: unknown) that reads `sub`, which must live
  // until Give; nullopt when `max` streams with clients still there hold every slot.
  std::optional<Id> Take(int max, int sock, Broadcaster::Subscription& sub);
  // Ends the hold of `id` (nothing when the slot was given back already).
  void Give(Id id);
  int Held() const;

 private:
  struct Hold {
    int sock;
    Broadcaster::Subscription* sub;
  };
  // Gives back the slots of clients that hung up (mu_ held).
  void SweepLocked();

  mutable std::mutex mu_;  // guards held_ and next_; taken before a broadcaster's locks
  std::map<Id, Hold> held_;
  Id next_ = 0;
};

}  // namespace vusk::serve
