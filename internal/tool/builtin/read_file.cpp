/*
 * Turns one tool call into numbered text in three layers. Execute checks the arguments, refuses
 * directories and stored key files, and, when the call has a tracker, brackets the read with two
 * version snapshots. ReadBody opens the file, looks at its first bytes and picks a decoding path:
 * UTF-16 is loaded whole, other text is streamed. Each path ends in a TextSource, from which scan
 * pulls pieces until the window is full and one further line is seen. The ReadUpTo calls share one
 * descriptor and its file position, so their order matters.
 */
#include "internal/tool/builtin/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "internal/filecas/filecas.h"
#include "internal/fileutil/encoding/encoding.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"
#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/edit_file_shared.h"
#include "internal/tool/builtin/stored_keys.h"

namespace vusk::builtin {
namespace {

constexpr std::string_view kDescription =
    "Read a text file with optional line offset/limit. Output prefixes each line with its "
    "1-based number (e.g. `   42\u2192...`) so subsequent edit_file calls can target exact lines. "
    "Use `offset` and `limit` to page through large files; the tool reports total length and "
    "pagination hints in a trailer.";

// The default of 2000 is written out here and must be kept in step with readFileDefaultLimit.
// Execute does not count on the minimums; it corrects smaller values itself.
constexpr std::string_view kSchema =
    R"json({"type":"object","properties":{"path":{"type":"string","description":"File path"},"offset":{"type":"integer","description":"0-based line offset to start reading from (default 0)","minimum":0},"limit":{"type":"integer","description":"Maximum lines to return (default 2000)","minimum":1}},"required":["path"]})json";

constexpr size_t kReadChunk = 65536;

Error BinaryError() { return Error::New("read_file binary content", std::string(kReadFileBinaryCode)); }

// Owns the descriptor for the length of ReadBody, closing it on each early return. It cannot be
// copied, since two owners would close the same number twice. TextSource only borrows the number,
// so it must not outlive this object.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads until `want` bytes are in `buf` or the file ends; true when it ended.
Result<bool> ReadUpTo(int fd, const std::string& path, std::string& buf, size_t want) {
  char chunk[kReadChunk];
  while (buf.size() < want) {
    size_t n = std::min(sizeof chunk, want - buf.size());
    ssize_t got = read(fd, chunk, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fileutil::OsError("read", path, errno);
    }
    if (got == 0) return true;
    buf.append(chunk, static_cast<size_t>(got));
  }
  // False means only that `want` was reached, not that more data follows. A file of exactly 8192
  // bytes gives false for the peek, and the next call then reads 0 bytes and returns true. Bytes
  // already in `buf` count towards `want`, which lets a caller extend an earlier read.
  return false;
}

// The text of the file in pieces: first the buffered head, then the rest of the file, through a
// GB18030 decoder when there is one.
class TextSource {
 public:
  TextSource(std::string head, int fd, std::string path, bool at_eof,
             std::unique_ptr<encoding::StreamDecoder> decoder)
      : head_(std::move(head)),
        fd_(fd),
        path_(std::move(path)),
        at_eof_(at_eof),
        decoder_(std::move(decoder)) {}

  // The next piece; an empty piece with `done` set at the end.
  Result<std::string> Next(bool& done) {
    done = false;
    if (!head_done_) {
      head_done_ = true;
      std::string head = std::move(head_);
      if (decoder_) head = decoder_->Update(head);
      if (!head.empty()) return head;
    }
    // A chunk that decodes to nothing is passed over and the loop reads on, so an empty result
    // reaches the caller only together with `done`.
    while (!at_eof_) {
      std::string chunk;
      at_eof_ = VUSK_TRY(ReadUpTo(fd_, path_, chunk, kReadChunk));
      if (decoder_) chunk = decoder_->Update(chunk);
      if (!chunk.empty()) return chunk;
    }
    // Finish runs once, after the last byte has gone through Update; `finished_` keeps a further
    // call of Next from repeating it.
    if (decoder_ && !finished_) {
      finished_ = true;
      std::string tail = decoder_->Finish();
      if (!tail.empty()) return tail;
    }
    done = true;
    return std::string();
  }

