// Markdown to the legal document model, through libcmark-gfm with its table and strikethrough
// extensions. Sizes are checked before and while mapping, and the walk over the syntax tree is
// bounded in depth, so hostile input (deep quotations, huge tables) ends in a clear refusal.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <re2/re2.h>

#include <memory>

#include "desktop/delivery/legal_document_model.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// Nesting beyond this is refused rather than walked, so the recursion cannot exhaust the stack.
constexpr int kMaxNesting = 64;
// A heading is made from plain text only when the line has at most this many code points; a longer
// one stays as written.
constexpr size_t kMaxPromotedCodePoints = 40;
constexpr size_t kMaxTitleCodePoints = 200;
constexpr size_t kMaxLinkBytes = 2048;

// Cuts before the first code point past the limit. Bytes of the form 10xxxxxx continue a UTF-8
// character and are not counted, so a cut never splits one: with limit 1, "甲乙" stops at the lead
// byte of "乙" and gives "甲".
std::string FirstCodePoints(std::string_view s, size_t limit) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == limit) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

struct Patterns {
  // Unanchored, so it finds a bracketed note anywhere in the text. One of the openings and one of
  // the closing words must stand inside the same pair of square brackets, in any letter case.
  RE2 placeholder{
      "(?i)\\[(?:cache hygiene|history-only compression|historical (?:argument|context)(?: note)?)[^\\]]*"
      "(?:omitted|abbreviated|placeholder|preview)[^\\]]*\\]"};
  // The final \S asks for text after the separator: "一、事实" matches, while "一、" alone does not and
  // stays a paragraph.
  RE2 first_level{"^[一二三四五六七八九十百]+[、.．]\\s*\\S"};
  RE2 second_level{"^[（(][一二三四五六七八九十百]+[）)]\\s*\\S"};
  RE2 numbered{"^\\d+[、.)]"};
  RE2 party{"^(?:原告|被告|申请人|被申请人|上诉人|被上诉人|答辩人|委托人|甲方|乙方|致|关于|事由|案由|编号)[：:]"};
  // First lines that open a letter or a numbered section. They are kept from becoming the title,
  // so "一、首行即标题" falls through to the first_level test and becomes a second-level heading.
  RE2 opening{
      "^(?:致|关于|事由|案由|编号|本所|尊敬的|第[一二三四五六七八九十\\d]+[章节部分项]|[一二三四五六七八九十]+、|"
      "[（(][一二三四五六七八九十百\\d]+[）)])"};
  // Shares labels such as "申请人：" with the salutation pattern below, so a caller that tests both
  // must settle which comes first.
  RE2 signature{"^(?:申请人|具状人|答辩人|上诉人|委托人|律师事务所|经办律师|律师|律所|日期|签署日期|立遗嘱人|甲方|乙方)[：:]"};
  RE2 salutation{
      "^(?:致|关于|事由|案由|编号)[：:]|^(?:尊敬的|敬启者|申请人|被申请人|原告|被告|上诉人|被上诉人|答辩人)[：:]"};
  // As pleadings set them: "此致" indented two characters like a paragraph, the addressee below
  // it ("××人民法院") flush left.
  RE2 closing{"^此致[！!。.]?$"};
  // At most 30 characters without punctuation or spaces may precede the institution's name, and
  // nothing may follow it. A sentence that merely ends in "法院" after a comma is therefore not
  // taken for an addressee.
  RE2 addressee{"^[^，。；：,.;:！!？?\\s]{0,30}(?:人民法院|法院|仲裁委员会|人民检察院|检察院)$"};
};

// Compiled once, on first use, and never destroyed, so the patterns stay usable even while other
// static objects are torn down at exit.
const Patterns& P() {
  static const auto* patterns = new Patterns();
  return *patterns;
}

// PartialMatch finds the pattern anywhere, so a pattern that must begin the line carries its own
// "^". Without a multi-line flag that means the start of the whole text passed in.
bool Matches(const RE2& pattern, std::string_view text) { return RE2::PartialMatch(text, pattern); }

// A line that ends as a sentence or a clause does ("…；", "…。") is text, however it begins: a
// pleading's numbered claims ("一、判令被告支付…；") are paragraphs, not headings.
bool EndsAsSentence(std::string_view t) {
  for (std::string_view end : {"。", "；", "，", "：", "！", "？", ",", ".", ";", ":", "!", "?"}) {
    if (t.ends_with(end)) return true;
  }
  return false;
}

