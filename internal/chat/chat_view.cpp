// One frame of the chat screen: the transcript viewport with its scroll bar (full-screen mode),
// then the bottom area from top to bottom: to-do panel, approval banner, working line, queued
// messages, composer and the two status lines. The row count of the bottom area is what the
// viewport leaves out.
#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/chat/chat_tui.h"
#include "internal/chat/textfit.h"
#include "internal/chat/theme.h"
#include "internal/chat/theme_styles.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/permission/gate.h"
#include "internal/tui/style.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

const cliColor statusAutoColor{"#f59e0b", 214};
const cliColor statusPlanColor{"#2563eb", 27};
const cliColor statusYoloColor{"#e5484d", 167};
const cliColor statusShellColor{"#16a34a", 71};

std::string faint(std::string_view s) { return paint(activeCLITheme().faint, s); }

// An empty string still counts as one row, so callers test for emptiness first when a missing part
// should take no space.
int rowsOf(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')) + 1; }

// Long lines broken at the width (inside words where needed), escapes kept.
std::string hardWrap(std::string_view text, int width) {
  // A width of zero or less means there is nothing to wrap to, and the text comes back unchanged.
  if (width <= 0) return std::string(text);
  std::string out;
  bool firstLine = true;
  for (std::string_view line : tui::SplitLines(text)) {
    if (!firstLine) out += '\n';
    firstLine = false;
    int cells = 0;
    for (size_t pos = 0; pos < line.size();) {
      // An escape sequence is copied whole and adds no cells, so a break can't fall inside it and
      // colours don't shorten the row.
      if (line[pos] == '\x1b') {
        size_t n = tui::EscapeLength(line, pos);
        out.append(line.substr(pos, n));
        pos += n;
        continue;
      }
      int w = 0;
      size_t n = tui::NextGrapheme(line, pos, w);
      // The break comes before the grapheme that would overflow: at width 4, "abcdef" becomes
      // "abcd" and "ef". The test for cells > 0 lets a grapheme wider than the whole width stand
      // on its own row instead of putting an empty row before it.
      if (cells + w > width && cells > 0) {
        out += '\n';
        cells = 0;
      }
      out.append(line.substr(pos, n));
      cells += w;
      pos += n;
    }
  }
  return out;
}

}  // namespace

// Keeps the last built text and calls build again only when the key, the width, the colour support
// or the palette differs. Whatever else build reads must be folded into the key by the caller, or
// a stale text is shown. The returned reference is to the stored text, which the next rebuild
// overwrites.
template <class Build>
const std::string& chatTUI::renderedPart::at(std::string_view k, int w, Build build) {
  const cliPalette& p = activeCLITheme();
  const bool c = colorEnabled(), tc = supportsTrueColor();
  if (!valid || w != width || k != key || c != color || tc != trueColor || !(p == palette)) {
    out = build();
    key.assign(k);
    width = w;
    palette = p;
    color = c;
    trueColor = tc;
    valid = true;
  }
  return out;
}

bool chatTUI::hideComposer() const {
  // A chooser hides the composer only while it isn't in typing mode; in typing mode the composer
  // stays on screen.
  return pendingApproval || rewind || resumePick || clearConfirm || overlay || (chooser && !chooser->typing);
}

// Shell mode is not stored but read from the input each time: leading blanks are skipped, so "
// !ls" counts, and an empty input gives false.
bool chatTUI::shellMode() const { return TrimSpace(input.Value()).substr(0, 1) == "!"; }

