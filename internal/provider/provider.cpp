/*
 * Keeps the process-wide table of client factories and the process-wide request filter. New looks
 * up a factory by kind, builds the client and wraps it, so that each Stream call first runs the
 * filter in force at that moment. The table is guarded by a mutex and the filter is swapped
 * atomically, so both may be used from several threads.
 */
#include "internal/provider/provider.h"

#include <atomic>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal/base/format.h"

namespace vusk::provider {
namespace {

struct Registry {
  std::mutex mu;  // guards kinds
  // The map's order is what makes Kinds ascending.
  std::map<std::string, Factory> kinds;
};

Registry& TheRegistry() {
  // Built on first use, so Register works even from another file's static initializer.
  static Registry registry;
  return registry;
}

}  // namespace

std::string ExtraText(const Config& config, const std::string& key) {
  // An any_cast matches the exact type only, and a string literal put into Extra is stored as
  // const char*, hence the second lookup. A null pointer there reads as "".
  if (const auto* s = ExtraValue<std::string>(config, key)) return *s;
  if (const auto* c = ExtraValue<const char*>(config, key); c != nullptr && *c != nullptr) return *c;
  return "";
}

bool ExtraFlag(const Config& config, const std::string& key) {
  const bool* b = ExtraValue<bool>(config, key);
  return b != nullptr && *b;
}

void Register(const std::string& kind, Factory factory) {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  if (r.kinds.count(kind) != 0) {
    std::fprintf(stderr, "provider: duplicate kind %s\n", kind.c_str());
    std::abort();
  }
  r.kinds.emplace(kind, std::move(factory));
}

std::vector<std::string> Kinds() {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  for (const auto& [kind, factory] : r.kinds) out.push_back(kind);
  return out;
}

namespace {

// Loading yields a reference of its own, so a filter replaced during a request lives until that
// request has finished with it.
std::atomic<std::shared_ptr<const RequestFilter>>& Filter() {
  static std::atomic<std::shared_ptr<const RequestFilter>> filter;
  return filter;
}

// Every client goes through here, so no request of the process escapes the filter.
class FilteredProvider final : public Provider {
 public:
  explicit FilteredProvider(std::shared_ptr<Provider> inner) : inner_(std::move(inner)) {}
  std::string Name() const override { return inner_->Name(); }
  Result<ChunkStream> Stream(const Context& ctx, const Request& request) override {
    auto filter = Filter().load();
    // A null pointer and an empty function both mean no filter, and the request is then passed on
    // without a copy.
    if (!filter || !*filter) return inner_->Stream(ctx, request);
    // The filter works on a copy, so the caller's request keeps its original content.
    Request rewritten = request;
    VUSK_TRY((*filter)(rewritten));
    return inner_->Stream(ctx, rewritten);
  }

 private:
  std::shared_ptr<Provider> inner_;
};

}  // namespace

void SetRequestFilter(std::shared_ptr<const RequestFilter> filter) { Filter().store(std::move(filter)); }

Result<std::shared_ptr<Provider>> New(const std::string& kind, const Config& config) {
  Factory factory;
  {
    // The factory is copied out and the lock dropped before anything else happens: Kinds() below
    // takes the same mutex, which is not recursive, and a factory may then use the registry
    // itself.
    auto& r = TheRegistry();
    std::lock_guard lock(r.mu);
    auto it = r.kinds.find(kind);
    if (it != r.kinds.end()) factory = it->second;
  }
  if (!factory) {
    auto kinds = Kinds();
    std::string list;
    for (const auto& k : kinds) list += (list.empty() ? "" : " ") + k;
    return Error::New(fmt::format("provider: unknown kind {} (registered: [{}])", Quote(kind), list));
  }
  auto provider = VUSK_TRY(factory(config));
  if (!provider) return Error::New(fmt::format("provider: factory {} returned nil provider", Quote(kind)));
  return std::shared_ptr<Provider>(std::make_shared<FilteredProvider>(std::move(provider)));
}

std::optional<std::pair<std::string, std::string>> ParseImageDataURL(std::string_view url) {
  constexpr std::string_view kPrefix = "data:";
  constexpr std::string_view kSuffix = ";base64";
  if (url.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  url.remove_prefix(kPrefix.size());
  auto comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view meta = url.substr(0, comma);
  // For "data:image/png;base64,AAAA" meta is "image/png;base64", and dropping the 7 bytes of the
  // suffix leaves "image/png". The <= also refuses an empty type, as in "data:;base64,AAAA". The
  // payload is not checked for being base64.
  if (meta.size() <= kSuffix.size() || meta.substr(meta.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  return std::make_pair(std::string(meta.substr(0, meta.size() - kSuffix.size())),
                        std::string(url.substr(comma + 1)));
}

}  // namespace vusk::provider
