// The readable structure of a pasted analysis: its tables, its sections under headings and its
// text, read with cmark-gfm and its table extension.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "desktop/cases/case_analysis.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// Freeing the document root frees the whole tree under it, so the plain node pointers used below
// are borrowed and must not outlive the owner that ParseMarkdown returns.
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct IterDeleter {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// Registration comes before the lookup because the table extension is found by name in cmark's
// registry. The parser is freed on return; the finished tree belongs to the caller.
std::unique_ptr<cmark_node, NodeDeleter> ParseMarkdown(std::string_view markdown) {
  cmark_gfm_core_extensions_ensure_registered();
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  // Without this extension a pipe table parses as a plain paragraph, and no node would answer to
  // the names tested below.
  if (cmark_syntax_extension* table = cmark_find_syntax_extension("table")) {
    cmark_parser_attach_syntax_extension(parser.get(), table);
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  return std::unique_ptr<cmark_node, NodeDeleter>(cmark_parser_finish(parser.get()));
}

// Extension nodes get their type numbers at run time, so tables, rows and cells are told apart by
// name. A missing name becomes an empty view, which equals none of them.
std::string_view TypeName(cmark_node* n) {
  const char* s = cmark_node_get_type_string(n);
  return s ? std::string_view(s) : std::string_view();
}
bool IsTable(cmark_node* n) { return TypeName(n) == "table"; }
bool IsRow(cmark_node* n) { return TypeName(n) == "table_row" || TypeName(n) == "table_header"; }
bool IsCell(cmark_node* n) { return TypeName(n) == "table_cell"; }

// Walks without recursion: a hostile result may nest blocks thousands deep.
std::string NodeText(cmark_node* root) {
  std::string out;
  std::unique_ptr<cmark_iter, IterDeleter> it(cmark_iter_new(root));
  for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    // A container is met on entering and again on leaving; taking only the first keeps separators
    // from being added twice.
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* n = cmark_iter_get_node(it.get());
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT: {
        // Only text nodes give their literal. Inline code and raw HTML fall to the default branch
        // and add nothing, so an identifier written as code does not count as a citation.
        const char* lit = cmark_node_get_literal(n);
        if (lit) out += lit;
        break;
      }
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += '\n';
        break;
      default:
        // Neighbouring cells and rows stay apart, so an identifier opening a cell keeps its
        // word boundary in the text that validation and the saved record both read.
        if (n != root && cmark_node_previous(n)) {
          if (IsCell(n)) out += ' ';
          else if (IsRow(n)) out += '\n';
        }
        break;
    }
  }
  return out;
}

std::string Trimmed(cmark_node* n) { return std::string(TrimSpace(NodeText(n))); }

// The first row becomes the header and the later ones become data. Cells are trimmed one by one.
caseAnalysisTable TableOf(cmark_node* table) {
  caseAnalysisTable out;
  bool header_seen = false;
  for (cmark_node* row = cmark_node_first_child(table); row; row = cmark_node_next(row)) {
    if (!IsRow(row)) continue;
    std::vector<std::string> cells;
    for (cmark_node* c = cmark_node_first_child(row); c; c = cmark_node_next(c)) {
      if (IsCell(c)) cells.push_back(Trimmed(c));
    }
    if (!header_seen) {
      out.header = std::move(cells);
      header_seen = true;
      continue;
    }
    if (cells.empty()) continue;
    // Gives every data row the header's width, so a cell's index is also its column's index: under
    // three headings a lone "短行" becomes "短行", "", "".
    cells.resize(out.header.size());
    out.rows.push_back(std::move(cells));
  }
  return out;
}

// M, a digit, then up to 15 more letters, digits, "_" or "-". "M001-M003" is therefore one
// identifier, not two. Word characters are ASCII here, so "见M001材料" still yields M001, while
// "10M001" yields nothing.
const RE2& SourceIdPattern() {
  static const RE2 re("\\b(M[0-9][0-9A-Za-z_-]{0,15})\\b");
  return re;
}

// A number with a unit ("第1页", "2段"), a word such as 附件 or 结尾, or a quotation of at least two
// characters.
const RE2& LocationPattern() {
  static const RE2 re(
      "(?:第?\\s*[0-9一二三四五六七八九十百千]+\\s*(?:页|段|章|节|条|款|项|行)|标题|小节|正文|全文|附件|表格|开头|结尾|"
      "“[^”]{2,}”|\"[^\"]{2,}\")");
  return re;
}

// `what` must not be empty: an empty text is found again at the same place and the loop would not
// end.
std::string ReplaceAll(std::string text, std::string_view what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

// Marks are compared as whole strings, so a multi-byte mark is cut entire. Passes repeat until one
// cuts nothing, as removing one mark may bare another. The result points into `s`.
std::string_view TrimLocationPunctuation(std::string_view s) {
  static const std::string_view kMarks[] = {" ", "\t", "\r", "\n", "，", ",", "。", ".", ";", "；", ":", "：",
                                            "、", "|", "(", ")", "（", "）", "[", "]", "【", "】", "-"};
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    for (std::string_view m : kMarks) {
      if (s.starts_with(m)) s.remove_prefix(m.size()), cut = true;
      if (s.ends_with(m)) s.remove_suffix(m.size()), cut = true;
    }
  }
  return s;
}