std::string chatTUI::modeTagText(const std::string& mode) {
  if (!ctrl) return "Auto";
  // The saved 只读 beats every approval mode: nothing the tag could promise runs.
  if (ctrl->ReadOnlyByPermissions()) return i18n::M().ChatModeReadOnly;
  // A goal shows in the tag only while its status is "running"; one that is set but in another
  // status is treated as no goal.
  const bool goal = !TrimSpace(ctrl->Goal()).empty() && ctrl->GoalStatus() == "running";
  const bool yolo = mode == "yolo", autoMode = mode == "auto";
  // The two layouts name the same state differently: plain auto approval is "Auto" here and
  // "Auto+Approve" below, and with no mode at all the tag is "Ask" here but "Auto" below. In both
  // lists the combined tags are tested before the single ones, which would otherwise hide them.
  if (cfg && cfg->UIShortcutLayout() == "desktop") {
    if (planMode && yolo) return "Plan+YOLO";
    if (goal && yolo) return "Goal+YOLO";
    if (yolo) return "YOLO";
    if (planMode) return "Plan";
    if (goal && autoMode) return "Goal+Auto";
    if (goal) return "Goal";
    if (autoMode) return "Auto";
    return "Ask";
  }
  if (planMode && yolo) return "Plan+YOLO";
  if (planMode && autoMode) return "Plan+Approve";
  if (goal && yolo) return "Goal+YOLO";
  if (goal && autoMode) return "Goal+Approve";
  if (yolo) return "YOLO";
  if (autoMode) return "Auto+Approve";
  if (planMode) return "Plan";
  if (goal) return "Goal";
  return "Auto";
}

std::string chatTUI::statusLine(bool styled) {
  const auto& M = i18n::M();
  std::string tag;
  const bool shell = shellMode();
  // The approval mode is read once per line: it takes the controller's lock.
  const std::string mode = ctrl ? ctrl->ToolApprovalMode() : "";
  const bool read_only = ctrl && ctrl->ReadOnlyByPermissions();
  // Read-only permissions cancel yolo for the whole line, so neither its colour nor its hint
  // appears beside the read-only tag.
  const bool yolo = mode == "yolo" && !read_only;
  if (!styled) {
    tag = shell ? " Shell " : " " + modeTagText(mode) + " ";
  } else {
    // Shell wins over yolo, yolo over plan, and the auto colour is what remains. That last
    // background is the one that gets dark text below.
    const cliColor& bg = shell ? statusShellColor : yolo ? statusYoloColor : planMode ? statusPlanColor : statusAutoColor;
    const std::string text = shell ? "Shell" : modeTagText(mode);
    const bool darkText = !shell && !yolo && !planMode;
    tag = colorEnabled() ? bgSGR(bg) + fgSGR(darkText ? cliColor{"#111827", 234} : cliColor{"#ffffff", 231}) +
                               "\x1b[1m " + text + " \x1b[0m"
                         : " " + text + " ";
  }
  std::string suffix;
  const std::string hint = M.ChatStatusCycleHint;
  // The first match wins, so the order is a priority: something waiting for the user comes before
  // the running state, and the idle hints come last. An overlay with an empty label falls through
  // to the later cases.
  if (rewind) suffix = " · ⟲ rewind";
  else if (resumePick) suffix = " · " + M.StatusResumePicker;
  else if (chooser) suffix = " · " + M.ChatStatusQuestion;
  else if (pendingApproval && pendingApproval->Tool == "exit_plan_mode") suffix = " · " + M.ChatStatusPlanApproval;
  else if (pendingApproval && approvalChoicesHidden) suffix = " · " + M.ToolApprovalChoiceHidden;
  else if (pendingApproval) suffix = " · " + M.ChatStatusToolApproval;
  else if (state == tuiRunning && ctrl && ctrl->CancelRequested()) suffix = " · " + M.CtrlCQuitHint;
  else if (overlay && !overlay->statusLabel().empty()) suffix = " · " + overlay->statusLabel();
  else if (shell) suffix = " · " + M.ShellModeHint;
  else if (read_only) suffix = " · " + M.ChatStatusReadOnlyIdle + " " + (styled ? faint("(" + hint + ")") : "(" + hint + ")");
  else if (yolo) suffix = " · " + M.ChatStatusYoloIdle + " " + (styled ? faint("(" + hint + ")") : "(" + hint + ")");
  else suffix = " · " + M.ChatStatusIdle + " " + (styled ? faint("(" + hint + ")") : "(" + hint + ")");
  std::string line = "  " + tag + suffix;
  // Any effort other than "auto" stands out in bold colour; "auto", or a styled line on a terminal
  // without colour, falls back to faint text.
  if (!effortLevel.empty()) {
    std::string e = "effort " + effortLevel;
    line += " · " + (styled && effortLevel != "auto" && colorEnabled() ? "\x1b[1m" + fgSGR({"#2563eb", 27}) + e + "\x1b[0m"
                                                                         : styled ? faint(e) : e);
  }
  // Shell mode is left out here on purpose of the tag alone: typing "!" recolours the mode tag,
  // while the git tag keeps the colour of the approval or plan mode.
  const cliColor& modeColor = yolo ? statusYoloColor : planMode ? statusPlanColor : statusAutoColor;
  if (const std::string tag = gitTag(git, modeColor, styled); !tag.empty()) line += " · " + tag;
  return line;
}