// Expects a trimmed line. Text that starts with "<" is left alone because a leading "# " would
// turn an HTML block into a heading.
bool IsTitleCandidate(std::string_view t) {
  if (RuneCount(t) > kMaxPromotedCodePoints || t.starts_with('<') || EndsAsSentence(t)) return false;
  return !Matches(P().numbered, t) && !Matches(P().party, t) && !Matches(P().opening, t);
}

// Turns "\r\n" and a lone "\r" into "\n", so "a\r\nb\rc" becomes "a\nb\nc" and later code can
// split on one character. The result is never longer than the input.
std::string ReplaceLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct CmarkParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct CmarkNodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// Node types of syntax extensions get their numbers when the extension registers, so they cannot
// be case labels; a table is recognised by this name instead.
std::string_view TypeName(cmark_node* node) {
  const char* name = cmark_node_get_type_string(node);
  return name == nullptr ? std::string_view() : std::string_view(name);
}

// The view points into the node's own memory and is valid only while the tree lives, so callers
// copy what they keep.
std::string_view Literal(cmark_node* node) {
  const char* text = cmark_node_get_literal(node);
  return text == nullptr ? std::string_view() : std::string_view(text);
}

Error TooDeep() { return Error::New("文书结构嵌套超过 " + std::to_string(kMaxNesting) + " 层安全上限，请简化后导出"); }

// The formatting in force at one point of the walk. It is handed down by const reference and
// copied before a change, so a bold or linked child leaves its siblings as they were.
struct Attributes {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool code = false;
  std::string link;
};

// Flattens the inline tree below one node into a list of runs. Visit and Walk call each other, one
// nesting step per level, and Append joins neighbours of equal format.
class RunCollector {
 public:
  Status Walk(cmark_node* parent, const Attributes& attrs, int nesting) {
    if (nesting > kMaxNesting) return TooDeep();
    for (cmark_node* node = cmark_node_first_child(parent); node != nullptr; node = cmark_node_next(node)) {
      VUSK_TRY(Visit(node, attrs, nesting));
    }
    return Ok();
  }

  // Moves the runs out, so it is called once, at the end of the walk.
  std::vector<LegalRun> Take() { return std::move(runs_); }

 private:
  Status Visit(cmark_node* node, const Attributes& attrs, int nesting) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_TEXT:
        Append(std::string(Literal(node)), attrs);
        return Ok();
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        Append("\n", attrs);
        return Ok();
      case CMARK_NODE_CODE: {
        Attributes code = attrs;
        code.code = true;
        Append(std::string(Literal(node)), code);
        return Ok();
      }
      case CMARK_NODE_EMPH:
      case CMARK_NODE_STRONG: {
        Attributes inner = attrs;
        (cmark_node_get_type(node) == CMARK_NODE_EMPH ? inner.italic : inner.bold) = true;
        return Walk(node, inner, nesting + 1);
      }
      case CMARK_NODE_LINK: {
        Attributes inner = attrs;
        const char* url = cmark_node_get_url(node);
        inner.link = safeDeliveryLink(url == nullptr ? "" : url);
        // Tied to the link, which keeps the rule stated at LegalRun: a refused target leaves both
        // unset, and the link's text stays as ordinary text.
        inner.underline = !inner.link.empty();
        return Walk(node, inner, nesting + 1);
      }
      case CMARK_NODE_IMAGE: {
        // The description gets a collector of its own because only its plain text is wanted. Bold
        // or links inside it do not reach the outer runs as formatting.
        RunCollector description;
        VUSK_TRY(description.Walk(node, Attributes{}, nesting + 1));
        std::string text = std::string(TrimSpace(plainLegalRuns(description.Take())));
        if (text.empty()) text = "图片";
        // Fresh attributes rather than the surrounding ones: an image inside bold text gives an
        // italic run that is not bold.
        Append("[图片：" + text + "]", Attributes{.italic = true});
        return Ok();
      }
      case CMARK_NODE_HTML_INLINE: {
        std::string visible = safeVisibleInlineHTML(Literal(node));
        Attributes inner = attrs;
        // Underline and link are cleared together, since a run may be underlined only when it
        // carries a link.
        inner.underline = false;
        inner.link.clear();
        Append(std::move(visible), inner);
        return Ok();
      }
      // Other inline nodes, strikethrough among them, add no formatting of their own; their
      // children are read with the attributes unchanged.
      default:
        return Walk(node, attrs, nesting + 1);
    }
  }

  void Append(std::string text, const Attributes& attrs) {
    if (text.empty()) return;
    LegalRun run{.text = std::move(text),
                 .bold = attrs.bold,
                 .italic = attrs.italic,
                 .underline = attrs.underline,
                 .code = attrs.code,
                 .link = attrs.link};
    // Without this merge a refused link would split its sentence: "见", "判决" and "，" have the same
    // format and become one run.
    if (!runs_.empty() && runs_.back().SameFormat(run)) {
      runs_.back().text += run.text;
    } else {
      runs_.push_back(std::move(run));
    }
  }

  std::vector<LegalRun> runs_;
};

