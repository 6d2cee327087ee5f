// Request bodies read by the transport piece by piece (see BodySource).
#include <algorithm>
#include <cstring>
#include <numeric>

#include "internal/netclient/http_client.h"

namespace vusk::netclient {

std::shared_ptr<const BodySource> BodyOf(std::shared_ptr<const std::string> body) {
  auto source = std::make_shared<BodySource>();
  source->Size = static_cast<int64_t>(body->size());
  source->Open = [body] {
    return BodySource::Reader([body, at = size_t{0}](char* out, size_t cap) mutable {
      const size_t n = std::min(cap, body->size() - at);
      std::memcpy(out, body->data() + at, n);
      at += n;
      return n;
    });
  };
  return source;
}

std::shared_ptr<const BodySource> BodyOfPieces(std::vector<size_t> sizes, std::function<std::string(size_t)> make) {
  auto source = std::make_shared<BodySource>();
  source->Size = static_cast<int64_t>(std::accumulate(sizes.begin(), sizes.end(), size_t{0}));
  auto shared = std::make_shared<const std::vector<size_t>>(std::move(sizes));
  source->Open = [shared, make = std::move(make)] {
    struct State {
      size_t next = 0;  // the piece to make once `piece` is sent
      std::string piece;
      size_t at = 0;
    };
    return BodySource::Reader([shared, make, st = std::make_shared<State>()](char* out, size_t cap) {
      size_t written = 0;
      while (written < cap) {
        if (st->at == st->piece.size()) {
          if (st->next == shared->size()) break;
          st->piece = make(st->next);
          // Never past the declared length, whatever `make` gave.
          st->piece.resize(std::min(st->piece.size(), (*shared)[st->next]));
          st->at = 0;
          ++st->next;
          continue;
        }
        const size_t n = std::min(cap - written, st->piece.size() - st->at);
        std::memcpy(out + written, st->piece.data() + st->at, n);
        st->at += n;
        written += n;
      }
      return written;
    });
  };
  return source;
}

}  // namespace vusk::netclient
