/*
 * Turns the arguments of a tool call into one contiguous cut in a file's text. PlanDeletion does
 * all the work short of writing: it checks the arguments and the path, reads the file, looks up
 * both anchors among the split lines, and builds the change from the text with the cut taken out.
 * Execute and Preview both start from that plan, so they report the same diff for the same file;
 * Execute then writes the new text back in the encoding kind the read recorded.
 */
#include "internal/tool/builtin/delete_range.h"

#include <fmt/format.h>

#include "internal/diff/diff.h"
#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/confine.h"
#include "internal/tool/builtin/edit_file_shared.h"

namespace vusk::builtin {
namespace {

constexpr std::string_view kDescription =
    "Delete a contiguous text range from a file using exact start/end text anchors. Each anchor "
    "must match exactly one line. Returns unified diff on success. Use for large deletions \u2014 "
    "smaller changes should use edit_file.";

constexpr std::string_view kSchema =
    R"json({"type":"object","properties":{"path":{"type":"string","description":"File path"},"start_anchor":{"type":"string","description":"Exact text of the first line to delete (must be unique in the file)"},"end_anchor":{"type":"string","description":"Exact text of the last line to delete (must be unique in the file)"},"inclusive":{"type":"boolean","description":"Whether to include the anchor lines in the deletion (default true)"}},"required":["path","start_anchor","end_anchor"]})json";

// One line of the text: its bytes [begin, end) without the line feed, which follows at `end`
// unless this is the last line.
struct Line {
  size_t begin = 0;
  size_t end = 0;
  bool has_lf = false;
};

// The last entry has no line feed and is pushed even when empty: "a\nb\n" gives a, b and an empty
// line, and an empty text gives one empty line. The list therefore has at least one entry.
std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t begin = 0;
  while (true) {
    size_t lf = text.find('\n', begin);
    if (lf == std::string_view::npos) {
      lines.push_back({begin, text.size(), false});
      return lines;
    }
    lines.push_back({begin, lf, true});
    begin = lf + 1;
  }
}

// A line as anchors see it: every carriage return left out.
std::string AnchorText(std::string_view text, const Line& line) {
  std::string out;
  for (size_t i = line.begin; i < line.end; ++i) {
    if (text[i] != '\r') out += text[i];
  }
  return out;
}

// The index of the one line equal to `anchor`.
Result<size_t> FindAnchor(std::string_view text, const std::vector<Line>& lines,
                          std::string_view anchor, std::string_view name, const std::string& path) {
  // The scan goes on after a hit, because a second equal line has to turn the result into an
  // error. Whole lines are compared, so leading blanks count and an anchor holding a line feed or
  // a carriage return matches nothing.
  std::optional<size_t> found;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (AnchorText(text, lines[i]) != anchor) continue;
    if (found) {
      return Error::New(fmt::format("{} is not unique in {}; add more surrounding context", name,
                                    path));
    }
    found = i;
  }
  if (!found) return Error::New(fmt::format("{} not found in {}", name, path));
  return *found;
}

struct RangePlan {
  EncodedText before;
  diff::Change change;
};