Result<std::vector<LegalRun>> CollectRuns(cmark_node* node, int nesting) {
  RunCollector collector;
  VUSK_TRY(collector.Walk(node, Attributes{}, nesting));
  return collector.Take();
}

// Tests the trimmed plain text, so runs that hold only spaces or line breaks count as empty.
bool HasVisibleText(const std::vector<LegalRun>& runs) { return !TrimSpace(plainLegalRuns(runs)).empty(); }

// Turns block nodes into a flat list: quotes and lists leave no container behind, only the kind
// and depth of the blocks they held. One mapper serves a whole document, because the cell count
// has to run across its tables.
class BlockMapper {
 public:
  explicit BlockMapper(LegalDocument& doc) : doc_(doc) {}

  // The step number grows by one per tree level, and the runs of a paragraph take one more. A
  // paragraph inside 63 quotes is mapped at 63 and its runs at 64, which passes; one more quote is
  // refused.
  Status Append(cmark_node* node, int depth, bool in_quote, int nesting) {
    if (nesting > kMaxNesting) return TooDeep();
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_THEMATIC_BREAK:
        doc_.blocks.push_back(LegalBlock{.kind = LegalBlockKind::kRule});
        return Ok();
      case CMARK_NODE_HTML_BLOCK: {
        auto visible = safeVisibleHTMLText(Literal(node));
        if (!visible.ok()) return Error::Wrap("HTML 文本无法安全导出", visible.error());
        // The lines are views into the text held by visible, which outlives the loop; the text is
        // copied into each run.
        for (std::string_view line : SplitLines(*visible)) {
          const std::string_view trimmed = TrimSpace(line);
          if (trimmed.empty()) continue;
          doc_.blocks.push_back(LegalBlock{.kind = LegalBlockKind::kParagraph, .runs = {LegalRun{.text = std::string(trimmed)}}});
        }
        return Ok();
      }
      case CMARK_NODE_BLOCK_QUOTE:
        // The quote itself makes no block. The flag it sets travels down and turns the paragraphs
        // below it into kQuote blocks.
        return Children(node, depth, true, nesting);
      case CMARK_NODE_CODE_BLOCK:
        doc_.blocks.push_back(LegalBlock{.kind = LegalBlockKind::kCode,
                                         .runs = {LegalRun{.text = std::string(Literal(node)), .code = true}}});
        return Ok();
      case CMARK_NODE_PARAGRAPH: {
        std::vector<LegalRun> runs = VUSK_TRY(CollectRuns(node, nesting + 1));
        if (!HasVisibleText(runs)) return Ok();
        doc_.blocks.push_back(LegalBlock{.kind = in_quote ? LegalBlockKind::kQuote : LegalBlockKind::kParagraph,
                                         .runs = std::move(runs),
                                         .listDepth = depth});
        return Ok();
      }
      case CMARK_NODE_HEADING:
        // A heading is kept even without visible text, unlike a paragraph, so a writer must cope
        // with an empty list of runs.
        doc_.blocks.push_back(LegalBlock{.kind = LegalBlockKind::kHeading,
                                         .level = cmark_node_get_heading_level(node),
                                         .runs = VUSK_TRY(CollectRuns(node, nesting + 1))});
        return Ok();
      case CMARK_NODE_LIST:
        return List(node, depth, in_quote, nesting);
      default:
        if (TypeName(node) == "table") return Table(node);
        return Children(node, depth, in_quote, nesting);
    }
  }

 private:
  // Text that ends in "\n" yields a last empty line, and empty text yields one empty line. The
  // loop ends because start moves to size + 1 after the final piece.
  static std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  Status Children(cmark_node* node, int depth, bool in_quote, int nesting) {
    for (cmark_node* child = cmark_node_first_child(node); child != nullptr; child = cmark_node_next(child)) {
      VUSK_TRY(Append(child, depth, in_quote, nesting + 1));
    }
    return Ok();
  }

  Status List(cmark_node* list, int depth, bool in_quote, int nesting) {
    const bool numbered = cmark_node_get_list_type(list) == CMARK_ORDERED_LIST;
    long number = cmark_node_get_list_start(list);
    // The number advances with the item, not with its output, so an item without visible text
    // still uses up its number.
    for (cmark_node* item = cmark_node_first_child(list); item != nullptr; item = cmark_node_next(item), ++number) {
      bool prefixed = false;
      for (cmark_node* child = cmark_node_first_child(item); child != nullptr; child = cmark_node_next(child)) {
        if (cmark_node_get_type(child) == CMARK_NODE_LIST) {
          // A nested list lies two tree levels down, below the item, hence the two nesting steps;
          // the visible depth grows by one.
          VUSK_TRY(List(child, depth + 1, in_quote, nesting + 2));
          continue;
        }
        std::vector<LegalRun> runs = VUSK_TRY(CollectRuns(child, nesting + 2));
        if (!HasVisibleText(runs)) continue;
        if (!prefixed) {
          // The mark is a plain run of its own, so it does not take on the bold or link of the
          // item's text. A list that starts at 3 gives "3. ", whichever delimiter the source used.
          runs.insert(runs.begin(), LegalRun{.text = numbered ? std::to_string(number) + ". " : std::string("• ")});
          prefixed = true;
        }
        doc_.blocks.push_back(LegalBlock{.kind = LegalBlockKind::kListItem, .runs = std::move(runs), .listDepth = depth});
      }
    }
    return Ok();
  }

  Status Table(cmark_node* table) {
    LegalBlock block{.kind = LegalBlockKind::kTable, .tableHead = true};
    for (cmark_node* row = cmark_node_first_child(table); row != nullptr; row = cmark_node_next(row)) {
      const std::string_view kind = TypeName(row);
      if (kind != "table_row" && kind != "table_header") continue;
      LegalRow cells;
      for (cmark_node* cell = cmark_node_first_child(row); cell != nullptr; cell = cmark_node_next(cell)) {
        // Counted before the cell is read and never reset between tables: the 5,000th cell passes
        // and the next one ends the export.
        if (++cells_ > kLegalMaxCells) {
          return Error::New("文书表格超过 " + std::to_string(kLegalMaxCells) + " 个单元格安全上限，请拆分后导出");
        }
        cells.push_back(VUSK_TRY(CollectRuns(cell, 2)));
      }
      if (cells.size() > kLegalMaxRowCells) {
        return Error::New("文书表格超过 " + std::to_string(kLegalMaxRowCells) + " 列安全上限");
      }
      block.table.push_back(std::move(cells));
    }
    if (!block.table.empty()) doc_.blocks.push_back(std::move(block));
    return Ok();
  }

  LegalDocument& doc_;
  size_t cells_ = 0;  // table cells of the whole document
};

}  // namespace