std::string chatTUI::dataLine(bool styled) {
  auto f = [&](std::string_view s) { return styled ? faint(s) : std::string(s); };
  // The output of the configured command replaces the whole line. As long as it is empty, the
  // built-in items below are shown instead.
  if (!statuslineCmd.empty() && !statuslineOut.empty()) return "  " + statuslineOut;
  std::vector<std::string> items;
  if (!TrimSpace(label).empty()) items.push_back(f(tui::Sanitize(label)));
  if (ctrl) {
    std::string now, avg;
    auto rate = [](const std::string& fmt, int64_t hit, int64_t denom) -> std::string {
      // Without a positive denominator there is no rate, and the empty string makes the caller
      // drop the item rather than divide by zero.
      if (denom <= 0) return "";
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.2f%%", 100.0 * static_cast<double>(hit) / static_cast<double>(denom));
      return i18n::Sprintf(fmt, std::string(buf));
    };
    if (auto u = ctrl->LastUsage()) {
      int64_t denom = u->CacheHitTokens + u->CacheMissTokens;
      // When neither hits nor misses were counted, the prompt size becomes the denominator. With
      // 750 hits and 250 misses the rate is 75.00%; with both at zero and a prompt of 400 tokens
      // it is 0.00%.
      if (denom == 0) denom = u->PromptTokens;
      now = rate(i18n::M().ChatStatusCacheNowFmt, u->CacheHitTokens, denom);
    }
    auto [h, m] = ctrl->SessionCache();
    if (h + m > 0) avg = rate(i18n::M().ChatStatusCacheAvgFmt, h, h + m);
    std::string cache = !now.empty() && !avg.empty() ? now + " · " + avg : now + avg;
    if (!cache.empty()) items.push_back(f(cache));
    auto [used, window] = ctrl->ContextSnapshot();
    if (used > 0 && window > 0) {
      const int64_t pct = used * 100 / window;
      const double r = ctrl->CompactRatio();
      const cliPalette& p = activeCLITheme();
      std::string text;
      const cliColor* color = &p.faint;
      // A ratio outside the open range 0 to 1 gives no compaction point to count down to, so the
      // plain fill is shown, with a warning from 60% and the danger colour from 85%.
      if (r <= 0 || r >= 1) {
        text = i18n::Sprintf("%s / %s ctx (%d%%)", shortTokens(used), shortTokens(window), pct);
        if (pct >= 85) color = &p.danger;
        else if (pct >= 60) color = &p.warn;
      } else {
        // Both sides are whole percents, rounded down. With a ratio of 0.8 and a window of 200000,
        // 150000 used tokens give 75% and 5% left, which is coloured as a warning; 160000 reach
        // 80% and switch to the "compacting soon" text.
        const int64_t threshold = static_cast<int64_t>(r * 100);
        const int64_t left = std::max<int64_t>(0, threshold - pct);
        if (pct >= threshold) {
          text = i18n::Sprintf("%s ctx (%d%%) · compacting soon", shortTokens(used), pct);
          color = &p.danger;
        } else {
          text = i18n::Sprintf("%s ctx (%d%%) · %d%% to compact", shortTokens(used), pct, left);
          if (left <= 10) color = &p.warn;
        }
      }
      items.push_back(styled ? paint(*color, text) : text);
    }
    const size_t jobs = ctrl->Jobs().size();
    if (jobs > 0) items.push_back(f("⚙ " + std::to_string(jobs)));
  }
  if (!balance.empty()) items.push_back(f(balance));
  return "  " + Join(items, " · ");
}