Result<RangePlan> PlanDeletion(const std::vector<std::string>& roots, const std::string& work_dir,
                               std::string_view args) {
  auto parsed = ParseArgs(args);
  if (!parsed.ok()) return InvalidArgs(parsed.error());
  std::string path_arg, start_anchor, end_anchor;
  std::optional<bool> inclusive_arg;
  if (auto s = ReadString(*parsed, "path", path_arg); !s.ok()) return InvalidArgs(s.error());
  if (auto s = ReadString(*parsed, "start_anchor", start_anchor); !s.ok()) return InvalidArgs(s.error());
  if (auto s = ReadString(*parsed, "end_anchor", end_anchor); !s.ok()) return InvalidArgs(s.error());
  if (auto s = ReadBool(*parsed, "inclusive", inclusive_arg); !s.ok()) return InvalidArgs(s.error());
  if (path_arg.empty()) return Error::New("path is required");
  if (start_anchor.empty()) return Error::New("start_anchor is required");
  if (end_anchor.empty()) return Error::New("end_anchor is required");
  const bool inclusive = inclusive_arg.value_or(true);

  const std::string path = resolveIn(work_dir, path_arg);
  // Confinement comes before the read, so a path outside the roots is refused whether or not the
  // file exists, in a preview too.
  VUSK_TRY(confine(roots, path));
  auto read = readFileEncoded(path);
  if (!read.ok()) return Error::Wrap("read " + path, std::move(read).error());
  RangePlan plan{std::move(read).value(), {}};
  const std::string& text = plan.before.text;

  const std::vector<Line> lines = SplitLines(text);
  const size_t start = VUSK_TRY(FindAnchor(text, lines, start_anchor, "start_anchor", path));
  const size_t end = VUSK_TRY(FindAnchor(text, lines, end_anchor, "end_anchor", path));
  if (end < start) {
    return Error::New(fmt::format("start_anchor appears after end_anchor (lines {} and {})",
                                  start + 1, end + 1));
  }

  // Cut out the bytes of the deleted lines with their line ends; everything else stays.
  size_t cut_begin, cut_end;
  if (inclusive) {
    cut_begin = lines[start].begin;
    // The line feed goes with the last deleted line. Deleting b to c from "a\nb\nc\nd\n" cuts the
    // bytes [2, 6) and leaves "a\nd\n".
    cut_end = lines[end].has_lf ? lines[end].end + 1 : lines[end].end;
    if (!lines[end].has_lf && start > 0) {
      // The range runs to the end of a text without a final line end: the line before it
      // becomes the last one and gives up its line end.
      cut_begin = lines[start - 1].end;
      // A CRLF end goes whole: in "a\r\nb\r\nc", cutting b to c first puts cut_begin at 2, the
      // line feed, then at 1, the carriage return, which leaves "a". The first condition keeps the
      // look-back inside that line, which may be empty and start at offset 0.
      if (cut_begin > lines[start - 1].begin && text[cut_begin - 1] == '\r') --cut_begin;
    }
  } else {
    if (start == end) {
      return Error::New(fmt::format(
          "start_anchor and end_anchor match the same line in {}; with inclusive=false there is "
          "nothing between them to delete",
          path));
    }
    // start is before end here, so its line has a line feed and end + 1 is where the next line
    // begins. For adjacent anchors both offsets are equal and the cut is empty.
    cut_begin = lines[start].end + 1;
    cut_end = lines[end].begin;
  }
  std::string after = text.substr(0, cut_begin) + text.substr(cut_end);
  plan.change = diff::Build(path, text, after, diff::kKindModify);
  return plan;
}

class DeleteRange final : public tool::Tool, public tool::Previewer {
 public:
  DeleteRange(std::vector<std::string> roots, std::string work_dir)
      : roots_(std::move(roots)), work_dir_(std::move(work_dir)) {}

  std::string Description() const override { return std::string(kDescription); }
  std::string Name() const override { return "delete_range"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(kSchema); }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override {
    RangePlan plan = VUSK_TRY(PlanDeletion(roots_, work_dir_, args));
    const std::string& path = plan.change.Path;
    // before.kind makes the write use the encoding found by the read. The context goes along
    // because the write can be refused for a file not yet read.
    if (auto wrote = writeFileEncoded(ctx, roots_, path, plan.change.NewText, plan.before.kind);
        !wrote.ok()) {
      return Error::Wrap("write " + path, std::move(wrote).error());
    }
    return plan.change.Diff;
  }

  Result<diff::Change> Preview(std::string_view args) const override {
    RangePlan plan = VUSK_TRY(PlanDeletion(roots_, work_dir_, args));
    return std::move(plan.change);
  }

 private:
  std::vector<std::string> roots_;
  std::string work_dir_;
};

}  // namespace

tool::ToolPtr NewDeleteRange() { return MakeDeleteRange({}, {}); }

tool::ToolPtr MakeDeleteRange(std::vector<std::string> roots, std::string workDir) {
  return std::make_shared<DeleteRange>(std::move(roots), std::move(workDir));
}

// The tool gets its own copy of roots, so later changes to the caller's vector do not reach it.
tool::ToolPtr BindDeleteRange(const Workspace& ws, const std::vector<std::string>& roots) {
  return MakeDeleteRange(roots, ws.Dir);
}

}  // namespace vusk::builtin
