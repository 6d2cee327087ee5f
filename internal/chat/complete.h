// A completion candidate of the composer: what the list shows, what accepting it inserts, a
// hint beside it, and whether accepting it opens a further level (a folder, a sub-command).
#pragma once

#include <string>

namespace vusk::chat {

struct compItem {
  std::string label, insert, hint;
  bool descend = false;
  bool operator==(const compItem&) const = default;
};

}  // namespace vusk::chat