// Gives an empty string unless a turn is running, which is how View knows to leave the row out.
// The unstyled form uses a fixed glyph, so counting rows doesn't depend on the spinner's current
// frame.
std::string chatTUI::runningWorkingLine(bool cancelRequested, bool styled) {
  if (state != tuiRunning) return "";
  const auto& M = i18n::M();
  const std::string spin = styled ? spinner.View() : "⠋";
  // A retry replaces the elapsed time, the token count and the queue note, but a requested cancel
  // takes precedence over it.
  if (retryAttempt > 0 && !cancelRequested) {
    return "  " + i18n::Sprintf(M.ChatStatusRetryingFmt, spin, retryAttempt, retryMax);
  }
  std::string line = "  " + (cancelRequested ? i18n::Sprintf(M.ChatStatusCancellingFmt, spin, elapsed)
                                             : i18n::Sprintf(M.ChatStatusThinkingFmt, spin, elapsed));
  if (turnTokens > 0) line += " · ↓" + shortTokens(turnTokens);
  if (!pendingInterject.empty()) {
    std::string q = pendingInterject.size() == 1 ? " · ✎ feedback queued"
                                                 : i18n::Sprintf(" · ✎ %d queued", pendingInterject.size());
    line += styled ? faint(q) : q;
  }
  return line;
}

std::string chatTUI::renderQueueIndicator() {
  if (state != tuiRunning || pendingInterject.empty()) return "";
  std::string out;
  for (size_t i = 0; i < pendingInterject.size(); ++i) {
    std::string text = oneLineText(pendingInterject[i]);
    size_t count = 0;
    size_t cut = text.size();
    for (size_t pos = 0; pos < text.size(); ++count) {
      // Remembers the byte offset after 47 runes, so the cut below can't split a UTF-8 sequence.
      // Texts of up to 50 runes stay whole; one of 60 is shown as its first 47 runes and an
      // ellipsis.
      if (count == 47) cut = pos;
      tui::DecodeRune(text, pos);
    }
    if (count > 50) text = text.substr(0, cut) + "…";
    // The cursor is an index into the queue, starting at zero, while the number shown to the user
    // starts at one.
    const bool editing = static_cast<int>(i) == queueEditCursor;
    std::string line = i18n::Sprintf("  %s [%d] %s", editing ? "▸" : " ", i + 1, tui::Sanitize(text));
    if (colorEnabled()) line = tui::ForegroundSGR(editing ? "250" : "240") + line + "\x1b[0m";
    out += (i ? "\n" : "") + line;
  }
  return out;
}

