/*
 * Writes and reads the event stream's frames in protocol-buffer wire form. The encoder builds the
 * output from varints, field keys and length-prefixed bytes; the decoder walks the input with a
 * cursor that each read moves forward, and the first failed read ends the decoding. Each header is
 * a small message of its own inside field 5, so the decoder opens a second cursor over just those
 * bytes.
 */
#include "internal/bot/feishu/frame.h"

namespace vusk::bot::feishu {
namespace {

// Seven bits a byte, the lowest first, with the top bit set on each byte but the last: 300 becomes
// 0xAC 0x02.
void Varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// Field number above, wire type in the low three bits: field 5 with wire type 2 gives 42.
void Key(std::string& out, int field, int wire) { Varint(out, static_cast<uint64_t>(field << 3 | wire)); }
void Bytes(std::string& out, int field, std::string_view b) {
  Key(out, field, 2);
  Varint(out, b.size());
  out.append(b);
}

struct Reader {
  std::string_view in;
  size_t at = 0;
  Result<uint64_t> varint() {
    uint64_t v = 0;
    // At most ten bytes, shifts 0 to 63, so the shift stays below the width of the value.
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= in.size()) return Error::New("frame: truncated varint");
      const uint8_t b = static_cast<uint8_t>(in[at++]);
      v |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    return Error::New("frame: varint too long");
  }
  Result<std::string_view> bytes() {
    const uint64_t n = VUSK_TRY(varint());
    // Compared with what is left, not as at + n, which a huge length could overflow; at never
    // passes the end, so the subtraction cannot wrap.
    if (n > in.size() - at) return Error::New("frame: length past the end");
    std::string_view b = in.substr(at, n);
    at += n;
    return b;
  }
  Status skip(uint64_t wire) {
    switch (wire) {
      case 0: VUSK_TRY(varint()); return Ok();
      case 1: if (in.size() - at < 8) return Error::New("frame: truncated"); at += 8; return Ok();
      case 2: VUSK_TRY(bytes()); return Ok();
      case 5: if (in.size() - at < 4) return Error::New("frame: truncated"); at += 4; return Ok();
      default: return Error::New("frame: unknown wire type " + std::to_string(wire));
    }
  }
};

}  // namespace

std::string Frame::Header(std::string_view key) const {
  for (const auto& [k, v] : Headers) {
    if (k == key) return v;
  }
  return "";
}

void Frame::SetHeader(const std::string& key, const std::string& value) {
  for (auto& [k, v] : Headers) {
    if (k == key) {
      v = value;
      return;
    }
  }
  Headers.emplace_back(key, value);
}

std::string EncodeFrame(const Frame& f) {
  std::string out;
  Key(out, 1, 0), Varint(out, f.SeqID);
  Key(out, 2, 0), Varint(out, f.LogID);
  // Widened with its sign first, so -1 takes ten bytes and the decoder's cast to int32_t gives -1
  // back.
  Key(out, 3, 0), Varint(out, static_cast<uint64_t>(static_cast<int64_t>(f.Service)));
  Key(out, 4, 0), Varint(out, static_cast<uint64_t>(static_cast<int64_t>(f.Method)));
  for (const auto& [k, v] : f.Headers) {
    std::string h;
    Bytes(h, 1, k);
    Bytes(h, 2, v);
    Bytes(out, 5, h);
  }
  if (!f.PayloadEncoding.empty()) Bytes(out, 6, f.PayloadEncoding);
  if (!f.PayloadType.empty()) Bytes(out, 7, f.PayloadType);
  if (!f.Payload.empty()) Bytes(out, 8, f.Payload);
  if (!f.LogIDNew.empty()) Bytes(out, 9, f.LogIDNew);
  return out;
}

Result<Frame> DecodeFrame(std::string_view bytes) {
  Frame f;
  Reader r{bytes};
  while (r.at < bytes.size()) {
    const uint64_t key = VUSK_TRY(r.varint());
    const uint64_t field = key >> 3, wire = key & 7;
    // A known field with an unexpected wire type falls through to skip, so its bytes are still
    // consumed.
    if (field <= 4 && wire == 0) {
      const uint64_t v = VUSK_TRY(r.varint());
      if (field == 1) f.SeqID = v;
      if (field == 2) f.LogID = v;
      if (field == 3) f.Service = static_cast<int32_t>(v);
      if (field == 4) f.Method = static_cast<int32_t>(v);
    } else if (field >= 5 && field <= 9 && wire == 2) {
      const std::string_view b = VUSK_TRY(r.bytes());
      if (field == 5) {
        Reader h{b};
        // A header that lacks its key or value keeps an empty string for it.
        std::string k, v;
        while (h.at < b.size()) {
          const uint64_t hk = VUSK_TRY(h.varint());
          if ((hk >> 3) == 1 && (hk & 7) == 2) {
            k = std::string(VUSK_TRY(h.bytes()));
          } else if ((hk >> 3) == 2 && (hk & 7) == 2) {
            v = std::string(VUSK_TRY(h.bytes()));
          } else {
            VUSK_TRY(h.skip(hk & 7));
          }
        }
        f.Headers.emplace_back(std::move(k), std::move(v));
      }
      if (field == 6) f.PayloadEncoding = std::string(b);
      if (field == 7) f.PayloadType = std::string(b);
      if (field == 8) f.Payload = std::string(b);
      if (field == 9) f.LogIDNew = std::string(b);
    } else {
      VUSK_TRY(r.skip(wire));
    }
  }
  return f;
}

}  // namespace vusk::bot::feishu
