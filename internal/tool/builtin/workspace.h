// The built-in tools bound to one workspace. A `Workspace` names the directory relative paths
// resolve against, the write roots that confine every file writer, the shell tool's sandbox
// settings, time-out and environment, the search engine and the proxy settings; `Tools` returns
// the session's built-in tool list (catalogue order, bound instances where the workspace binds a
// tool). The assembly adds that list to the session's registry.
//
//   builtin::Workspace ws{.Dir = "/cases/acme", .BashTimeout = std::chrono::seconds(120)};
//   for (auto& t : ws.Tools({})) registry->Add(t);
//
// Invariant: a Workspace and the tools it returns are immutable values; all writers of one tool
// set share one list of real write roots.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/netclient/proxy_settings.h"
#include "internal/sandbox/sandbox.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

struct SearchSpec {
  std::string RgPath;  // ripgrep executable; empty selects the built-in walker
};

struct Workspace {
  // Base of relative path arguments and the default write root; empty without a workspace.
  std::string Dir;
  // Where writers may create, change, move and delete files; empty means Dir alone.
  std::vector<std::string> WriteRoots;
  // Sandbox settings of the shell tool.
  sandbox::Spec Bash;
  // Foreground time-out of the shell tool; zero or negative means none.
  std::chrono::nanoseconds BashTimeout{0};
  // The environment of shell commands ("NAME=value"), free of stored keys.
  std::vector<std::string> BashEnv;
  // Where the middle of oversized shell output is kept; empty leaves it out with a note.
  std::string SpillDir;
  SearchSpec Search;
  netclient::ProxySpec ProxySpec;
  // The settings file naming the knowledge base's folder (a desktop account's own); empty: the
  // login's (knowledge_base.h).
  std::string KnowledgeBaseSettings;

  // The built-in tools whose names are in `enabled` (all of them when it is empty), in
  // ascending name order. Names are compared exactly; unknown names are ignored.
  std::vector<tool::ToolPtr> Tools(const std::vector<std::string>& enabled) const;
  // The real write roots the writers of this workspace are confined to.
  std::vector<std::string> writeRoots() const;
};

// The path a file tool operates on, cleaned: `p` itself without a working directory or when
// absolute; the working directory for "" and "."; otherwise both joined. Confines nothing.
std::string resolveIn(std::string_view workDir, std::string_view p);

}  // namespace vusk::builtin