std::string chatTUI::renderApprovalBanner() {
  if (!pendingApproval) return "";
  const auto& M = i18n::M();
  const int w = std::max(10, width);
  const event::Approval& a = *pendingApproval;
  std::string text;
  if (a.Tool == "exit_plan_mode") {
    text = "⏸ " + M.PlanApprovalPrompt;
  } else {
    std::string name = a.Tool, detail;
    // Splits names of the form mcp__server__tool: "mcp__files__read" gives the server "files" and
    // the tool "read". The search starts after the five-character prefix, and a hit at exactly 5
    // would mean an empty server name, so it is refused.
    if (name.rfind("mcp__", 0) == 0 && name.find("__", 5) != std::string::npos && name.find("__", 5) > 5) {
      const size_t cut = name.find("__", 5);
      const std::string server = name.substr(5, cut - 5), tool = name.substr(cut + 2);
      if (!tool.empty()) {
        name = tool;
        if (ToLowerASCII(tool) == "understand_image") detail = M.ToolApprovalImageUse + "\n";
        detail += i18n::Sprintf(M.ToolApprovalSourceFmt, server);
      }
    }
    if (detail.empty()) detail = i18n::Sprintf(M.ToolApprovalSourceFmt, M.ToolApprovalBuiltIn);
    const std::string subject(TrimSpace(a.Subject));
    // The subject's cut; in a short window the rules are cut the same way.
    auto cut = [w](const std::string& s) { return compactEnd(tui::Sanitize(oneLineText(s)), std::max(16, w - 28)); };
    auto rule = [&](const std::string& r) { return approvalShort ? cut(r) : r; };
    std::string subjectPart;
    if (!subject.empty()) subjectPart = " " + cut(subject);
    std::string choices;
    // For a bash command with a recognised prefix, one remembered rule fills both places in the
    // choices. Otherwise the session rule and the remembered rule are worked out separately and
    // may differ.
    if (a.Tool == "bash" && !permission::BashCommandPrefix(subject).empty()) {
      const std::string saved = rule(permission::RememberRuleForScope(a.Tool, subject));
      choices = i18n::Sprintf(M.BashPrefixChoices, saved, saved);
    } else {
      choices = i18n::Sprintf(M.ToolApprovalChoices, rule(permission::SessionGrantRuleForScope(a.Tool, subject)),
                              rule(permission::RememberRuleForScope(a.Tool, subject)));
    }
    if (!a.Reason.empty()) detail += "\n" + tui::Sanitize(a.Reason);
    // Clearing comes after the reason has been appended, so the short form drops both the source
    // and the reason.
    if (approvalShort) detail.clear();
    text = "⏸ " + i18n::Sprintf(M.ToolApprovalPromptFmt, tui::Sanitize(name), subjectPart, detail, tui::Sanitize(choices));
  }
  // This is a copy, so the width and border changes below don't reach the shared style.
  tui::Style st = styles().approvalBannerStyle;
  if (!approvalShort) return st.Width(w).Render(text);
  // Short: the title, the subject and the choices, without borders or empty lines.
  std::vector<std::string> rows;
  for (std::string_view line : tui::SplitLines(text)) {
    if (!TrimSpace(line).empty()) rows.emplace_back(line);
  }
  return st.BorderSides(false, false, false, false).Width(w).Render(Join(rows, "\n"));
}

std::string chatTUI::renderTodoPanel() {
  if (todoArgs.empty()) return "";
  // The raw arguments serve as the key, so the JSON is parsed again only when they, the width or
  // the colours change. An empty result is cached as well.
  return todoPanel_.at(todoArgs, width, [this] { return buildTodoPanel(); });
}

std::string chatTUI::buildTodoPanel() {
  auto parsed = json::Parse(todoArgs);
  if (!parsed.ok() || !parsed->is_object() || !parsed->contains("todos") || !(*parsed)["todos"].is_array()) return "";
  struct item {
    std::string content, status, active;
    int level = 0;
  };
  std::vector<item> items;
  for (const auto& t : (*parsed)["todos"]) {
    // Entries that aren't objects are skipped. A field of the wrong type keeps its default, so an
    // item without a usable status is drawn as an open one.
    if (!t.is_object()) continue;
    item it;
    if (t.contains("content") && t["content"].is_string()) it.content = t["content"].get<std::string>();
    if (t.contains("status") && t["status"].is_string()) it.status = t["status"].get<std::string>();
    if (t.contains("activeForm") && t["activeForm"].is_string()) it.active = t["activeForm"].get<std::string>();
    if (t.contains("level") && t["level"].is_number()) it.level = t["level"].get<int>();
    items.push_back(std::move(it));
  }
  const int total = static_cast<int>(items.size());
  const int done = static_cast<int>(std::count_if(items.begin(), items.end(), [](const item& i) { return i.status == "completed"; }));
  // The panel disappears once everything is completed, not just when the list is empty.
  if (total == 0 || done == total) return "";
  const cliPalette& p = activeCLITheme();
  std::vector<std::string> lines = {paint(p.accent, "To-dos") + " " + faint(i18n::Sprintf("%d/%d", done, total))};
  int start = 0, shown = total;
  if (total > 8) {
    shown = 8;
    auto k = std::find_if(items.begin(), items.end(), [](const item& i) { return i.status == "in_progress"; });
    // Puts the first item in progress about the middle of the eight rows, clamped at both ends.
    // With 20 items and index 12, start is 8: items 8 to 15 are shown, with "+8 above" and "+4
    // more". Without an item in progress the window stays at the top.
    if (k != items.end()) start = std::min(std::max(0, static_cast<int>(k - items.begin()) - 4), total - 8);
  }
  if (start > 0) lines.push_back(faint(i18n::Sprintf("  +%d above", start)));
  for (int i = start; i < start + shown; ++i) {
    const item& it = items[static_cast<size_t>(i)];
    // There are just two depths on screen: any level above zero gets the same deeper indent.
    const std::string indent = it.level <= 0 ? "  " : "      ";
    const std::string content = tui::Sanitize(it.content);
    if (it.status == "completed") lines.push_back(indent + paint(p.success, "✔") + " " + faint(content));
    else if (it.status == "in_progress") lines.push_back(indent + paint(p.warn, "▶ " + (it.active.empty() ? content : tui::Sanitize(it.active))));
    else lines.push_back(indent + faint("○ " + content));
  }
  if (start + shown < total) lines.push_back(faint(i18n::Sprintf("  +%d more", total - start - shown)));
  return tui::Style(styles().todoPanelStyle).Width(std::max(10, width)).Render(Join(lines, "\n"));
}

