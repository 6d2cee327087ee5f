// Line-mode menus drawn in place below the cursor while the terminal is in raw mode: selectOne
// picks one item, selectMany checks several; both filter by a typed search ("/"). And `ask`, a
// one-line question with a default answer.
#pragma once

#include <cstdio>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::cli {

struct menuItem {
  std::string name, desc;
};

// The text of the error both menus return when the user cancels.
inline constexpr std::string_view kSelectionCancelled = "selection cancelled";

// Standard input in raw mode, frames on standard output.
Result<int> selectOne(std::string_view label, const std::vector<menuItem>& items);
Result<std::vector<int>> selectMany(std::string_view label, const std::vector<menuItem>& items);

std::vector<menuItem> filterMenuItems(const std::vector<menuItem>& items, std::string_view query);
std::vector<int> filterIndices(const std::vector<menuItem>& items, std::string_view query);
void renderSearchBar(std::string& out, std::string_view query);

// The answer typed on one line (at most 64 KiB), trimmed; the default when it is empty, at the
// end of input or on a read failure.
std::string ask(std::istream& in, std::FILE* out, std::string_view label, std::string_view def);

// One menu call's state, without the terminal: keys in, frames out. The menus above drive it.
class MenuModel {
 public:
  enum class Outcome { Continue, Picked, Cancelled };
  // Lines are cut to `width` cells (0: 80); label and items are shown as safe single lines.
  MenuModel(std::string label, std::vector<menuItem> items, bool many, int height, int width = 0);

  // One key (a byte, or an escape sequence); Picked and Cancelled end the menu.
  Outcome Key(std::string_view bytes);
  // The bytes of one read, split into keys.
  Outcome Keys(std::string_view bytes);
  // The frame to write now (cursor moves and clears included).
  std::string Frame();
  int Picked() const;                 // selectOne
  std::vector<int> Checked() const;   // selectMany, ascending
  bool Redraw() const { return redraw_; }

 private:
  void Refilter();
  std::string Fit(std::string_view line) const;

  std::string label_;
  std::vector<menuItem> items_;
  bool many_;
  int height_;
  int width_;
  bool searching_ = false;
  std::string query_;
  std::vector<int> rows_;
  int highlight_ = 0, offset_ = 0, previous_lines_ = 0;
  std::vector<bool> checked_;
  bool redraw_ = true;
};

}  // namespace vusk::cli
