/*
 * Implements a tool that replaces a whole file, with a check before the call and a diff preview.
 * Execute, Precheck and Preview decode the arguments and resolve the path in the same way, so all
 * three judge the same file. Execute confines the path, compares the current text, picks an
 * encoding, creates the parent and then writes. Roots and working directory are fixed at
 * construction.
 */
#include "internal/tool/builtin/write_file.h"

#include <cerrno>

#include <fmt/format.h>

#include "internal/diff/diff.h"
#include "internal/fileutil/oserror.h"
#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/confine.h"
#include "internal/tool/builtin/edit_file_shared.h"
#include "internal/tool/builtin/stored_keys.h"

namespace vusk::builtin {
namespace {

constexpr std::string_view kDescription =
    "Write content to a file at the given path (overwriting existing content). Creates parent "
    "directories as needed.";

constexpr std::string_view kSchema =
    R"json({"type":"object","properties":{"path":{"type":"string","description":"File path"},"content":{"type":"string","description":"Full content to write"}},"required":["path","content"]})json";

struct WriteArgs {
  std::string path;
  std::string content;
};

Result<WriteArgs> DecodeArgs(std::string_view args) {
  auto parsed = ParseArgs(args);
  if (!parsed.ok()) return InvalidArgs(parsed.error());
  WriteArgs out;
  if (auto s = ReadString(*parsed, "path", out.path); !s.ok()) return InvalidArgs(s.error());
  if (auto s = ReadString(*parsed, "content", out.content); !s.ok()) return InvalidArgs(s.error());
  // resolveIn would turn an empty path into the working directory itself, so it is refused here.
  // Empty content is not refused at this point.
  if (out.path.empty()) return Error::New("path is required");
  return out;
}

class WriteFile final : public tool::Tool, public tool::Previewer, public tool::Prechecker {
 public:
  WriteFile(std::vector<std::string> roots, std::string work_dir)
      : roots_(std::move(roots)), work_dir_(std::move(work_dir)) {}

  std::string Description() const override { return std::string(kDescription); }
  std::string Name() const override { return "write_file"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(kSchema); }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override {
    WriteArgs a = VUSK_TRY(DecodeArgs(args));
    const std::string path = resolveIn(work_dir_, a.path);
    // Comes before the read, so a path outside the roots returns without its content being
    // compared.
    VUSK_TRY(confine(roots_, path));
    // A file that cannot be read is written as a new UTF-8 file.
    encoding::Kind kind = encoding::Kind::UTF8;
    if (auto current = readFileEncoded(path); current.ok()) {
      // Compares decoded text, so a file in another encoding that already holds the same text
      // keeps its bytes.
      if (current->text == a.content) {
        return path + " already contains the exact content; no changes made";
      }
      // Every byte is replaced, so a file whose old bytes did not decode exactly still keeps
      // its family: its mark, or GB18030 for text that is plainly Chinese.
      kind = current->kind == encoding::Kind::LossyUTF8 ? encoding::Family(current->text)
                                                        : current->kind;
    }
    // Runs after the confinement and equality checks, so a call that ends at either creates no
    // directory.
    if (auto made = mkdirParent(roots_, path); !made.ok()) {
      return Error::Wrap("mkdir parent for " + path, std::move(made).error());
    }
    if (auto wrote = writeFileEncoded(ctx, roots_, path, a.content, kind); !wrote.ok()) {
      return Error::Wrap("write " + path, std::move(wrote).error());
    }
    // Counts the bytes of the argument, not of the encoded file: one Chinese character of three
    // UTF-8 bytes can take two in GB18030.
    return fmt::format("wrote {} bytes to {}", a.content.size(), path);
  }

  Status Precheck(const tool::CallContext& ctx, std::string_view args) const override {
    auto a = DecodeArgs(args);
    if (!a.ok()) return Ok();  // the call itself reports bad arguments
    const std::string path = resolveIn(work_dir_, a->path);
    // The same content is no write at all: the call says so without the rule.
    if (auto current = readFileEncoded(path); current.ok() && current->text == a->content) return Ok();
    // Also reached when the file cannot be read, which leaves the decision on a missing file to
    // checkReadFirst.
    return checkReadFirst(ctx, roots_, path);
  }

  Result<diff::Change> Preview(std::string_view args) const override {
    WriteArgs a = VUSK_TRY(DecodeArgs(args));
    const std::string path = resolveIn(work_dir_, a.path);
    // Must precede the read: the diff carries the old text, so a refused file's content never
    // enters it.
    VUSK_TRY(refuseStoredKeyFile(path));
    auto current = readFileEncoded(path);
    if (!current.ok()) {
      // Only a missing file previews as a creation. Other read errors are returned, whereas
      // Execute goes on to attempt the write.
      if (fileutil::ErrnoOf(current.error()) == ENOENT) {
        return diff::Build(path, "", a.content, diff::kKindCreate);
      }
      return Error::Wrap("read " + path, std::move(current).error());
    }
    return diff::Build(path, current->text, a.content, diff::kKindModify);
  }

 private:
  std::vector<std::string> roots_;
  std::string work_dir_;
};

}  // namespace

tool::ToolPtr NewWriteFile() { return MakeWriteFile({}, {}); }

tool::ToolPtr MakeWriteFile(std::vector<std::string> roots, std::string workDir) {
  return std::make_shared<WriteFile>(std::move(roots), std::move(workDir));
}

// Uses the roots passed in rather than ws.WriteRoots, which is unresolved and empty when Dir
// serves as the default.
tool::ToolPtr BindWriteFile(const Workspace& ws, const std::vector<std::string>& roots) {
  return MakeWriteFile(roots, ws.Dir);
}

}  // namespace vusk::builtin
