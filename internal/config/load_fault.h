// A configuration file that could not be read, as the load error's text names it. Every load
// error of a configuration file reads "config <path>: line N, column M: <cause>" (or
// "config <path>: <cause>" when no line is known), wherever it was wrapped since: in a bound
// method's answer, in a child's last words on standard error. LoadFaultOf finds it again in such
// a text, so that whoever tells the user says which file and which line, not the parser's words.
//
//   if (auto fault = config::LoadFaultOf(err.Text()); fault && fault->line > 0) …
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vusk::config {

struct LoadFault {
  std::string path;  // as the error names it
  int line = 0;      // where reading stopped; 0 when the error names no line
  bool user_file = false;  // the user's own config.toml (not a workspace's vusk.toml)
};

// The first "config <path>: …" of the text; nullopt when it holds none.
std::optional<LoadFault> LoadFaultOf(std::string_view error_text);

}  // namespace vusk::config
