/*
 * Implements the helpers around the tool contract: copying and reading call contexts, asking a
 * tool for its optional capabilities, and the catalogue of built-in tools. A capability is found
 * by dynamic_cast on the shared tool object, and a tool that is null, read-only or without it
 * gives an empty answer or Ok, so callers need no test of their own. Registration must be finished
 * before other threads read the catalogue, which has no lock.
 */
#include "internal/tool/tool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "internal/base/strings.h"

namespace vusk::tool {
namespace {

// The catalogue. Written only during start-up, before any registry is filled.
std::map<std::string, ToolPtr, std::less<>>& Catalogue() {
  // Allocated on first use and never freed, so the map stays valid while static objects are
  // destroyed at exit.
  static auto* builtins = new std::map<std::string, ToolPtr, std::less<>>();
  return *builtins;
}

}  // namespace

// Fields not copied here keep their defaults: the new turn starts without a ledger, jobs, gate or
// progress callback, and its caller must set those it needs.
CallContext TurnValues(const CallContext& from, Context ctx) {
  CallContext turn;
  turn.ctx = std::move(ctx);
  turn.deliverables = from.deliverables;
  turn.spill_dir = from.spill_dir;
  turn.session_id = from.session_id;
  turn.turn_id = from.turn_id;
  turn.sandbox = from.sandbox;
  return turn;
}

CallContext WithProgress(CallContext ctx, ProgressFunc fn) {
  ctx.progress = std::move(fn);
  return ctx;
}

std::pair<ProgressFunc, bool> ProgressFrom(const CallContext& ctx) {
  if (!ctx.progress) return {nullptr, false};
  return {ctx.progress, true};
}

std::string SessionFromContext(const CallContext& ctx) {
  return std::string(TrimSpace(ctx.session_id));
}

std::vector<std::string> ReportedArtifactPaths(const ToolPtr& tool, std::string_view args) {
  if (!tool || tool->ReadOnly()) return {};
  auto* reporter = dynamic_cast<const ArtifactReporter*>(tool.get());
  if (reporter == nullptr) return {};
  auto paths = reporter->ArtifactPaths(args);
  if (!paths.ok()) return {};
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& p : *paths) {
    // Duplicates are judged after trimming, so " a " and "a" give one entry. The view points into
    // paths, which outlives the loop.
    std::string_view t = TrimSpace(p);
    if (t.empty() || seen.count(t) > 0) continue;
    seen.emplace(t);
    out.emplace_back(t);
  }
  return out;
}

std::optional<diff::Change> PreviewChange(const ToolPtr& tool, std::string_view args) {
  if (!tool || tool->ReadOnly()) return std::nullopt;
  auto* previewer = dynamic_cast<const Previewer*>(tool.get());
  if (previewer == nullptr) return std::nullopt;
  auto change = previewer->Preview(args);
  if (!change.ok() || change->Binary) return std::nullopt;
  return std::move(change).value();
}

Status PrecheckCall(const ToolPtr& tool, const CallContext& ctx, std::string_view args) {
  if (!tool || tool->ReadOnly()) return Ok();
  auto* checker = dynamic_cast<const Prechecker*>(tool.get());
  return checker == nullptr ? Ok() : checker->Precheck(ctx, args);
}

void RegisterBuiltin(ToolPtr tool) {
  std::string name = tool->Name();
  auto& builtins = Catalogue();
  if (builtins.count(name) > 0) {
    std::fprintf(stderr, "tool: duplicate built-in %s\n", name.c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  builtins.emplace(std::move(name), std::move(tool));
}

std::vector<ToolPtr> Builtins() {
  std::vector<ToolPtr> out;
  out.reserve(Catalogue().size());
  for (const auto& [name, tool] : Catalogue()) out.push_back(tool);  // map order: by name bytes
  return out;
}

ToolPtr LookupBuiltin(std::string_view name) {
  auto it = Catalogue().find(name);
  return it == Catalogue().end() ? nullptr : it->second;
}

}  // namespace vusk::tool
