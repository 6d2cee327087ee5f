// Text encodings of files on disk. The file tools, code checkpoints and file readers detect the
// encoding of raw bytes, work on the UTF-8 text and write it back in the encoding it came in, so
// a file keeps its encoding and byte-order mark through an edit.
//
//   Kind kind = encoding::Detect(bytes);
//   std::string text = encoding::Decode(bytes, kind);
//   ... edit text ...
//   std::string out = encoding::Encode(text, kind);
//
// Invariant: bytes that are neither UTF-8, UTF-16 nor GB18030 that is exact (Encode(Decode(x)) ==
// x) and reads as Chinese are `LossyUTF8` and pass through Decode and Encode unchanged, so an
// edit never rewrites bytes it did not touch.
// No operation fails and the package holds no state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vusk::encoding {

// The values are stored by checkpoints next to the text: they must never change.
enum class Kind : int {
  UTF8 = 0,          // no byte-order mark (also ASCII and the empty text)
  UTF8BOM = 1,       // begins with EF BB BF
  UTF16LE = 2,       // begins with FF FE
  UTF16BE = 3,       // begins with FE FF
  GB18030 = 4,       // valid GB18030 that round-trips and reads as Chinese
  LossyUTF8 = 5,     // anything else: kept byte for byte
  UTF16LENoBOM = 6,  // little-endian without a mark
  UTF16BENoBOM = 7,  // big-endian without a mark
};

// The encoding of `data` (the mark, if any, stays part of the data).
Kind Detect(std::string_view data);

// The encoding a whole new text for this file is written in: Detect's kind where it is not
// LossyUTF8; else GB18030 when the file reads as Chinese with few damaged bytes; else UTF8.
// Replacing a file keeps its family even when its old bytes did not round-trip.
Kind Family(std::string_view data);

// The UTF-16 test for text without a mark: (UTF16LENoBOM or UTF16BENoBOM, true), or (UTF8, false).
std::pair<Kind, bool> DetectUTF16NoBOM(std::string_view data);

// The mark test alone, for the first block of a file: UTF8BOM, UTF16LE, UTF16BE, else UTF8.
Kind DetectQuick(std::string_view peek);

// The UTF-8 text of `data` read in `kind`. The mark is removed by position.
std::string Decode(std::string_view data, Kind kind);

// `text` (UTF-8) written in `kind`, ready for a file.
std::string Encode(std::string_view text, Kind kind);

// The text and kind that Encode turns back into exactly `data`: the detected kind when its
// decoding round-trips, else the raw bytes as LossyUTF8 (an unpaired surrogate, say, would be
// replaced and the whole file silently rewritten on the next write). The file tools hand text
// out this way, and a checkpoint of their files must restore it the same way.
struct Decoded {
  std::string text;
  Kind kind = Kind::UTF8;
};
Decoded DecodeExact(std::string_view data);

// Decodes a GB18030 file piece by piece. A multi-byte sequence split between two pieces is
// carried over; malformed input becomes U+FFFD.
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  // The UTF-8 text of `chunk`, except a trailing incomplete sequence kept for the next call.
  virtual std::string Update(std::string_view chunk) = 0;
  // Ends the input: an incomplete sequence left over becomes U+FFFD.
  virtual std::string Finish() = 0;
};

// A fresh streaming decoder for GB18030; nullptr for every other kind.
std::unique_ptr<StreamDecoder> Decoder(Kind kind);

}  // namespace vusk::encoding