Result<std::string> prepareLegalDocumentMarkdown(std::string_view markdown) {
  const std::string unified = ReplaceLineEnds(markdown);
  const std::string_view text = TrimSpace(unified);
  if (text.empty()) return Error::New("没有可导出的文书正文");
  // Checked before the characters are counted and the patterns run, both of which work on decoded
  // text.
  if (!IsValidUtf8(text)) return Error::New("文书正文不是有效的 UTF-8 文本");
  if (RuneCount(text) > kLegalMaxCodePoints) {
    return Error::New("文书正文超过 " + std::to_string(kLegalMaxCodePoints) + " 字安全上限，请拆分后导出");
  }
  if (Matches(P().placeholder, text)) return Error::New("文书包含被省略的历史占位提示，请先取得完整正文再导出");

  std::vector<std::string> lines;
  // Any fence line flips this state, whichever of the two marks it uses, so a fence opened with
  // backticks is closed here by "~~~" as well.
  bool in_fence = false;
  bool seen_content = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::string_view t = TrimSpace(line);
    if (t.size() >= 3 && (t.starts_with("```") || t.starts_with("~~~"))) {
      in_fence = !in_fence;
      lines.emplace_back(line);
      continue;
    }
    // These lines pass unchanged and do not count as content. After an existing "# 标题" the next
    // short line can therefore still become a title.
    if (in_fence || t.empty() || t.starts_with('#')) {
      lines.emplace_back(line);
      continue;
    }
    const bool short_line = RuneCount(t) <= kMaxPromotedCodePoints && !EndsAsSentence(t);
    // The order decides: the title test comes first, but its opening pattern turns down "一、" and
    // "（二）", which leaves those to the two heading tests below.
    if (!seen_content && IsTitleCandidate(t)) {
      lines.push_back("# " + std::string(t));
    } else if (short_line && Matches(P().first_level, t)) {
      lines.push_back("## " + std::string(t));
    } else if (short_line && Matches(P().second_level, t)) {
      lines.push_back("### " + std::string(t));
    } else {
      lines.emplace_back(line);
    }
    // Set by the first ordinary line, promoted or not, so a title can come only from that line.
    seen_content = true;
  }
  return std::string(TrimSpace(Join(lines, "\n")));
}