 private:
  std::string head_;
  bool head_done_ = false;
  int fd_;
  std::string path_;
  bool at_eof_;
  std::unique_ptr<encoding::StreamDecoder> decoder_;
  bool finished_ = false;
};

size_t Digits(int64_t n) { return std::to_string(n).size(); }

// Numbers the lines offset+1 .. offset+limit of the source. Lines before the offset are only
// counted (a huge offset costs no copies), and a cancelled call stops between pieces.
Result<std::string> scan(const Context& ctx, TextSource& source, int64_t offset, int64_t limit) {
  int64_t total = 0;
  std::vector<std::string> lines;
  bool more = false;
  std::string pending;
  auto take = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++total;
    if (total <= offset) return;
    if (static_cast<int64_t>(lines.size()) < limit) {
      lines.push_back(std::move(line));
    } else {
      more = true;
    }
  };
  auto too_long = [] { return Error::Wrap("scan", Error::New("token too long")); };
  bool done = false;
  // Inside a line that lies before the offset: its text is not kept.
  bool skipping = false;
  while (!more) {
    if (std::optional<Error> err = ctx.Err()) return *err;
    auto piece = source.Next(done);
    if (!piece.ok()) return Error::Wrap("scan", std::move(piece).error());
    if (done) break;
    std::string_view rest = *piece;
    // Passes over lines before the offset without copying them or checking their length.
    // `skipping` carries an unfinished line into the next piece; without it the rest of that line
    // would be taken for a new one. Once `total` equals the offset, the loop below takes over in
    // the same piece.
    while (!rest.empty() && total < offset && (skipping || pending.empty())) {
      const size_t nl = rest.find('\n');
      skipping = nl == std::string_view::npos;
      if (skipping) {
        rest = {};
        break;
      }
      ++total;
      rest.remove_prefix(nl + 1);
    }
    while (!rest.empty() && !more) {
      size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(rest);
        // Checked while the line is still unfinished, so a file without line feeds cannot make
        // `pending` grow until its end is reached.
        if (pending.size() >= readFileMaxLine) return too_long();
        break;
      }
      if (pending.size() + nl >= readFileMaxLine) return too_long();
      pending.append(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
      take(std::exchange(pending, std::string()));
    }
  }
  // A last line without a line feed is still a line. After a final line feed `pending` is empty,
  // so "a" and "a\n" both count as one line.
  if (!more && !pending.empty()) take(std::move(pending));
  if (skipping) ++total;  // a last line without a line feed, before the offset

  if (total == 0) return std::string("(empty file)");
  // Relies on a limit of at least 1: then an empty window with a nonzero total can only mean that
  // the offset is at or beyond the last line.
  if (lines.empty()) {
    return fmt::format("(offset {} is past EOF \u2014 file has {} lines)", offset, total);
  }
  // Serves both as the 1-based number of the last line shown and as the 0-based offset of the next
  // one. Offset 8 with limit 2 gives 10: the numbers are padded to two columns, " 9" and "10", and
  // the hint says offset=10.
  const int64_t last = offset + static_cast<int64_t>(lines.size());
  const size_t width = Digits(last);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += fmt::format("{:>{}}\u2192", offset + static_cast<int64_t>(i) + 1, width);
    out += lines[i];
    out += '\n';
  }
  if (more) out += fmt::format("\n[more lines below; pass offset={} to continue]\n", last);
  return out;
}

// Reads and numbers the file; the whole call apart from argument handling and version states.
Result<std::string> ReadBody(const Context& ctx, const std::string& path, int64_t offset,
                             int64_t limit) {
  // Never blocks: a FIFO, device or socket is refused before anything is read.
  auto opened = fileutil::OpenRegularFile(path, {});
  if (!opened.ok()) return Error::Wrap("read " + path, std::move(opened).error());
  Fd fd(opened->release());
  // Execute has already passed the path to its own check; this one gets the open descriptor, which
  // is what the reads below use.
  if (Status refused = refuseStoredKeyDescriptor(fd.get(), path); !refused.ok()) {
    return refused.error();
  }
  std::string peek;
  auto peek_eof = ReadUpTo(fd.get(), path, peek, readFileBinaryPeek);
  if (!peek_eof.ok()) return Error::Wrap("read " + path, std::move(peek_eof).error());
  bool at_eof = *peek_eof;

  // Moves `peek` out, so it can be called once and nothing may look at `peek` afterwards. Asking
  // for one byte above the maximum tells the sizes apart: a file of exactly the maximum ends
  // before `want` is reached and is accepted, one byte more fills the buffer and is refused.
  auto whole_decoded = [&](encoding::Kind kind) -> Result<std::string> {
    std::string all = std::move(peek);
    if (!at_eof) {
      auto end = ReadUpTo(fd.get(), path, all, fileutil::kMaxWholeFileBytes + 1);
      if (!end.ok()) return Error::Wrap("read " + path, std::move(end).error());
      if (!*end) {
        return Error::New("read " + path + ": larger than " +
                              std::to_string(fileutil::kMaxWholeFileBytes) + " bytes",
                          fileutil::kFileTooLarge);
      }
    }
    return encoding::Decode(all, kind);
  };

  const encoding::Kind quick = encoding::DetectQuick(peek);
  // The three bytes of the mark are cut from the buffered head, and the rest is streamed without a
  // decoder.
  if (quick == encoding::Kind::UTF8BOM) {
    TextSource source(peek.substr(3), fd.get(), path, at_eof, nullptr);
    return scan(ctx, source, offset, limit);
  }
  std::optional<encoding::Kind> utf16;
  // UTF-16 has to be settled before the NUL test below, because ASCII letters in it carry a zero
  // byte: "A" is 41 00 in little-endian order.
  if (quick == encoding::Kind::UTF16LE || quick == encoding::Kind::UTF16BE) {
    utf16 = quick;
  } else if (auto [kind, found] = encoding::DetectUTF16NoBOM(peek); found) {
    utf16 = kind;
  }
  if (utf16) {
    std::string text = VUSK_TRY(whole_decoded(*utf16));
    // The text is already complete, so the source starts at its end of file and never uses the
    // descriptor -1.
    TextSource source(std::move(text), -1, path, true, nullptr);
    return scan(ctx, source, offset, limit);
  }
  // Looks at the peek only; a NUL further into the file does not cause a refusal. The cause
  // carries the code by which Execute recognises this failure.
  if (peek.find('\0') != std::string::npos) {
    Error cause = BinaryError();
    return Error::WithCause(cause.Text() + ": file " + path +
                                " (NUL byte detected); use `bash hexdump` or another tool",
                            cause);
  }

  std::string head = std::move(peek);
  if (!at_eof) {
    auto end = ReadUpTo(fd.get(), path, head, readFileDetectSample);
    if (!end.ok()) return Error::Wrap("read " + path, std::move(end).error());
    at_eof = *end;
  }
  // Cut the sample after a line feed so that no multi-byte character is split.
  std::string_view sample = head;
  if (!at_eof) {
    if (size_t nl = sample.rfind('\n'); nl != std::string_view::npos) sample = sample.substr(0, nl + 1);
  }
  // Must come before `head` is moved, as `sample` is a view into it. Only the view was shortened;
  // the source receives the whole head, including the bytes after the cut.
  const encoding::Kind kind = encoding::Detect(sample);
  TextSource source(std::move(head), fd.get(), path, at_eof, encoding::Decoder(kind));
  return scan(ctx, source, offset, limit);
}

