// The simple commands of a shell command line, as far as permission matching needs them: the line
// is cut at ; && || | & newlines, command and process substitution and parentheses. Quotes and
// escapes are not interpreted, so a separator inside quotes cuts too: a line can only split into
// more pieces than the shell sees, never fewer, which keeps allow rules from reaching further.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vusk::permission {

struct SimpleCommands {
  // True when the line is more than one plain command: a separator or a leading reserved word
  // (if, then, do, !, {, time ...) was found.
  bool compound = false;
  // The simple commands, trimmed, reserved words in front removed, closing words (fi, done,
  // esac, }) and empty pieces left out.
  std::vector<std::string> parts;
};

SimpleCommands SplitSimpleCommands(std::string_view command);

}  // namespace vusk::permission
