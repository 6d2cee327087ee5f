// Reads outside the workspace: a read-only call (a file tool, or a read-only shell command whose
// words name a path) that reaches past the workspace roots (the write roots and the program's
// own folders it reads for skills, memory and instructions) is asked like a write there, unless
// an allow rule names the path: `Read(~/notes/**)` for every reading tool, or the tool's own
// rule (`read_file(/srv/docs/*)`, `read_file`).
//
// Paths are judged as the tool or the shell would open them: "~" is the home folder, relative
// paths start at the working folder, and links are resolved, so "link/../x", "~/x" and a link
// out of the workspace are all seen where they lead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/permission/permission.h"

namespace vusk::permission::internal {

struct OutsideRead {
  std::string path;      // as the call spells it
  std::string resolved;  // absolute, links resolved: where the read lands
};

// The first path the read-only call would read outside the roots that no allow rule names;
// nullopt when every path is inside (or when there are no roots, which confines nothing).
std::optional<OutsideRead> UncoveredOutsideRead(const Policy& policy, std::string_view tool,
                                                std::string_view args);

// The sentence that names the outside path, for the model's refusal and the person's prompt
// alike: it starts "<path> is outside the workspace", and says where a spelled path leads.
std::string OutsideReadReason(const OutsideRead& read);

}  // namespace vusk::permission::internal