class ReadFile final : public tool::Tool {
 public:
  explicit ReadFile(std::string work_dir) : work_dir_(std::move(work_dir)) {}

  std::string Description() const override { return std::string(kDescription); }
  std::string Name() const override { return "read_file"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kSchema); }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override {
    auto parsed = ParseArgs(args);
    if (!parsed.ok()) return InvalidArgs(parsed.error());
    std::string path_arg;
    int64_t offset = 0, limit = 0;
    if (auto s = ReadString(*parsed, "path", path_arg); !s.ok()) return InvalidArgs(s.error());
    if (auto s = ReadInt(*parsed, "offset", offset); !s.ok()) return InvalidArgs(s.error());
    if (auto s = ReadInt(*parsed, "limit", limit); !s.ok()) return InvalidArgs(s.error());
    if (path_arg.empty()) return Error::New("path is required");
    const std::string path = resolveIn(work_dir_, path_arg);
    if (Status refused = refuseStoredKeyFile(path); !refused.ok()) return refused.error();
    // Numbers out of range are corrected, not refused: offset -3 reads from the start, limit 0 or
    // -1 means 2000. scan depends on both corrections.
    if (offset < 0) offset = 0;
    if (limit < 1) limit = readFileDefaultLimit;

    struct stat st {};
    // A failing stat is ignored here, so that a missing file is reported by the open in ReadBody.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Error::New(path +
                        " is a directory, not a file \u2014 use the ls tool to list it, or read a "
                        "specific file inside it");
    }

    auto [tracker, tracked] = filecas::FromContext(ctx.guard);
    if (!tracked) {
      auto body = ReadBody(ctx.ctx, path, offset, limit);
      if (!body.ok()) return std::move(body).error();
      return std::move(body).value();
    }
    // Taken before the open and compared with a second snapshot after the read. Only if both are
    // equal does the recorded version belong to the text that is returned.
    auto before = filecas::Snapshot(path);
    if (!before.ok()) return Error::Wrap("version " + path, std::move(before).error());

    auto body = ReadBody(ctx.ctx, path, offset, limit);
    if (body.ok()) {
      auto after = filecas::Snapshot(path);
      if (!after.ok()) return Error::Wrap("verify read " + path, std::move(after).error());
      if (!filecas::Equal(*before, *after)) {
        return Error::New(std::string(filecas::kChangedDuringReadCode) + ": " + path +
                              " changed while it was being read; read it again",
                          std::string(filecas::kChangedDuringReadCode));
      }
      filecas::Observe(ctx.guard, *after);
      return std::move(body).value();
    }
    // Two failures still leave a record, a confirmed absence and a binary refusal. Others, such as
    // a line that is too long or a cancelled call, record nothing.
    const Error& err = body.error();
    if (fileutil::ErrnoOf(err) == ENOENT && !before->Exists) {
      // Remember the absence so that a later creation is checked against it.
      filecas::Observe(ctx.guard, *before);
    } else if (err.Has(kReadFileBinaryCode) && before->Exists) {
      // The model saw the refusal; it may now replace, move or delete the file.
      if (auto after = filecas::Snapshot(path); after.ok() && filecas::Equal(*before, *after)) {
        filecas::Observe(ctx.guard, *after);
      }
    }
    return err;
  }

 private:
  std::string work_dir_;
};

}  // namespace

tool::ToolPtr NewReadFile() { return MakeReadFile({}); }

tool::ToolPtr MakeReadFile(std::string workDir) {
  return std::make_shared<ReadFile>(std::move(workDir));
}

tool::ToolPtr BindReadFile(const Workspace& ws, const std::vector<std::string>& /*roots*/) {
  return MakeReadFile(ws.Dir);
}

}  // namespace vusk::builtin