std::string chatTUI::composerBox() {
  const bool shell = shellMode();
  std::string text = input.View();
  text += shell ? '!' : ' ';  // the border's colour follows the shell mode
  return composerShown_.at(text, std::max(10, width), [&] {
    tui::Style st = styles().inputBoxStyle;
    if (shell && colorEnabled()) st.BorderForeground(themeLipColor(statusShellColor));
    // Takes off the marker that was added for the cache key. The text therefore has at least one
    // byte here, and the length can't go below zero.
    return st.Width(std::max(10, width)).Render(std::string_view(text).substr(0, text.size() - 1));
  });
}

// Wraps again only when the text or the width changes, and keeps the row count beside the result
// so that counting and drawing can use the same wrapping. Colours need no check of their own,
// since their escapes are part of the text.
const chatTUI::wrappedText& chatTUI::wrappedText::at(std::string_view t, int w) {
  if (w != width || t != text) {
    text.assign(t);
    width = w;
    wrapped = hardWrap(text, w);
    rows = rowsOf(wrapped);
  }
  return *this;
}

// Mirrors the three layouts of View and must change together with them, because bottomRows builds
// on this number. The short layouts cut their lines, so their counts are fixed; the full layout
// has to wrap the texts to know.
int chatTUI::computeStatusLineCount(int w) {
  if (approvalShort) return 1;
  if (!ctrl) return 2;
  if (statusShort) return state == tuiRunning ? 2 : 1;
  int n = 0;
  if (state == tuiRunning) n += workingRows_.at(runningWorkingLine(ctrl->CancelRequested(), false), w).rows;
  // The styled texts are kept and marked fresh so the next full frame draws exactly what was
  // counted. Built a second time, they could have changed and wrapped to another number of rows.
  statusTexts_ = {statusLine(true), dataLine(true), true};
  // The final 2 covers the first row of each line, so only the extra rows are added here. One
  // working row, a status line wrapped to two rows and a data line of one give 1 + 1 + 0 + 2 = 4.
  n += statusRows_.at(statusTexts_.status, w).rows - 1;
  n += dataRows_.at(statusTexts_.data, w).rows - 1;
  return n + 2;
}

const chatTUI::statusTexts& chatTUI::takeStatusTexts() {
  // The counted texts are good for one frame only. A View without a new count before it builds
  // them again, so old numbers don't stay on screen.
  if (!statusTexts_.fresh) statusTexts_ = {statusLine(true), dataLine(true), false};
  statusTexts_.fresh = false;
  return statusTexts_;
}

int chatTUI::bottomRows() {
  int rows = 0;
  // These are the same parts that View stacks above the composer. A part added to one and not the
  // other makes the frame taller or shorter than the space reserved for it.
  for (const std::string& part : {renderTodoPanel(), renderApprovalBanner(), renderChooser(), renderRewind(), renderResumePicker(),
                                  renderClearConfirm(), overlay ? overlay->render(*this) : std::string(), renderCompletion()}) {
    if (!part.empty()) rows += rowsOf(part);
  }
  if (!hideComposer()) {
    if (std::string q = renderQueueIndicator(); !q.empty()) rows += rowsOf(q);
    // The input takes at least one row and at most maxInputRows, plus two rows for the box around
    // it; an empty input thus needs three.
    rows += input.VisualRows() > maxInputRows ? maxInputRows + 2 : std::max(1, input.VisualRows()) + 2;
  }
  // Until a count has been stored, two rows are assumed, one for each status line.
  return rows + (statusLineCount > 0 ? statusLineCount : 2);
}

