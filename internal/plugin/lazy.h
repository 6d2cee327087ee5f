// Placeholder tools for a server that starts in the background. With a schema cache that fits
// the server's launch, the placeholders carry the cached names, descriptions and schemas, so the
// model sees the real tools before the server runs; without one a single "<prefix>connect" tool
// stands for the server. Once the server is up its real tools replace the placeholders in the
// session registry (the connect tool is removed), and a call of a placeholder runs the real tool.
//
// All placeholders of one server in one session share one start; it runs at most once. The
// host cancels it at Close and waits for it. The placeholders refer to the host, which must
// outlive them (a closed host is fine: they then report it).
//
//   auto tools = plugin::LazyToolset(spec, plugin::LoadCachedSchema(spec.Name, fp), *host, reg,
//                                    session_ctx, /*kick=*/true);
//   for (auto& t : tools) reg->Add(t);
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/context.h"
#include "internal/plugin/cache.h"
#include "internal/plugin/client.h"
#include "internal/plugin/host.h"
#include "internal/tool/registry.h"
#include "internal/tool/tool.h"

namespace vusk::plugin {

// How long a call of a cached placeholder waits for the server it starts.
inline constexpr auto kOnDemandStartBudget = std::chrono::seconds(5);

// The placeholders of `spec`; with `kick` the background start begins at once.
std::vector<tool::ToolPtr> LazyToolset(const Spec& spec, const std::optional<CachedSchema>& cache,
                                       Host& host, std::shared_ptr<tool::Registry> registry,
                                       const Context& session, bool kick);

}  // namespace vusk::plugin
