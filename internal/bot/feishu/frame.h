// The frames of the open platform's event stream: protocol-buffer messages (the platform's
// published "pbbp2" Frame: sequence and log ids, service, method 0 for control and 1 for data,
// string headers, a payload) carried in binary WebSocket messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace vusk::bot::feishu {

inline constexpr int32_t kFrameControl = 0;
inline constexpr int32_t kFrameData = 1;

struct Frame {
  uint64_t SeqID = 0;
  uint64_t LogID = 0;
  int32_t Service = 0;
  int32_t Method = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string PayloadEncoding;
  std::string PayloadType;
  std::string Payload;
  std::string LogIDNew;

  std::string Header(std::string_view key) const;
  void SetHeader(const std::string& key, const std::string& value);
};

std::string EncodeFrame(const Frame& f);
// Refuses truncated input, unknown wire types and lengths past the end.
Result<Frame> DecodeFrame(std::string_view bytes);

}  // namespace vusk::bot::feishu
