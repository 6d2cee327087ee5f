#include "internal/tool/builtin/grep_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/fileutil/encoding/encoding.h"

namespace vusk::builtin {
namespace {

// Reads one open file; when its size is known, the read that would only find the end is
// left out.
struct FileReader {
  int fd;
  int64_t known_size;  // -1 when unknown
  int64_t offset = 0;

  // Appends up to `want` more bytes to `buf`; false at the end of the file or on a read error
  // (`failed` tells which).
  bool More(std::string& buf, size_t want, bool& failed) {
    const size_t old = buf.size();
    buf.resize(old + want);
    size_t got = 0;
    while (got < want) {
      if (known_size >= 0 && offset >= known_size && got > 0) break;
      const ssize_t n = read(fd, buf.data() + old + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      offset += n;
    }
    buf.resize(old + got);
    return got == want;
  }
};

// Cuts decoded text into runs of whole lines and enforces the line-length ceiling.
class LineBlocker {
 public:
  LineBlocker(std::string& pending, const BlockFunc& on_block)
      : pending_(pending), on_block_(on_block) {
    pending_.clear();
  }

  // False once the scan of the file has ended.
  bool Feed(std::string_view text) {
    if (done_) return false;
    if (pending_.empty()) {
      // Common case: hand over the whole lines of `text` without copying them.
      const size_t last = text.rfind('\n');
      if (last != std::string_view::npos) {
        if (!Emit(text.substr(0, last + 1))) return false;
        text.remove_prefix(last + 1);
      }
      pending_.assign(text);
    } else {
      const size_t last = text.rfind('\n');
      if (last == std::string_view::npos) {
        pending_.append(text);
      } else {
        pending_.append(text.substr(0, last + 1));
        if (!Emit(pending_)) return false;
        pending_.assign(text.substr(last + 1));
      }
    }
    if (pending_.size() >= grepMaxLine) done_ = true;
    return !done_;
  }

  void Finish() {
    if (!done_ && !pending_.empty()) Emit(pending_);
    done_ = true;
  }

 private:
  bool Emit(std::string_view block) {
    bool too_long = false;
    if (block.size() >= grepMaxLine) {
      // Only a run this large can hold an over-long line; cut the run before it.
      size_t start = 0;
      while (start < block.size()) {
        size_t nl = block.find('\n', start);
        if (nl == std::string_view::npos) nl = block.size();
        if (nl - start >= grepMaxLine) {
          block = block.substr(0, start);
          too_long = true;
          break;
        }
        start = nl + 1;
      }
    }
    if ((!block.empty() && !on_block_(block)) || too_long) done_ = true;
    return !done_;
  }

