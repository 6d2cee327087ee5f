/*
 * Parses the words after "mcp add" into a plugin entry: the server name, then flags, then
 * optionally a command with its arguments. Parsing stops at the first problem, and the entry may
 * then be partly filled, so err has to be checked before entry is used.
 */
#include "internal/chat/mcp_add.h"

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::chat {

mcpAddParse parseMCPAdd(const std::vector<std::string>& args) {
  mcpAddParse r;
  auto fail = [&](std::string text) {
    r.err = Error::New(std::move(text));
    return r;
  };
  if (args.empty()) return fail("mcp add: missing server name");
  const std::string name(TrimSpace(args[0]));
  if (name.empty() || name[0] == '-') {
    return fail("mcp add: first argument must be the server name, got " + Quote(args[0]));
  }
  config::PluginEntry& e = r.entry;
  e.Name = name;
  bool haveCommand = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    // The first word without a dash ends flag parsing, and the rest goes to the command untouched:
    // in "fs --env A=1 npx -y pkg" the "-y" belongs to npx.
    if (word.empty() || word[0] != '-') {
      e.Command = word;
      haveCommand = true;
      e.Args.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    std::string flag = word, value;
    // Splits at the first "=" only, so "--env=A=1" gives the value "A=1".
    if (size_t eq = word.find('='); eq != std::string::npos) {
      flag = word.substr(0, eq);
      value = word.substr(eq + 1);
    } else {
      if (i + 1 >= args.size()) return fail("mcp add: " + flag + " needs a value");
      value = args[++i];
    }
    if (flag == "--http" || flag == "--streamable-http" || flag == "--sse") {
      e.Type = flag == "--sse" ? "sse" : "http";
      e.URL = value;
    } else if (flag == "--env" || flag == "--header") {
      const size_t eq = value.find('=');
      // The key must not be blank, but "A=" is accepted and sets an empty value.
      if (eq == std::string::npos || TrimSpace(value.substr(0, eq)).empty()) {
        return fail("mcp add: " + flag + " expects KEY=VALUE, got " + Quote(value));
      }
      (flag == "--env" ? e.Env : e.Headers)[value.substr(0, eq)] = value.substr(eq + 1);
    } else {
      return fail("mcp add: unknown flag " + Quote(word));
    }
  }
  if (!e.URL.empty() && haveCommand) return fail("mcp add: specify a command OR a --http/--sse URL, not both");
  // An empty URL, as from "--http=", counts as none.
  if (e.URL.empty() && !haveCommand) return fail("mcp add: need a command (stdio) or a --http/--sse URL");
  return r;
}

}  // namespace vusk::chat