Result<LegalDocument> parseLegalDocument(std::string_view markdown) {
  const std::string prepared = VUSK_TRY(prepareLegalDocumentMarkdown(markdown));

  cmark_gfm_core_extensions_ensure_registered();
  std::unique_ptr<cmark_parser, CmarkParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  for (const char* name : {"table", "strikethrough"}) {
    // An extension that is not found is skipped; its syntax is then read as ordinary text.
    if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), extension);
    }
  }
  cmark_parser_feed(parser.get(), prepared.data(), prepared.size());
  // The finished tree belongs to the caller and not to the parser, so each has its own deleter.
  std::unique_ptr<cmark_node, CmarkNodeDeleter> root(cmark_parser_finish(parser.get()));
  if (root == nullptr) return Error::New("没有可导出的文书正文");

  LegalDocument doc{.title = std::string(kLegalDefaultTitle), .blocks = {}};
  BlockMapper mapper(doc);
  for (cmark_node* node = cmark_node_first_child(root.get()); node != nullptr; node = cmark_node_next(node)) {
    VUSK_TRY(mapper.Append(node, 0, false, 0));
    // Exactly 5,000 blocks pass. The test runs inside the loop, so a long document stops here and
    // is not mapped to its end.
    if (doc.blocks.size() > kLegalMaxBlocks) {
      return Error::New("文书段落超过 " + std::to_string(kLegalMaxBlocks) + " 项安全上限，请拆分后导出");
    }
  }
  // Only the first level-1 heading is looked at. When it is empty the default title stays, even if
  // a later heading has text.
  for (const LegalBlock& block : doc.blocks) {
    if (block.kind != LegalBlockKind::kHeading || block.level != 1) continue;
    const std::string title = FirstCodePoints(TrimSpace(plainLegalRuns(block.runs)), kMaxTitleCodePoints);
    if (!title.empty()) doc.title = title;
    break;
  }
  if (doc.blocks.empty()) return Error::New("没有可导出的文书正文");
  return doc;
}

std::string plainLegalRuns(const std::vector<LegalRun>& runs) {
  std::string out;
  for (const LegalRun& run : runs) {
    out += run.text;
    if (!run.link.empty() && run.text.find(run.link) == std::string::npos) out += "（" + run.link + "）";
  }
  return out;
}

std::string safeDeliveryLink(std::string_view target) {
  const std::string_view trimmed = TrimSpace(target);
  if (trimmed.size() > kMaxLinkBytes) return "";
  const std::string lower = ToLowerASCII(trimmed.substr(0, 8));
  if (!lower.starts_with("https://") && !lower.starts_with("http://")) return "";
  return std::string(trimmed);
}

bool isLegalSignatureLine(std::string_view trimmed) { return Matches(P().signature, trimmed); }

bool isLegalSalutationLine(std::string_view trimmed) {
  return Matches(P().salutation, trimmed) || Matches(P().addressee, trimmed);
}

bool isLegalClosingLine(std::string_view trimmed) { return Matches(P().closing, trimmed); }

}  // namespace vusk::desktop