  std::string& pending_;
  const BlockFunc& on_block_;
  bool done_ = false;
};

// Feeds the rest of the file through `blocker`, decoding with `decoder` when there is one.
void Stream(FileReader& file, std::string& chunk, LineBlocker& blocker,
            encoding::StreamDecoder* decoder) {
  while (true) {
    chunk.clear();
    bool failed = false;
    const bool full = file.More(chunk, grepLineBuffer, failed);
    if (failed) return;
    if (!chunk.empty()) {
      const bool more =
          decoder != nullptr ? blocker.Feed(decoder->Update(chunk)) : blocker.Feed(chunk);
      if (!more) return;
    }
    if (!full) break;
  }
  if (decoder != nullptr && !blocker.Feed(decoder->Finish())) return;
  blocker.Finish();
}

}  // namespace

bool ScanDecodedText(int fd, TextScanBuffers& bufs, const BlockFunc& on_block,
                     int64_t size_hint) {
  FileReader file{fd, size_hint};
  std::string& head = bufs.head;
  head.clear();
  bool failed = false;
  bool at_eof = !file.More(head, grepPeekSize, failed);
  if (failed) return true;
  LineBlocker blocker(bufs.pending, on_block);

  const encoding::Kind quick = encoding::DetectQuick(head);
  if (quick == encoding::Kind::UTF8BOM) {
    if (!blocker.Feed(std::string_view(head).substr(3))) return true;
    if (at_eof) {
      blocker.Finish();
    } else {
      Stream(file, head, blocker, nullptr);
    }
    return true;
  }
  encoding::Kind wide = quick;
  if (wide != encoding::Kind::UTF16LE && wide != encoding::Kind::UTF16BE) {
    auto [kind, found] = encoding::DetectUTF16NoBOM(head);
    wide = found ? kind : encoding::Kind::UTF8;
  }
  if (wide != encoding::Kind::UTF8) {
    // UTF-16 is decoded a piece at a time, so a huge file costs no more memory than a line:
    // each piece an even number of bytes, a leading surrogate at its end carried over so that
    // no character is split, the mark removed from the first piece only.
    const bool little = wide == encoding::Kind::UTF16LE || wide == encoding::Kind::UTF16LENoBOM;
    encoding::Kind kind = wide;
    std::string& piece = head;
    while (true) {
      size_t whole = piece.size() & ~size_t{1};
      if (!at_eof && whole >= 2) {
        const auto a = static_cast<unsigned char>(piece[whole - 2]);
        const auto b = static_cast<unsigned char>(piece[whole - 1]);
        const unsigned unit = little ? (a | (b << 8)) : ((a << 8) | b);
        if (unit >= 0xD800 && unit <= 0xDBFF) whole -= 2;
      }
      const std::string text = encoding::Decode(std::string_view(piece).substr(0, whole), kind);
      if (whole > 0) kind = little ? encoding::Kind::UTF16LENoBOM : encoding::Kind::UTF16BENoBOM;
      piece.erase(0, whole);
      if (!text.empty() && !blocker.Feed(text)) return true;
      if (at_eof) break;
      at_eof = !file.More(piece, grepLineBuffer, failed);
      if (failed) return true;
    }
    // An odd last byte.
    if (!piece.empty() && !blocker.Feed(encoding::Decode(piece, kind))) return true;
    blocker.Finish();
    return true;
  }
  if (std::memchr(head.data(), '\0', head.size()) != nullptr) return false;

  if (!at_eof) {
    at_eof = !file.More(head, grepDetectSample - head.size(), failed);
    if (failed) return true;
  }
  std::string_view sample = head;
  if (!at_eof) {
    // Cut after the last line feed so that no character is split.
    const size_t last = sample.rfind('\n');
    if (last != std::string_view::npos) sample = sample.substr(0, last + 1);
  }
  const encoding::Kind kind = encoding::Detect(sample);
  std::unique_ptr<encoding::StreamDecoder> decoder;
  if (kind == encoding::Kind::GB18030) decoder = encoding::Decoder(kind);
  const bool more = decoder ? blocker.Feed(decoder->Update(head)) : blocker.Feed(head);
  if (!more) return true;
  if (at_eof) {
    if (decoder && !blocker.Feed(decoder->Finish())) return true;
    blocker.Finish();
    return true;
  }
  Stream(file, bufs.chunk, blocker, decoder.get());
  return true;
}

bool NeedsSearchDecoding(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool out = false;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    FileReader file{fd, static_cast<int64_t>(st.st_size)};
    std::string head;
    bool failed = false;
    bool at_eof = !file.More(head, grepPeekSize, failed);
    const encoding::Kind quick = encoding::DetectQuick(head);
    if (failed || quick != encoding::Kind::UTF8) {
      out = false;  // marked texts are decoded by either engine
    } else if (encoding::DetectUTF16NoBOM(head).second) {
      out = true;
    } else if (std::memchr(head.data(), '\0', head.size()) == nullptr) {
      if (!at_eof) at_eof = !file.More(head, grepDetectSample - head.size(), failed);
      std::string_view sample = head;
      if (!at_eof) {
        const size_t last = sample.rfind('\n');
        if (last != std::string_view::npos) sample = sample.substr(0, last + 1);
      }
      out = !failed && encoding::Detect(sample) == encoding::Kind::GB18030;
    }
  }
  close(fd);
  return out;
}

}  // namespace vusk::builtin