std::string chatTUI::renderTranscript() {
  const int h = viewportHeight, cw = viewportWidth;
  if (h <= 0) return "";
  const int n = static_cast<int>(wrappedLines.size());
  const int y = yOffset;
  int thumbSize = 0, thumbStart = 0;
  if (n > h) {
    // The thumb covers the visible share of the transcript, at least one row. With 20 rows and 100
    // lines it is 4 high; an offset of 40 puts it at row 8, and the last offset, 80, at row 16,
    // flush with the bottom.
    thumbSize = std::max(1, h * h / n);
    thumbStart = std::min(h - thumbSize, (h - thumbSize) * y / std::max(1, n - h));
  }
  selPos a = sel.anchor, b = sel.head;
  // A selection dragged backwards has its head before its anchor; swapping the copies gives a
  // range in reading order and leaves the stored selection alone.
  if (b.line < a.line || (b.line == a.line && b.col < a.col)) std::swap(a, b);
  const bool selecting = sel.active && !sel.empty();
  // When everything fits, the bar's column is filled with a space, so the row width is the same
  // with and without a bar.
  const std::string_view thumbCell = n > h ? std::string_view(styles().scrollThumbCell) : " ";
  const std::string_view trackCell = n > h ? std::string_view(styles().scrollTrackCell) : " ";
  const std::string blank(static_cast<size_t>(std::max(0, cw)), ' ');
  std::string out;
  for (int r = 0; r < h; ++r) {
    const int i = y + r;
    const bool thumb = n > h && r >= thumbStart && r < thumbStart + thumbSize;
    if (r) out += '\n';
    if (!(selecting && i >= a.line && i <= b.line)) {
      // Lines go out as stored, without padding, so the bar lines up only if they already span the
      // viewport width. Rows past the end of the transcript use the blank.
      out += i < n ? wrappedLines[static_cast<size_t>(i)] : blank;
      out += thumb ? thumbCell : trackCell;
      continue;
    }
    std::string row = i < n ? wrappedLines[static_cast<size_t>(i)] : blank;
    {
      // The first selected line starts at the selection's column, the last ends before its column,
      // and lines in between are taken in full. An empty range leaves the row with its own
      // colours.
      const int lo = i == a.line ? a.col : 0;
      const int hi = std::min(cw, i == b.line ? b.col : cw);
      if (lo < hi) {
        // The selected cells in reverse video, as plain text (the selection shows what is copied).
        std::string plain;
        for (size_t pos = 0; pos < row.size();) {
          if (row[pos] == '\x1b') {
            pos += tui::EscapeLength(row, pos);
            continue;
          }
          plain += row[pos++];
        }
        // Both cuts are prefixes of the same text, so removing the shorter from the longer leaves
        // the selected cells. For "abcdef" with columns 2 to 4, left is "ab", mid is "cd" and rest
        // is "ef".
        std::string left = tui::TruncateWidth(plain, lo);
        std::string mid = tui::TruncateWidth(plain, hi);
        mid = mid.substr(left.size());
        std::string rest = plain.substr(left.size() + mid.size());
        row = left + "\x1b[7m" + mid + "\x1b[0m" + rest;
      }
    }
    out += row;
    out += thumb ? thumbCell : trackCell;
  }
  return out;
}

