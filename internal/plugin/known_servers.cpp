/*
 * Recognises two outside tool servers from a spec's text and adjusts a copy of that spec; the
 * caller's spec is left as it was. The name tests trim and lower-case their input first, so
 * spacing and case in a config do not matter. Apart from these tests, one process-wide atomic
 * counts the code-graph slots in use, and each slot taken is paired with a function that returns
 * it.
 */
#include "internal/plugin/known_servers.h"

#include <atomic>
#include <memory>

#include "internal/base/strings.h"

namespace vusk::plugin {
namespace {

std::atomic<int32_t> live_code_graph_instances{0};

constexpr std::string_view kCodeGraphTools[] = {"callees", "callers", "context", "explore", "files",
                                                "impact",  "node",    "search",  "status",  "trace"};

bool IsStdioSpecType(std::string_view type) {
  // An empty type counts as stdio, so a spec that names no transport gets the folder and
  // environment defaults too.
  const std::string t = ToLowerASCII(TrimSpace(type));
  return t.empty() || t == "stdio";
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A registry identifier such as "io.example/codebase-memory-mcp" is matched by its last part:
// a leading reverse-domain namespace (a first path part holding a dot) is dropped.
bool IsCodebaseMemoryID(std::string_view text) {
  std::string s = ToLowerASCII(TrimSpace(text));
  if (EndsWith(s, ".exe")) s.resize(s.size() - 4);
  if (size_t slash = s.find('/');
      slash != std::string::npos && s.substr(0, slash).find('.') != std::string::npos) {
    s = s.substr(slash + 1);
  }
  return s.rfind("codebase-memory-mcp@", 0) == 0 || s == "codebase-memory-mcp" ||
         s == "codebase-memory";
}

bool IsCodebaseMemoryCommand(std::string_view command) {
  std::string c(TrimSpace(command));
  if (c.empty()) return false;
  for (char& ch : c) {
    if (ch == '\\') ch = '/';
  }
  const size_t slash = c.rfind('/');
  // Only the last path part is tested: "C:\bin\Codebase-Memory-MCP.exe" becomes
  // "codebase-memory-mcp".
  return IsCodebaseMemoryID(slash == std::string::npos ? c : c.substr(slash + 1));
}

}  // namespace

bool IsCodeGraphSpecName(std::string_view name) {
  return ToLowerASCII(TrimSpace(name)) == "codegraph";
}

bool IsCodebaseMemorySpec(const Spec& spec) {
  if (IsCodebaseMemoryID(spec.Name) || IsCodebaseMemoryCommand(spec.Command)) return true;
  for (const auto& a : spec.Args) {
    if (IsCodebaseMemoryID(a)) return true;
  }
  return false;
}

Spec ApplyKnownOverrides(const Spec& spec, std::string_view workspace_root) {
  Spec s = spec;
  const std::string root(TrimSpace(workspace_root));
  if (IsCodeGraphSpecName(s.Name)) {
    for (std::string_view t : kCodeGraphTools) {
      s.ReadOnlyToolNames.insert(std::string(t));
      s.ReadOnlyToolNames.insert("codegraph_" + std::string(t));
    }
    if (IsStdioSpecType(s.Type)) {
      if (s.Dir.empty()) s.Dir = root;
      // emplace leaves a value already set in the spec alone.
      s.Env.emplace("CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS", "5000");
    }
    s.LowPriority = true;
  }
  if (IsCodebaseMemorySpec(s)) {
    if (IsStdioSpecType(s.Type) && s.Dir.empty()) s.Dir = root;
    s.LowPriority = true;
  }
  return s;
}

Result<std::function<void()>> AcquireCodeGraphSlot() {
  // Adding before testing keeps two callers from both taking the last slot. With a cap of 4, a
  // fifth caller gets n = 5, takes its count back and reports n - 1 = 4 running.
  const int32_t n = live_code_graph_instances.fetch_add(1) + 1;
  if (n > kMaxCodeGraphInstances) {
    live_code_graph_instances.fetch_sub(1);
    return Error::New("codegraph: " + std::to_string(n - 1) + " instances already running (cap " +
                      std::to_string(kMaxCodeGraphInstances) +
                      "); not starting another to avoid file-descriptor exhaustion — close some "
                      "tabs/sessions or set codegraph off for this one");
  }
  // Copies of the returned function share this flag, so the slot goes back once whichever copies
  // are called.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return std::function<void()>([released] {
    if (!released->exchange(true)) live_code_graph_instances.fetch_sub(1);
  });
}

}  // namespace vusk::plugin
