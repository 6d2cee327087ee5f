// What the controller needs from services that the assembly wires in: the memory set, the
// reference resolver and the management commands. Each is a small interface or function type, so the controller works (and is tested)
// with whatever the assembly has; an absent port turns its feature off.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tool/tool.h"

namespace vusk::control {

// A saved memory (the memory store's record).
struct Memory {
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Type;
  std::string Body;
};

// The loaded memory of a working folder: its instruction documents and its memory store.
class MemorySet {
 public:
  virtual ~MemorySet() = default;
  // The instruction document of a scope ("project", "user", "local"); "" when there is none.
  virtual std::string DocPath(std::string_view scope) const = 0;
  // Adds the note as a bullet under "## Notes" of the document.
  virtual Status AppendDoc(const std::string& path, const std::string& note) = 0;
  virtual Result<std::string> WriteDoc(const std::string& path, const std::string& text) = 0;
  virtual Result<std::string> Save(const Memory& memory) = 0;
  virtual Result<std::string> Archive(const std::string& name) = 0;
  // The same set read again from disk.
  virtual std::shared_ptr<MemorySet> Reload() const = 0;
};

}  // namespace vusk::control

namespace vusk::memory {
struct Set;
}

namespace vusk::control {

// The memory package's set as MemorySet.
std::shared_ptr<MemorySet> MemoryOf(std::shared_ptr<const memory::Set> set);

// (context block, messages about references that failed or were skipped). `scoped` limits the
// resolution to tool-server resources and paths inside the workspace.
using RefResolver = std::function<std::pair<std::string, std::vector<std::string>>(
    const Context& ctx, const std::string& line, bool scoped)>;

// Handles a management command line (/mcp, /model, /skills, …); false when the line is none.
using ManagementHandler = std::function<bool(const std::string& line)>;

}  // namespace vusk::control