chatFrame chatTUI::View() {
  chatFrame f;
  const int boxW = std::max(10, width);
  std::vector<std::string> parts;
  auto add = [&](std::string s) {
    // Empty parts are dropped here; joined in, each would leave a blank row.
    if (!s.empty()) parts.push_back(std::move(s));
  };
  size_t workingPart = std::string::npos;
  add(renderTodoPanel());
  add(renderApprovalBanner());
  add(renderChooser());
  add(renderRewind());
  add(renderResumePicker());
  add(renderClearConfirm());
  if (overlay) add(overlay->render(*this));
  add(renderCompletion());
  if (approvalShort) {
    // Only the status line, cut to one row: the banner above keeps its rows.
    statusTexts_.fresh = false;
    add(tui::Style(styles().statusBlockStyle).Width(boxW).Render(tui::TruncateWidth(statusLine(true), boxW)));
  } else if (statusShort) {
    // One row each for the working line and the status line, each cut with a mark.
    if (std::string w = runningWorkingLine(state == tuiRunning && ctrl && ctrl->CancelRequested(), true); !w.empty()) {
      workingPart = parts.size();
      add(tui::Style(styles().workingStyle).Width(boxW).Render(compactEnd(w, boxW)));
    }
    if (!hideComposer()) {
      add(renderQueueIndicator());
      add(composerBox());
    }
    // The counted texts aren't used in this layout, so they are dropped; otherwise a later full
    // frame could show them out of date.
    statusTexts_.fresh = false;
    add(tui::Style(styles().statusBlockStyle).Width(boxW).Render(compactEnd(statusLine(true), boxW)));
  } else {
    if (std::string w = runningWorkingLine(state == tuiRunning && ctrl && ctrl->CancelRequested(), true); !w.empty()) {
      // Two caches work in turn: one wraps the line, the other styles the wrapped text. The status
      // block below does the same.
      const std::string& wrapped = workingShown_.at(w, boxW).wrapped;
      workingPart = parts.size();
      add(workingBlock_.at(wrapped, boxW, [&] { return tui::Style(styles().workingStyle).Width(boxW).Render(wrapped); }));
    }
    if (!hideComposer()) {
      add(renderQueueIndicator());
      add(composerBox());
    }
    const statusTexts& texts = takeStatusTexts();
    const std::string block = statusShown_.at(texts.status, boxW).wrapped + "\n" + dataShown_.at(texts.data, boxW).wrapped;
    add(statusBlock_.at(block, boxW, [&] { return tui::Style(styles().statusBlockStyle).Width(boxW).Render(block); }));
  }
  const std::string bottom = Join(parts, "\n");
  // With native scrollback the frame holds just the bottom area, without transcript rows,
  // alternate screen or mouse.
  if (nativeScrollback) {
    f.content = bottom;
    f.altScreen = false;
    f.mouse = false;
  } else {
    f.content = renderTranscript() + "\n" + bottom;
  }
  // Where the spinner's glyph is in this frame: the first one of the working line (which
  // holds nothing painted like it before it).
  spinnerSpot_ = {};
  // Without a working line the index is still npos, which fails this test, so no spot is recorded.
  if (workingPart < parts.size()) {
    const std::string glyph = spinner.View();
    if (size_t in = parts[workingPart].find(glyph); in != std::string::npos) {
      // The bottom area ends the content in both modes, so the difference in size is where it
      // starts. If it starts at byte 1001, one earlier part of 40 bytes and its newline add 41,
      // and a glyph 6 bytes into the working part lies at 1048.
      size_t at = f.content.size() - bottom.size() + in;
      for (size_t i = 0; i < workingPart; ++i) at += parts[i].size() + 1;
      spinnerSpot_ = {at, glyph};
    }
  }
  return f;
}

// Advances the spinner inside a frame already built by View, without building a new one. It
// returns false and leaves the content untouched when there is no recorded spot, no turn is
// running, or the expected glyph isn't at that position.
bool chatTUI::stepSpinnerIn(std::string& content) {
  if (spinnerSpot_.at == std::string::npos || state != tuiRunning) return false;
  const std::string glyph = spinner.View();
  // Every frame of the spinner is one cell, painted alike: only a glyph of the same length
  // replaces the other in place.
  if (glyph.size() != spinnerSpot_.glyph.size() || spinnerSpot_.at + glyph.size() > content.size() ||
      content.compare(spinnerSpot_.at, glyph.size(), spinnerSpot_.glyph) != 0) {
    return false;
  }
  // Since both glyphs have the same byte length, nothing after them moves and the recorded
  // position stays valid for the next step. The new glyph must be stored too, because the next
  // call compares the content with it.
  content.replace(spinnerSpot_.at, glyph.size(), glyph);
  spinnerSpot_.glyph = glyph;
  return true;
}

}  // namespace vusk::chat
