// The marketing hub's files, one folder per signed-in account below the product home
// (marketing/accounts/<scope id>/), reached through a chain of directory handles that no symbolic
// link can redirect. A store is opened for one call, bound to the account and sign-in generation
// it was opened under, and checks both and its folders' identity before and after every file it
// touches; writes replace a file whole through a flushed temporary file.
//
//   MarketingStore store = VUSK_TRY(openMarketingStore(session));
//   auto [bytes, present] = VUSK_TRY(readMarketingFile(store, "plan.md", kMarketingFileLimit));
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/account/auth_session.h"
#include "internal/base/error.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {

inline constexpr size_t kMarketingFileLimit = size_t{4} << 20;
inline constexpr size_t kMarketingJournalLimit = size_t{6} << 20;
inline constexpr size_t kMarketingRevisionLimit = size_t{256} << 10;
inline constexpr std::string_view kMarketingJournalFile = "mutation-journal.json";

struct MarketingStore {
  std::string basePath, dirPath, scopeID, accountKey, accountScope;
  uint64_t authGeneration = 0;
  bool legacyPending = false;
  const AuthSession* session = nullptr;  // the sign-in it was opened under
  fileutil::UniqueFd baseRoot, accountsRoot, root;
};

// The 64 lower-case hexadecimal digits of SHA-256 over the scope text.
std::string marketingAccountScopeID(std::string_view scope);
// $BRIMLOW_HOME/marketing, else ~/.vusk/marketing; the home part with its links resolved.
std::string marketingBaseDir();
// The account folder as the lawyer reads it: "${BRIMLOW_HOME}/marketing/accounts/<id>" or
// "~/.vusk/marketing/accounts/<id>".
std::string marketingDataLocator(std::string_view scope_id);
// The path with the links of its longest existing prefix resolved.
std::string resolveExistingMarketingPath(std::string_view path);

Result<MarketingStore> openMarketingStore(const AuthSession& session);
// The account, the generation and all three folders are still the ones it was opened with.
Status verifyMarketingStore(const MarketingStore& store);

// (bytes, present); a missing file is not an error.
Result<std::pair<std::string, bool>> readMarketingFile(const MarketingStore& store, std::string_view name, size_t limit);
Status writeMarketingFileAtomic(const MarketingStore& store, std::string_view name, std::string_view bytes);
Result<int64_t> readMarketingRevision(const MarketingStore& store);
Status writeMarketingRevision(const MarketingStore& store, int64_t revision);

}  // namespace vusk::desktop
