/*
 * Reads the positioning, plan, ledger and goals Markdown into overview fields, turns those into
 * JSON, and rewrites single plan or ledger lines for edits. It works on text in and text out:
 * nothing here opens a document or keeps state between calls. Plan items and leads carry no stored
 * id but are addressed by zero-based position, so reader and editor must recognise lines by the
 * same test, Checkbox for plans and DataRow for ledgers. A position holds only for the text it was
 * counted in. Table cells are unescaped by splitTableRow and escaped again by Escaped, and the two
 * must stay inverse.
 */
#include "desktop/marketing/marketing_markdown.h"

#include <charconv>
#include <ctime>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// The first cell must stay the word DataRow skips, or the header would count as a lead and shift
// the row numbers.
constexpr std::string_view kLedgerHeader = "| 日期 | 来源 | 事项 | 阶段 | 备注 |";
constexpr std::string_view kLedgerSeparator = "|---|---|---|---|---|";

// The views point into `text`, so the caller keeps it alive. A final line feed yields a last empty
// line, which lets JoinLines restore the text exactly: "a\n" gives "a" and "".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Drops a carriage return only when a line feed follows; a lone one stays. The number of lines is
// unchanged, so positions counted in the raw text still fit.
std::string Normalised(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string JoinLines(const std::vector<std::string>& lines) { return Join(lines, "\n"); }

// The three accepted marks are five bytes long with the state at byte 3; parsePlan and
// togglePlanItem cut at those offsets.
bool Checkbox(std::string_view trimmed) {
  return trimmed.starts_with("- [ ]") || trimmed.starts_with("- [x]") || trimmed.starts_with("- [X]");
}

// `s` without the characters of `set` at either end.
std::string_view TrimSet(std::string_view s, std::string_view set) {
  const size_t first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

// Before the first "（" or "(".
std::string_view BeforeParenthesis(std::string_view s) {
  // A parenthesis that isn't found gives npos, the largest size_t, so the minimum leaves `cut`
  // alone. The full-width one is several bytes in UTF-8, hence string searches rather than a
  // character set.
  size_t cut = s.size();
  for (std::string_view p : {std::string_view("（"), std::string_view("(")}) cut = std::min(cut, s.find(p));
  return s.substr(0, cut);
}

// An empty cell counts as a separator too, so a ledger row with a blank date is no data row.
bool SeparatorCell(std::string_view first) { return first.starts_with("---") || TrimSet(first, "-: ").empty(); }

// The cells of a ledger data row; empty when the line is none.
std::vector<std::string> DataRow(std::string_view trimmed) {
  if (!trimmed.starts_with('|')) return {};
  std::vector<std::string> cells = splitTableRow(trimmed);
  // Four cells are the least a lead needs, date to stage; callers index up to cells[3] without
  // checking again.
  if (cells.size() < 4 || cells[0] == "日期" || SeparatorCell(cells[0])) return {};
  return cells;
}

// A cell as splitTableRow reads it back: the bar, and the backslash too (else a text ending in
// one would escape the cell's closing bar and shift every later cell).
std::string Escaped(std::string_view cell) {
  std::string out;
  for (char c : cell) {
    if (c == '|' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Trims first, so outer blanks neither count towards the limit nor fail as control characters. The
// limit is in characters, not bytes. An inner line feed is refused because it would break the
// table row in two.
Result<std::string> LeadField(std::string_view raw, size_t limit, std::string_view prefix) {
  const std::string value(TrimSpace(raw));
  if (RuneCount(value) > limit) return Error::New(std::string(prefix) + "内容过长");
  for (size_t pos = 0; pos < value.size();) {
    const auto [rune, len] = DecodeRune(value, pos);
    if (rune >= 0 && (rune < 0x20 || rune == 0x7f)) return Error::New(std::string(prefix) + "不允许控制字符");
    pos += static_cast<size_t>(len);
  }
  return value;
}

std::optional<int64_t> PositiveDecimal(std::string_view s) {
  // from_chars takes no leading plus sign, so it is removed here.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole cell must be the number: "+12" gives 12, while "12件", "0", "-3" and a value too big
  // for int64_t give nothing.
  if (err != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

json::Value Counts(const std::map<std::string, int64_t>& counts) {
  // Starts as an object so that an empty map goes out as {} and not null.
  json::Value out = json::Value::object();
  for (const auto& [k, v] : counts) out[k] = v;
  return out;
}

}  // namespace

json::Value marketingOverviewJSON(const MarketingOverviewData& d) {
  // These start as null and become arrays with the first push_back, so an empty list goes out as
  // null; readers of the JSON must accept that.
  json::Value items = nullptr, leads = nullptr, assets = nullptr;
  for (const MarketingPlanItem& i : d.planItems) {
    items.push_back(json::Value{{"index", i.index}, {"text", i.text}, {"done", i.done}});
  }
  for (const MarketingLead& l : d.recentLeads) {
    leads.push_back(json::Value{
        {"row", l.row}, {"date", l.date}, {"source", l.source}, {"matter", l.matter}, {"stage", l.stage}});
  }
  for (const std::string& name : d.assetNames) assets.push_back(name);
  return json::Value{{"dataDirectory", d.dataDirectory},
                     {"legacyDataPending", d.legacyDataPending},
                     {"revision", d.revision},
                     {"hasPositioning", d.hasPositioning},
                     {"hasDraft", d.hasDraft},
                     {"hasStrategy", d.hasStrategy},
                     {"strategyMD", d.strategyMD},
                     {"hasFlywheel", d.hasFlywheel},
                     {"flywheelMD", d.flywheelMD},
                     {"hasGoals", d.hasGoals},
                     {"goalPeriod", d.goalPeriod},
                     {"goalTargets", Counts(d.goalTargets)},
                     {"oneLiner", d.oneLiner},
                     {"subtitle", d.subtitle},
                     {"positioningMD", d.positioningMD},
                     {"planTitle", d.planTitle},
                     {"planItems", items},
                     {"leadsTotal", d.leadsTotal},
                     {"leadsThisMonth", d.leadsThisMonth},
                     {"leadsByStage", Counts(d.leadsByStage)},
                     {"leadsBySource", Counts(d.leadsBySource)},
                     {"recentLeads", leads},
                     {"assetNames", assets}};
}

// A heading of any level opens or closes the section, so a subheading without `word` ends it. When
// a matching section is empty, the search goes on to a later match.
std::string sectionFirstLine(std::string_view text, std::string_view word) {
  bool inside = false;
  for (std::string_view raw : Lines(text)) {
    const std::string_view line = TrimSpace(raw);
    if (line.starts_with('#')) {
      inside = line.find(word) != std::string_view::npos;
      continue;
    }
    if (inside && !line.empty()) return std::string(line);
  }
  return "";
}

// The first line starting with `label` wins, even with an empty value; the bool tells that case
// from a missing label. "- 执业城市：上海（浦东）" gives "上海".
std::pair<std::string, bool> bulletValue(std::string_view text, std::string_view label) {
  for (std::string_view raw : Lines(text)) {
    std::string_view line = TrimSpace(raw);
    if (line.starts_with('-')) line = TrimSpace(line.substr(1));
    if (!line.starts_with(label)) continue;
    return {std::string(TrimSpace(BeforeParenthesis(TrimSpace(line.substr(label.size()))))), true};
  }
  return {"", false};
}

std::string positioningSubtitle(std::string_view text) {
  std::vector<std::string> parts;
  for (std::string_view label : {"案由领域：", "行业：", "执业城市："}) {
    auto [value, found] = bulletValue(text, label);
    if (found && !value.empty()) parts.push_back(std::move(value));
  }
  return Join(parts, " · ");
}

std::pair<std::string, std::vector<MarketingPlanItem>> parsePlan(std::string_view text) {
  std::string title;
  bool titled = false;
  std::vector<MarketingPlanItem> items;
  for (std::string_view raw : Lines(text)) {
    const std::string_view line = TrimSpace(raw);
    if (!titled && line.starts_with("# ")) {
      title = std::string(TrimSpace(line.substr(2)));
      titled = true;
    }
    // The index counts checkboxes from zero through the whole text, whatever headings lie between,
    // just as togglePlanItem does.
    if (Checkbox(line)) {
      items.push_back({.index = static_cast<int64_t>(items.size()),
                       .text = std::string(TrimSpace(line.substr(5))),
                       .done = line[3] != ' '});
    }
  }
  return {title, items};
}

// Takes off the outer bars, then splits at unescaped ones. A backslash is dropped only before a
// bar or another backslash: `| a\|b | c:\dir |` gives `a|b` and `c:\dir`.
std::vector<std::string> splitTableRow(std::string_view line) {
  const std::string_view rest = TrimSet(TrimSpace(line), "|");
  std::vector<std::string> cells;
  std::string cell;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '\\' && i + 1 < rest.size()) {
      const char next = rest[i + 1];
      if (next != '|' && next != '\\') cell.push_back(c);
      cell.push_back(next);
      ++i;
    } else if (c == '|') {
      cells.emplace_back(TrimSpace(cell));
      cell.clear();
    } else {
      cell.push_back(c);
    }
  }
  // With the closing bar gone, the last cell has no bar to end it and is added here; even an empty
  // line gives one empty cell.
  cells.emplace_back(TrimSpace(cell));
  return cells;
}

// The counters add to what `data` already holds and only recentLeads is cleared, so pass fresh
// data. `month` is a date prefix such as "2024-05".
void parseLedger(std::string_view text, std::string_view month, MarketingOverviewData& data) {
  std::vector<MarketingLead> leads;
  for (std::string_view raw : Lines(text)) {
    const std::vector<std::string> cells = DataRow(TrimSpace(raw));
    if (cells.empty()) continue;
    // Taken before the push, so the first data row is 0, the number advanceLead expects.
    MarketingLead lead{.row = static_cast<int64_t>(leads.size()),
                       .date = cells[0],
                       .source = cells[1],
                       .matter = cells[2],
                       .stage = cells[3]};
    ++data.leadsTotal;
    if (lead.date.starts_with(month)) ++data.leadsThisMonth;
    if (!lead.source.empty()) ++data.leadsBySource[leadSourceKey(lead.source)];
    if (!lead.stage.empty()) ++data.leadsByStage[lead.stage];
    leads.push_back(std::move(lead));
  }
  data.recentLeads.clear();
  // Walks from the end because appendLead adds at the bottom; each lead keeps its row number from
  // the ledger's order.
  for (auto it = leads.rbegin(); it != leads.rend() && data.recentLeads.size() < kMarketingRecentLeads; ++it) {
    data.recentLeads.push_back(*it);
  }
}

void parseGoals(std::string_view text, MarketingOverviewData& data) {
  constexpr std::string_view kPeriod = "周期：";
  for (std::string_view raw : Lines(text)) {
    const std::string_view line = TrimSpace(raw);
    if (line.starts_with('>') && line.find(kPeriod) != std::string_view::npos) {
      std::string_view period = line.substr(line.find(kPeriod) + kPeriod.size());
      // Ends the period at a full-width or plain bar, whichever comes first; with neither, the
      // rest of the line is kept.
      period = period.substr(0, std::min(period.find("｜"), period.find('|')));
      data.goalPeriod = std::string(TrimSpace(period));
      continue;
    }
    if (!line.starts_with('|')) continue;
    const std::vector<std::string> cells = splitTableRow(line);
    if (cells.size() < 2 || cells[0] == "指标" || TrimSet(cells[0], "-: ").empty()) continue;
    // A target that isn't a positive whole number is skipped silently, and a repeated name keeps
    // its last valid target.
    if (auto target = PositiveDecimal(TrimSpace(cells[1]))) data.goalTargets[cells[0]] = *target;
  }
  // A period alone doesn't count as having goals.
  data.hasGoals = !data.goalTargets.empty();
}

std::string leadSourceKey(std::string_view source) { return std::string(TrimSpace(BeforeParenthesis(source))); }

// Sets the state rather than flipping it, so a repeated call is harmless. A negative or too large
// index matches no item and fails.
Result<std::string> togglePlanItem(std::string_view plan, int64_t index, bool done) {
  const std::string text = Normalised(plan);
  std::vector<std::string> lines;
  int64_t seen = 0;
  bool found = false;
  for (std::string_view raw : Lines(text)) {
    const std::string_view line = TrimSpace(raw);
    if (!Checkbox(line)) {
      lines.emplace_back(raw);
      continue;
    }
    if (seen++ != index) {
      lines.emplace_back(raw);
      continue;
    }
    found = true;
    const size_t indent = raw.find_first_not_of(" \t");
    // Indentation comes from the raw line and the text from the trimmed one: "  - [ ] call" set to
    // done becomes "  - [x] call".
    lines.push_back(std::string(raw.substr(0, indent)) + (done ? "- [x]" : "- [ ]") + std::string(line.substr(5)));
  }
  if (!found) return Error::New("plan item " + std::to_string(index) + " not found");
  return JoinLines(lines);
}

Result<std::string> leadSourceValue(std::string_view source) {
  // The limit applies to the text as typed; escaping afterwards may make it longer.
  std::string value = VUSK_TRY(LeadField(source, 40, "案源来源无效: "));
  if (value.empty()) value = "其他";
  return Escaped(value);
}

Result<std::string> leadMatterValue(std::string_view matter) {
  return Escaped(VUSK_TRY(LeadField(matter, 200, "案源事项无效: ")));
}

// Escapes nothing itself: `source` and `matter` must come from leadSourceValue and
// leadMatterValue, or a bar in them would shift the cells.
std::string appendLead(std::string_view ledger, bool exists, std::string_view source, std::string_view matter,
                       std::string_view date) {
  std::string out;
  if (exists) {
    out = std::string(ledger);
    // Without this line feed the new row would run on from the ledger's last line.
    if (!out.empty() && !out.ends_with('\n')) out.push_back('\n');
  } else {
    out = "# 案源台账\n\n" + std::string(kLedgerHeader) + "\n" + std::string(kLedgerSeparator) + "\n";
  }
  out += "| " + std::string(date) + " | " + std::string(source) + " | " + std::string(matter) + " | 咨询 | |\n";
  return out;
}

Result<std::string> advanceLead(std::string_view ledger, int64_t row, std::string_view stage) {
  const std::string text = Normalised(ledger);
  std::vector<std::string> lines;
  int64_t seen = 0;
  bool found = false;
  for (std::string_view raw : Lines(text)) {
    std::vector<std::string> cells = DataRow(TrimSpace(raw));
    // The order matters: the empty test comes first, so `seen` advances on data rows only.
    if (cells.empty() || seen++ != row) {
      lines.emplace_back(raw);
      continue;
    }
    found = true;
    cells[3] = std::string(stage);
    std::vector<std::string> escaped;
    // splitTableRow removed the escapes, so all cells need them again, not just the changed stage.
    // Cells beyond the fourth, such as the remark, are carried over.
    for (const std::string& c : cells) escaped.push_back(Escaped(c));
    lines.push_back("| " + Join(escaped, " | ") + " |");
  }
  if (!found) return Error::New("lead row " + std::to_string(row) + " not found");
  return JoinLines(lines);
}

bool knownMarketingLeadStage(std::string_view stage) {
  for (std::string_view s : kMarketingLeadStages) {
    if (s == stage) return true;
  }
  return false;
}

// Uses the machine's local time zone, and its year-month-day order is what lets parseLedger match
// a month by prefix.
std::string marketingLocalDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

}  // namespace vusk::desktop
