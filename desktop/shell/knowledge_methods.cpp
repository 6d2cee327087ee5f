// The knowledge-base panel's bound methods: the folder's tree and files, Obsidian, the file
// manager, and the search, rebuild and status of the folder's index, each with its time limit.
#include "desktop/shell/app.h"
#include "desktop/shell/knowledge_files.h"
#include "desktop/shell/knowledge_obsidian.h"
#include "desktop/shell/knowledgebase.h"
#include "desktop/shell/workspace_files.h"
#include "desktop/shell/workspace_launch.h"
#include "internal/base/strings.h"
#include "internal/knowledgeindex/search.h"

namespace vusk::desktop {
namespace {

// Each limit covers a single call into the index. Resolving the account and its folder comes
// before the clock starts, so it does not use up any of the time.
constexpr std::chrono::seconds kSearchLimit{30}, kRebuildLimit{60}, kStatusLimit{5};

// Fails when the arguments are not an array, are too short or hold another type at i: for ["a.md"]
// and i = 1, the size 1 <= 1 gives the error. An empty or blank string passes, so refusing those
// is left to the called function.
Result<std::string> Text(const json::Value& args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_string()) return Error::New("知识库请求缺少文本参数");
  return args[i].get<std::string>();
}

// Shared by rebuild and status, so the page gets the same four members from either.
json::Value StatusJSON(const knowledgeindex::IndexStatus& status) {
  return json::Value{{"revision", status.Revision},
                     {"documentCount", status.DocumentCount},
                     {"chunkCount", status.ChunkCount},
                     {"indexedAt", status.IndexedAt}};
}


}  // namespace

// The handlers hold a reference to `app`, so it must outlive every call made through them. Each
// handler asks for the signed-in account's knowledge base when it runs and keeps no path between
// calls. A failing VUSK_TRY ends the handler with that error, so later steps in the chain do not
// run.
void registerKnowledgeBaseFolderMethods(App& app) {
  BoundMethods& m = app.methods();
  m.Register("GetKnowledgeBaseTree", [&app](const json::Value&) -> Result<json::Value> {
    return knowledgeBaseTreeJSON(VUSK_TRY(knowledgeBaseTree(VUSK_TRY(signedInKnowledgeBase(app)))));
  });
  m.Register("GetKnowledgeBaseContent", [&app](const json::Value& args) -> Result<json::Value> {
    return readKnowledgeBaseFile(VUSK_TRY(signedInKnowledgeBase(app)), VUSK_TRY(Text(args, 0)));
  });
  m.Register("SaveToKnowledgeBase", [&app](const json::Value& args) -> Result<json::Value> {
    VUSK_TRY(saveKnowledgeBaseFile(VUSK_TRY(signedInKnowledgeBase(app)), VUSK_TRY(Text(args, 0)), VUSK_TRY(Text(args, 1))));
    // Methods with nothing to report answer null on success; failures have already returned above.
    return json::Value(nullptr);
  });
  m.Register("CreateKnowledgeBaseDirectory", [&app](const json::Value& args) -> Result<json::Value> {
    VUSK_TRY(createKnowledgeBaseDirectory(VUSK_TRY(signedInKnowledgeBase(app)), VUSK_TRY(Text(args, 0))));
    return json::Value(nullptr);
  });
  m.Register("RenameKnowledgeBaseEntry", [&app](const json::Value& args) -> Result<json::Value> {
    VUSK_TRY(renameKnowledgeBaseEntry(VUSK_TRY(signedInKnowledgeBase(app)), VUSK_TRY(Text(args, 0)), VUSK_TRY(Text(args, 1))));
    return json::Value(nullptr);
  });
  m.Register("DeleteFromKnowledgeBase", [&app](const json::Value& args) -> Result<json::Value> {
    VUSK_TRY(deleteKnowledgeBaseEntry(VUSK_TRY(signedInKnowledgeBase(app)), VUSK_TRY(Text(args, 0))));
    return json::Value(nullptr);
  });
  m.Register("RevealKnowledgeBaseInFinder", [&app](const json::Value& args) -> Result<json::Value> {
    // Unlike the methods that use Text, a missing or non-text argument is no error here: it counts
    // as blank and leads to the root.
    const std::string rel = args.is_array() && !args.empty() && args[0].is_string() ? args[0].get<std::string>() : "";
    // Blank has to be caught first, because resolveKnowledgeBasePath refuses a blank path. The
    // root is opened itself, while an entry goes to revealPath by its confined absolute target.
    if (TrimSpace(rel).empty()) {
      VUSK_TRY(launchOpen(VUSK_TRY(ensureKnowledgeBaseRoot(VUSK_TRY(signedInKnowledgeBase(app))))));
    } else {
      VUSK_TRY(revealPath(VUSK_TRY(resolveKnowledgeBasePath(VUSK_TRY(signedInKnowledgeBase(app)), rel)).target));
    }
    return json::Value(nullptr);
  });
  m.Register("OpenKnowledgeBaseInObsidian", [&app](const json::Value&) -> Result<json::Value> {
    VUSK_TRY(openKnowledgeBaseInObsidian(VUSK_TRY(signedInKnowledgeBase(app))));
    return json::Value(nullptr);
  });
  m.Register("OpenInObsidian", [&app](const json::Value& args) -> Result<json::Value> {
    VUSK_TRY(openInObsidian(VUSK_TRY(signedInKnowledgeBase(app)), VUSK_TRY(Text(args, 0))));
    return json::Value(nullptr);
  });
  m.Register("SearchKnowledgeBase", [&app](const json::Value& args) -> Result<json::Value> {
    const std::string query = VUSK_TRY(Text(args, 0));
    // Text has already proved that `args` is an array, so its size and second element can be read
    // directly. A missing, fractional or text limit becomes 0.
    const int64_t limit = args.size() > 1 && args[1].is_number_integer() ? args[1].get<int64_t>() : 0;
    const std::string root = VUSK_TRY(ensureKnowledgeBaseRoot(VUSK_TRY(signedInKnowledgeBase(app))));
    // The context derives from the app's jobs context, with the time limit added to it.
    auto [ctx, cancel] = Context::WithTimeout(app.jobsContext(), kSearchLimit);
    auto found = knowledgeindex::Search(ctx, root, std::string(TrimSpace(query)), {.Limit = limit, .ForceSync = false});
    // Cancel comes before the result is unwrapped, because VUSK_TRY may return from the handler
    // and would then skip it. The rebuild and status handlers keep the same order.
    cancel();
    return knowledgeindex::ResponseJSON(VUSK_TRY(std::move(found)));
  });
  m.Register("RebuildKnowledgeBaseIndex", [&app](const json::Value&) -> Result<json::Value> {
    const std::string root = VUSK_TRY(ensureKnowledgeBaseRoot(VUSK_TRY(signedInKnowledgeBase(app))));
    auto [ctx, cancel] = Context::WithTimeout(app.jobsContext(), kRebuildLimit);
    auto status = knowledgeindex::Rebuild(ctx, root);
    cancel();
    return StatusJSON(VUSK_TRY(std::move(status)));
  });
  m.Register("GetKnowledgeBaseIndexStatus", [&app](const json::Value&) -> Result<json::Value> {
    const std::string root = VUSK_TRY(ensureKnowledgeBaseRoot(VUSK_TRY(signedInKnowledgeBase(app))));
    auto [ctx, cancel] = Context::WithTimeout(app.jobsContext(), kStatusLimit);
    auto status = knowledgeindex::CurrentStatus(ctx, root);
    cancel();
    return StatusJSON(VUSK_TRY(std::move(status)));
  });
}

}  // namespace vusk::desktop