// Each entry gives the mode's name, its location column, the table columns, the required sections,
// and the sections that must themselves locate a source. The vector is static, so pointers into it
// from findCaseAnalysisMode stay valid.
const std::vector<caseAnalysisMode>& Modes() {
  static const std::vector<caseAnalysisMode> modes = {
      {"evidence-catalog",
       "来源定位",
       {"序号", "证据名称", "证据种类", "来源/提交方", "内容摘要", "初步证明目的", "来源定位", "原件状态", "待核事项"},
       {"证据链覆盖情况", "重复/冲突材料", "缺失证据建议", "提交前检查清单"},
       {}},
      {"timeline",
       "证据来源与定位",
       {"时间", "阶段", "事件", "涉及主体", "行为性质", "金额/标的", "证据来源与定位", "争议状态", "备注"},
       {"关键空白期", "时效/期限关注点", "矛盾清单", "待补材料"},
       {}},
      {"legal-elements",
       "证据来源与定位",
       {"可能的法律关系/争点", "待审查要件", "对应事实", "证据来源与定位", "支持状态", "冲突", "缺口"},
       {"主体事实", "行为事实", "时间事实", "地点事实", "对象事实", "结果事实", "因果关系事实", "主观事实", "程序事实",
        "争议事实", "证据不足的要素", "必须向客户追问的问题", "建议补充的材料"},
       {"主体事实", "行为事实", "时间事实", "地点事实", "对象事实", "结果事实", "因果关系事实", "主观事实", "程序事实"}},
  };
  return modes;
}

}  // namespace

// Looks at top-level blocks only: a table inside a quotation adds to the text but not to the
// tables.
caseAnalysisStructure parseCaseAnalysisStructure(std::string_view markdown) {
  caseAnalysisStructure out;
  auto doc = ParseMarkdown(markdown);
  if (!doc) return out;
  std::string heading;
  for (cmark_node* block = cmark_node_first_child(doc.get()); block; block = cmark_node_next(block)) {
    const cmark_node_type type = cmark_node_get_type(block);
    if (type == CMARK_NODE_HTML_BLOCK || type == CMARK_NODE_CODE_BLOCK) continue;
    if (type == CMARK_NODE_HEADING) {
      heading = Trimmed(block);
      out.text += "\n" + heading + "\n";
      continue;
    }
    if (IsTable(block)) out.tables.push_back(TableOf(block));
    const std::string t = Trimmed(block);
    if (t.empty()) continue;
    out.text += t + "\n";
    if (heading.empty()) continue;
    // Headings with equal text share one section, joined by a newline. A heading with nothing
    // readable below it gets no entry, so it looks the same as an absent one.
    std::string& section = out.sections[heading];
    if (!section.empty()) section += '\n';
    section += t;
  }
  return out;
}

const caseAnalysisMode* findCaseAnalysisMode(std::string_view mode) {
  for (const caseAnalysisMode& m : Modes()) {
    if (m.name == mode) return &m;
  }
  return nullptr;
}

// Columns match by exact text in whatever order, and extra ones are allowed. The first fitting
// table wins; the pointer is into `s`, and null means none fits.
const caseAnalysisTable* selectCaseAnalysisMainTable(const caseAnalysisStructure& s, const caseAnalysisMode& mode) {
  for (const caseAnalysisTable& t : s.tables) {
    bool all = true;
    for (std::string_view col : mode.columns) {
      all = all && std::find(t.header.begin(), t.header.end(), col) != t.header.end();
    }
    if (all) return &t;
  }
  return nullptr;
}

std::vector<std::string> caseAnalysisSourceIdsIn(std::string_view text) {
  std::vector<std::string> out;
  // Matched against the whole text, so a word boundary sees the character before each start.
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m[2];
  for (size_t at = 0; at < whole.size() && SourceIdPattern().Match(whole, at, whole.size(), RE2::UNANCHORED, m, 2);) {
    out.emplace_back(m[1].data(), m[1].size());
    // Resumes after the whole match. A match is at least two characters long, so the loop moves
    // forward.
    at = static_cast<size_t>(m[0].data() + m[0].size() - whole.data());
  }
  return out;
}

bool caseAnalysisHasLocatedKnownSource(std::string_view text, const std::set<std::string>& known) {
  bool any = false;
  for (const std::string& id : caseAnalysisSourceIdsIn(text)) any = any || known.count(id) > 0;
  if (!any) return false;
  std::string rest(text);
  // Identifiers go before the location test, so their digits cannot serve as a page number. "M001
  // 第1页" leaves "第1页" and passes; "见M001材料" loses 材料 too, leaves "见" and fails.
  RE2::GlobalReplace(&rest, SourceIdPattern(), "");
  for (std::string_view word : {"证据来源", "材料来源", "来源定位", "来源", "定位", "材料", "证据"}) {
    rest = ReplaceAll(std::move(rest), word);
  }
  const std::string_view left = TrimLocationPunctuation(rest);
  if (left.empty()) return false;
  return RE2::PartialMatch(re2::StringPiece(left.data(), left.size()), LocationPattern());
}

}  // namespace vusk::desktop
