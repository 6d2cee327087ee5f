#include "internal/fileutil/encoding/encoding.h"

#include <cstdint>

#include "internal/base/format.h"
#include "internal/fileutil/encoding/gb18030.h"

namespace vusk::encoding {
namespace {

enum class ByteOrder { kLittle, kBig };

bool StartsWith(std::string_view data, std::string_view prefix) {
  return data.size() >= prefix.size() && data.substr(0, prefix.size()) == prefix;
}

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kLittleMark = "\xFF\xFE";
constexpr std::string_view kBigMark = "\xFE\xFF";

std::string DecodeUTF16(std::string_view data, ByteOrder order) {
  std::string out;
  out.reserve(data.size());
  const size_t units = data.size() / 2;  // a last odd byte is ignored
  auto unit_at = [&](size_t i) -> uint32_t {
    auto b0 = static_cast<uint8_t>(data[2 * i]);
    auto b1 = static_cast<uint8_t>(data[2 * i + 1]);
    return order == ByteOrder::kLittle ? (b0 | (b1 << 8)) : ((b0 << 8) | b1);
  };
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = unit_at(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      uint32_t low = unit_at(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendRune(out, static_cast<int32_t>((u - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;  // a lone surrogate
    AppendRune(out, static_cast<int32_t>(u));
  }
  return out;
}

void AppendUnit(std::string& out, uint32_t unit, ByteOrder order) {
  auto lo = static_cast<char>(unit & 0xFF);
  auto hi = static_cast<char>((unit >> 8) & 0xFF);
  if (order == ByteOrder::kLittle) {
    out += lo;
    out += hi;
  } else {
    out += hi;
    out += lo;
  }
}

std::string EncodeUTF16(std::string_view text, ByteOrder order, bool mark) {
  std::string out;
  out.reserve(text.size() * 2 + 2);
  if (mark) out.append(order == ByteOrder::kLittle ? kLittleMark : kBigMark);
  for (size_t i = 0; i < text.size();) {
    auto [rune, n] = DecodeRune(text, i);
    i += static_cast<size_t>(n);
    uint32_t c = rune < 0 ? 0xFFFD : static_cast<uint32_t>(rune);
    if (c >= 0x10000) {
      AppendUnit(out, 0xD800 + ((c - 0x10000) >> 10), order);
      AppendUnit(out, 0xDC00 + (c & 0x3FF), order);
    } else {
      AppendUnit(out, c, order);
    }
  }
  return out;
}

// The bytes after a mark of `size` bytes; data shorter than the mark is returned unchanged.
std::string_view AfterMark(std::string_view data, size_t size) {
  return data.size() >= size ? data.substr(size) : data;
}

class GB18030StreamDecoder final : public StreamDecoder {
 public:
  std::string Update(std::string_view chunk) override {
    pending_.append(chunk);
    auto decoded = internal::DecodeGB18030(pending_, /*final=*/false);
    pending_.erase(0, pending_.size() - decoded.pending);
    return std::move(decoded.text);
  }

  std::string Finish() override {
    auto decoded = internal::DecodeGB18030(pending_, /*final=*/true);
    pending_.clear();
    return std::move(decoded.text);
  }

 private:
  std::string pending_;  // the incomplete sequence at the end of the last chunk
};

// At least four in five of the non-ASCII characters are common in Chinese text. Real Chinese
// documents come near all; misread Latin-1 and Japanese come far below.
bool ReadsAsChinese(const internal::GbLikeness& likeness) {
  return likeness.non_ascii > 0 && 5 * likeness.common >= 4 * likeness.non_ascii;
}

}  // namespace

std::pair<Kind, bool> DetectUTF16NoBOM(std::string_view data) {
  if (data.size() < 16) return {Kind::UTF8, false};
  const size_t n = data.size() / 2;
  size_t even_nul = 0;
  size_t odd_nul = 0;
  for (size_t i = 0; i < 2 * n; ++i) {
    if (data[i] != '\0') continue;
    if (i % 2 == 0) {
      ++even_nul;
    } else {
      ++odd_nul;
    }
  }
  if (10 * odd_nul >= 3 * n && 20 * even_nul <= n) return {Kind::UTF16LENoBOM, true};
  if (10 * even_nul >= 3 * n && 20 * odd_nul <= n) return {Kind::UTF16BENoBOM, true};
  return {Kind::UTF8, false};
}

Kind DetectQuick(std::string_view peek) {
  if (StartsWith(peek, kUtf8Mark)) return Kind::UTF8BOM;
  if (StartsWith(peek, kLittleMark)) return Kind::UTF16LE;
  if (StartsWith(peek, kBigMark)) return Kind::UTF16BE;
  return Kind::UTF8;
}

Kind Detect(std::string_view data) {
  if (Kind quick = DetectQuick(data); quick != Kind::UTF8) return quick;
  if (auto [kind, found] = DetectUTF16NoBOM(data); found) return kind;
  if (IsValidUtf8(data)) return Kind::UTF8;
  // Only a decode that accepts every byte, gives the same bytes back and reads as Chinese makes
  // a file GB18030. Anything else (Latin-1, Shift-JIS, EUC-JP, a damaged file) would get GB18030
  // bytes mixed in by the next edit, so it is kept as it is instead.
  auto decoded = internal::DecodeGB18030(data, /*final=*/true);
  if (decoded.failed || decoded.malformed) return Kind::LossyUTF8;
  if (!ReadsAsChinese(internal::MeasureGbLikeness(data, decoded.text))) return Kind::LossyUTF8;
  std::string again;
  if (!internal::EncodeGB18030(decoded.text, again) || again != data) return Kind::LossyUTF8;
  return Kind::GB18030;
}

Kind Family(std::string_view data) {
  Kind exact = Detect(data);
  if (exact != Kind::LossyUTF8) return exact;
  auto decoded = internal::DecodeGB18030(data, /*final=*/true);
  if (decoded.failed) return Kind::UTF8;
  auto likeness = internal::MeasureGbLikeness(data, decoded.text);
  // Mostly clean: a stray byte or a few in twenty among plainly Chinese text.
  bool mostly_clean = likeness.malformed <= 1 + likeness.non_ascii / 20;
  return mostly_clean && ReadsAsChinese(likeness) ? Kind::GB18030 : Kind::UTF8;
}

std::string Decode(std::string_view data, Kind kind) {
  switch (kind) {
    case Kind::UTF8BOM:
      return std::string(AfterMark(data, kUtf8Mark.size()));
    case Kind::UTF16LE:
      return DecodeUTF16(AfterMark(data, kLittleMark.size()), ByteOrder::kLittle);
    case Kind::UTF16BE:
      return DecodeUTF16(AfterMark(data, kBigMark.size()), ByteOrder::kBig);
    case Kind::GB18030: {
      auto decoded = internal::DecodeGB18030(data, /*final=*/true);
      if (decoded.failed) return std::string(data);
      return std::move(decoded.text);
    }
    case Kind::UTF16LENoBOM:
      return DecodeUTF16(data, ByteOrder::kLittle);
    case Kind::UTF16BENoBOM:
      return DecodeUTF16(data, ByteOrder::kBig);
    default:
      return std::string(data);
  }
}

std::string Encode(std::string_view text, Kind kind) {
  switch (kind) {
    case Kind::UTF8BOM: {
      std::string out(kUtf8Mark);
      out.append(text);
      return out;
    }
    case Kind::UTF16LE:
      return EncodeUTF16(text, ByteOrder::kLittle, /*mark=*/true);
    case Kind::UTF16BE:
      return EncodeUTF16(text, ByteOrder::kBig, /*mark=*/true);
    case Kind::GB18030: {
      std::string out;
      if (!internal::EncodeGB18030(text, out)) return std::string(text);
      return out;
    }
    case Kind::UTF16LENoBOM:
      return EncodeUTF16(text, ByteOrder::kLittle, /*mark=*/false);
    case Kind::UTF16BENoBOM:
      return EncodeUTF16(text, ByteOrder::kBig, /*mark=*/false);
    default:
      return std::string(text);
  }
}

std::unique_ptr<StreamDecoder> Decoder(Kind kind) {
  if (kind != Kind::GB18030) return nullptr;
  return std::make_unique<GB18030StreamDecoder>();
}

Decoded DecodeExact(std::string_view data) {
  Kind kind = Detect(data);
  std::string text = Decode(data, kind);
  if (kind != Kind::UTF8 && kind != Kind::LossyUTF8 && Encode(text, kind) != data) {
    return Decoded{std::string(data), Kind::LossyUTF8};
  }
  return Decoded{std::move(text), kind};
}

}  // namespace vusk::encoding
