#include "internal/cli/menu.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/strings.h"
#include "internal/chat/theme.h"
#include "internal/cli/terminal_io.h"
#include "internal/cli/terminal_mode.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/tui/width.h"

namespace vusk::cli {
namespace {

constexpr size_t kMaxAnswer = 64 << 10;

// Rows of the terminal the menu leaves to what was printed before it (the question it answers),
// and the fewest item rows it shows however small the terminal.
constexpr int kRowsKeptAbove = 3;
constexpr int kMinItemRows = 3;

std::string Bold(std::string_view s) { return chat::colorEnabled() ? "\x1b[1m" + std::string(s) + "\x1b[0m" : std::string(s); }
std::string Reverse(std::string_view s) {
  return chat::colorEnabled() ? "\x1b[7m" + std::string(s) + "\x1b[0m" : std::string(s);
}

// Pads to `width` terminal cells.
std::string PadRight(const std::string& s, size_t width) {
  const size_t cells = static_cast<size_t>(tui::StringWidth(s));
  return cells >= width ? s : s + std::string(width - cells, ' ');
}

// Item and label text from a listing or a file, as one safe line: escapes shown, never sent,
// and a line feed or tab cannot break the frame.
std::string OneLine(std::string_view text) {
  std::string out = tui::Sanitize(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\t', ' ');
  return out;
}

void WriteOut(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

Result<MenuModel::Outcome> RunMenu(MenuModel& model) {
  // Raw mode on standard input while the menu runs; the previous mode comes back on every way
  // out, a signal that ends the program included.
  TerminalMode raw;
  VUSK_TRY(raw.Enter(STDIN_FILENO, [](termios& t) {
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
  }));
  WriteOut(model.Frame());
  while (true) {
    char buf[8];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New(std::string("read: ") + std::strerror(errno));
    if (n == 0) return Error::New("read: end of input");
    MenuModel::Outcome outcome = model.Keys(std::string_view(buf, static_cast<size_t>(n)));
    if (outcome != MenuModel::Outcome::Continue) {
      WriteOut("\r\n");
      return outcome;
    }
    if (model.Redraw()) WriteOut(model.Frame());
  }
}

}  // namespace

std::vector<int> filterIndices(const std::vector<menuItem>& items, std::string_view query) {
  std::vector<int> out;
  const std::string q = ToLower(query);
  for (int i = 0; i < static_cast<int>(items.size()); ++i)
    if (q.empty() || ToLower(items[i].name).find(q) != std::string::npos ||
        ToLower(items[i].desc).find(q) != std::string::npos)
      out.push_back(i);
  return out;
}

std::vector<menuItem> filterMenuItems(const std::vector<menuItem>& items, std::string_view query) {
  std::vector<menuItem> out;
  for (int i : filterIndices(items, query)) out.push_back(items[i]);
  return out;
}

void renderSearchBar(std::string& out, std::string_view query) {
  out += "\r\x1b[K" + chat::paint(chat::activeCLITheme().accent, "🔍") + " " + std::string(query) + "_\n";
}

MenuModel::MenuModel(std::string label, std::vector<menuItem> items, bool many, int height, int width)
    : label_(OneLine(label)), items_(std::move(items)), many_(many), height_(height),
      width_(width > 0 ? width : 80), checked_(items_.size(), false) {
  for (menuItem& item : items_) {
    item.name = OneLine(item.name);
    item.desc = OneLine(item.desc);
  }
  Refilter();
}

// One row of the frame: a line wider than the terminal would wrap onto a second row, and the
// next redraw, which moves up one row per line, would leave a stale copy behind. The last
// column stays free, as some terminals wrap on writing it.
std::string MenuModel::Fit(std::string_view line) const {
  const int room = std::max(width_ - 1, 2);
  if (tui::StringWidth(line) <= room) return std::string(line);
  return tui::TruncateWidth(line, room - 1) + "…";
}

void MenuModel::Refilter() {
  rows_ = filterIndices(items_, query_);
  highlight_ = 0;
  offset_ = 0;
}

MenuModel::Outcome MenuModel::Keys(std::string_view bytes) {
  bool redraw = false;
  // A read can hold several keys when typing is faster than drawing (or text is pasted): each
  // byte is a key of its own, except that an escape sequence ("\x1b[" up to its final byte)
  // is one key.
  for (size_t at = 0; at < bytes.size();) {
    size_t len = 1;
    if (bytes[at] == '\x1b' && at + 1 < bytes.size() && bytes[at + 1] == '[') {
      len = 2;
      while (at + len < bytes.size() && !(bytes[at + len] >= 0x40 && bytes[at + len] <= 0x7e)) ++len;
      len = std::min(bytes.size() - at, len + 1);
    }
    Outcome outcome = Key(bytes.substr(at, len));
    redraw = redraw || redraw_;
    if (outcome != Outcome::Continue) return outcome;
    at += len;
  }
  redraw_ = redraw;
  return Outcome::Continue;
}

MenuModel::Outcome MenuModel::Key(std::string_view k) {
  redraw_ = false;
  if (k.empty()) return Outcome::Continue;
  const unsigned char c = static_cast<unsigned char>(k[0]);
  const bool enter = c == 13 || c == 10;
  auto toggle = [&] {
    if (rows_.empty()) return;
    checked_[rows_[highlight_]] = !checked_[rows_[highlight_]];
    redraw_ = true;
  };
  auto accept = [&] {
    if (many_) return std::find(checked_.begin(), checked_.end(), true) != checked_.end();
    return !rows_.empty();
  };
  if (!searching_) {
    const bool up = k.size() >= 3 && k.substr(0, 3) == "\x1b[A";
    const bool down = k.size() >= 3 && k.substr(0, 3) == "\x1b[B";
    if (enter) return accept() ? Outcome::Picked : Outcome::Continue;
    if (c == 'q' || c == 3) return Outcome::Cancelled;
    if (c == '/') {
      searching_ = true;
      query_.clear();
      Refilter();
      redraw_ = true;
    } else if (up || c == 'k') {
      if (highlight_ > 0) --highlight_, redraw_ = true;
    } else if (down || c == 'j') {
      if (highlight_ + 1 < static_cast<int>(rows_.size())) ++highlight_, redraw_ = true;
    } else if (c == ' ' && many_) {
      toggle();
    }
    return Outcome::Continue;
  }
  if (c == 3) return Outcome::Cancelled;
  if (enter) return accept() ? Outcome::Picked : Outcome::Continue;
  if (c == 8 || c == 127) {
    if (!query_.empty()) {
      query_.pop_back();
      Refilter();
      redraw_ = true;
    }
  } else if (c == 27) {
    searching_ = false;
    query_.clear();
    Refilter();
    redraw_ = true;
  } else if (c == ' ' && many_) {
    toggle();
  } else if (c >= 32 && c <= 126) {
    query_ += static_cast<char>(c);
    Refilter();
    redraw_ = true;
  }
  return Outcome::Continue;
}

int MenuModel::Picked() const { return rows_.empty() ? -1 : rows_[highlight_]; }

std::vector<int> MenuModel::Checked() const {
  std::vector<int> out;
  for (int i = 0; i < static_cast<int>(checked_.size()); ++i)
    if (checked_[i]) out.push_back(i);
  return out;
}

std::string MenuModel::Frame() {
  const i18n::Messages& m = i18n::M();
  const chat::cliPalette& p = chat::activeCLITheme();
  std::string out;
  if (previous_lines_ > 0) out += "\x1b[" + std::to_string(previous_lines_) + "A";
  const std::string& hint = searching_ ? m.SelectSearchHint : (many_ ? m.SelectManyHint : m.SelectOneHint);
  out += "\r\x1b[K" + Fit(chat::paint(p.accent, "▌") + " " + Bold(label_) + "  " + chat::paint(p.faint, hint)) + "\r\n\r\n";
  if (searching_) renderSearchBar(out, query_);
  const int fixed = searching_ ? 5 : 4;
  const int total = static_cast<int>(rows_.size());
  // The frame and the row the cursor rests on stay below what was printed before, so that it
  // does not scroll off; the items scroll inside the frame instead.
  int visible = std::min(std::max(kMinItemRows, height_ - fixed - 1 - kRowsKeptAbove), total);
  if (highlight_ < offset_) offset_ = highlight_;
  if (highlight_ >= offset_ + visible) offset_ = highlight_ - visible + 1;
  offset_ = std::max(0, offset_);
  if (total > 0 && offset_ > 0) {
    out += "\r\x1b[K" + Fit(chat::paint(p.faint, i18n::Sprintf(m.SelectMoreAboveFmt, offset_))) + "\n";
  } else {
    out += "\r\x1b[K\r\n";
  }
  int drawn = 0;
  for (int r = offset_; r < std::min(total, offset_ + visible); ++r, ++drawn) {
    const menuItem& item = items_[rows_[r]];
    const std::string name = PadRight(item.name, many_ ? 14 : 10);
    const std::string box = checked_[rows_[r]] ? "[x]" : "[ ]";
    if (r == highlight_) {
      std::string row = many_ ? " ❯ " + box + " " + name + " " + item.desc + " " : " ❯ " + name + " " + item.desc + " ";
      out += "\r\x1b[K" + Reverse(Fit(row)) + "\r\n";
    } else if (many_) {
      out += "\r\x1b[K" + Fit("   " + box + " " + name + " " + chat::paint(p.faint, item.desc)) + "\r\n";
    } else {
      out += "\r\x1b[K" + Fit("   " + name + " " + chat::paint(p.faint, item.desc)) + "\r\n";
    }
  }
  for (; drawn < visible; ++drawn) out += "\r\x1b[K\r\n";
  const int below = total - std::min(total, offset_ + visible);
  if (below > 0) {
    out += "\r\x1b[K" + Fit(chat::paint(p.faint, i18n::Sprintf(m.SelectMoreBelowFmt, below))) + "\n";
  } else {
    out += "\r\x1b[K\r\n";
  }
  out += "\x1b[J";
  previous_lines_ = fixed + visible;
  return out;
}

Result<int> selectOne(std::string_view label, const std::vector<menuItem>& items) {
  MenuModel model(std::string(label), items, false, termHeight(STDIN_FILENO), termWidth(STDOUT_FILENO));
  auto outcome = VUSK_TRY(RunMenu(model));
  if (outcome == MenuModel::Outcome::Cancelled) return Error::New(std::string(kSelectionCancelled));
  return model.Picked();
}

Result<std::vector<int>> selectMany(std::string_view label, const std::vector<menuItem>& items) {
  MenuModel model(std::string(label), items, true, termHeight(STDIN_FILENO), termWidth(STDOUT_FILENO));
  auto outcome = VUSK_TRY(RunMenu(model));
  if (outcome == MenuModel::Outcome::Cancelled) return Error::New(std::string(kSelectionCancelled));
  return model.Checked();
}

std::string ask(std::istream& in, std::FILE* out, std::string_view label, std::string_view def) {
  if (def.empty()) {
    std::fprintf(out, "%.*s: ", static_cast<int>(label.size()), label.data());
  } else {
    std::fprintf(out, "%.*s [%.*s]: ", static_cast<int>(label.size()), label.data(), static_cast<int>(def.size()),
                 def.data());
  }
  std::fflush(out);
  std::string line;
  for (char c; line.size() < kMaxAnswer && in.get(c) && c != '\n';) line += c;
  // A longer line is cut at the cap; the rest of it (up to 16 MiB more, so that endless input
  // such as /dev/zero still ends) is dropped, not read as the next answer.
  if (line.size() >= kMaxAnswer) in.ignore(std::streamsize{16} << 20, '\n');
  std::string_view answer = TrimSpace(line);
  return answer.empty() ? std::string(def) : std::string(answer);
}

}  // namespace vusk::cli
