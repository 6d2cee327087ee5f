// The page's follow-ups of a tab, kept in memory only: never written, gone with the program,
// the tab or the sign-in.
#include "desktop/tabs/tab_registry.h"
#include "internal/base/strings.h"

namespace vusk::desktop {

namespace {

// A page holds a few messages for a turn: more is not a page of ours.
constexpr size_t kMaxFollowUps = 64;
constexpr size_t kMaxFollowUpsBytes = 1 << 20;

}  // namespace

Status TabRegistry::KeepFollowUps(std::string_view tab_id, json::Value records) {
  if (!records.is_array()) return Error::New("follow-ups: not a list");
  if (records.size() > kMaxFollowUps) return Error::New("follow-ups: more than " + std::to_string(kMaxFollowUps));
  const std::string written = VUSK_TRY(json::Write(records));
  if (written.size() > kMaxFollowUpsBytes) return Error::New("follow-ups: larger than 1 MiB");
  const AccountStorageSnapshot signed_in = VUSK_TRY(account_.session.authenticatedAccountStorageSnapshot());
  std::unique_lock lock(mu);
  TabPtr tab = TrimSpace(tab_id).empty() ? nullptr : tabByIDLocked(tab_id, signed_in.key);
  if (!tab) return Error::New("follow-ups: no such tab");
  tab->pageFollowUps = std::move(records);
  tab->pageFollowUpsSignIn = signed_in.generation;
  return Ok();
}

json::Value TabRegistry::FollowUps(std::string_view tab_id) const {
  auto signed_in = account_.session.authenticatedAccountStorageSnapshot();
  if (!signed_in.ok() || TrimSpace(tab_id).empty()) return json::Value::array();
  std::shared_lock lock(mu);
  TabPtr tab = tabByIDLocked(tab_id, signed_in->key);
  if (!tab || tab->pageFollowUpsSignIn != signed_in->generation || !tab->pageFollowUps.is_array()) {
    return json::Value::array();
  }
  return tab->pageFollowUps;
}

}  // namespace vusk::desktop
