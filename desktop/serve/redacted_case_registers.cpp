/*
 * Keeps one entry per redacted case, with its key, name, folders and guard, and hands out
 * read-only snapshots of them. refresh reads the project registry, asks for each case's switch and
 * key, and reuses the entry where the key has not moved; the free functions then cut a snapshot
 * down to what one conversation must obey or be kept from. refresh installs nothing in this
 * process: that takes a call of installRedactedCases with the snapshot.
 */
#include "desktop/serve/redacted_case_registers.h"

#include <algorithm>

#include "desktop/account/projects_registry.h"
#include "desktop/cases/case_redaction_settings.h"
#include "desktop/cases/case_root.h"
#include "desktop/materials/case_redaction_outbound.h"
#include "desktop/materials/case_redaction_register.h"
#include "internal/caseregister/case_list.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/config/paths.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {
namespace {

// Whether the case's switch is on; nullopt when it cannot be said.
std::optional<bool> RedactionOn(const std::string& root) {
  auto pinned = pinCaseMaterialRoot(root);
  if (!pinned.ok()) return std::nullopt;
  auto read = readCaseRedactionSettingsPinnedWithPresence(*pinned);
  if (!read.ok()) return std::nullopt;
  return read->settings.enabled;
}

// The case folder and the folder of its conversations, checkpoints and attachments.
std::vector<std::string> CaseFolders(const std::string& root) {
  std::vector<std::string> out{fileutil::CleanPath(root)};
  if (const std::string sessions = config::ProjectSessionDir(root); !sessions.empty()) {
    out.push_back(fileutil::Dir(sessions));
  }
  return out;
}

// A blank title falls back to the folder's own name: "/cases/lease-17" gives "lease-17".
std::string CaseName(const desktopProject& p) {
  const std::string title(TrimSpace(p.title));
  return title.empty() ? fileutil::Base(p.root) : title;
}

}  // namespace

std::shared_ptr<const RedactedCasesSnapshot> RedactedCaseRegisters::refresh() {
  // Held through all the file reads, so refreshes run one after another and a higher seq also
  // means a later reading.
  std::lock_guard lock(mu_);
  auto registry = loadProjectsFileStrict();
  if (!registry.ok()) {
    // A registry that cannot be read names no case: the cases known so far stay guarded.
    log::Warn("desktop", "redacted cases: registry", {{"err", registry.error().Text()}});
  }
  std::map<std::string, Entry> next;
  if (registry.ok()) {
    // The conversations no desktop starts (the terminal program's) learn the cases from this.
    std::vector<caseregister::ListedCase> listed;
    // This list takes every project, before the switch is looked at, so cases without redaction
    // are in it too. A failed save is logged and the refresh goes on.
    for (const desktopProject& p : registry->projects) listed.push_back({fileutil::CleanPath(p.root), CaseName(p)});
    if (Status st = caseregister::SaveCaseList(listed); !st.ok()) {
      log::Warn("desktop", "redacted cases: case list", {{"err", st.error().Text()}});
    }
    for (const desktopProject& p : registry->projects) {
      const std::string root = fileutil::CleanPath(p.root);
      // Relative roots are passed over, and of two registrations of one folder the first counts.
      if (root.empty() || root[0] != '/' || next.count(root)) continue;
      auto known = entries_.find(root);
      const std::optional<bool> on = RedactionOn(root);
      // Only a definite "off" leaves the case out. nullopt, a switch that could not be read, goes
      // on as if it were on.
      if (on && !*on) continue;
      auto key = on ? caseOutboundTermsKey(root) : Result<std::string>(Error::New("unreadable"));
      if (key.ok() && known != entries_.end() && known->second.key == *key) {
        next[root] = known->second;
        continue;
      }
      // Something of the case changed: its stored register holds it too, from here on.
      if (on) {
        if (Status st = keepCaseRegisterCurrent(root); !st.ok()) {
          log::Warn("desktop", "redacted cases: keep register", {{"err", st.error().Text()}});
        } else {
          // Read again because bringing the register up to date may move the key; with the earlier
          // one stored, the next refresh could see a change that is none.
          key = caseOutboundTermsKey(root);
        }
      }
      Entry e{.key = key.ok() ? *key : "unreadable", .redacted = {.name = CaseName(p), .roots = CaseFolders(root)}};
      auto terms = key.ok() ? readCaseOutboundTerms(root) : Result<caseOutboundTerms>(key.error());
      if (terms.ok()) {
        e.redacted.guard = std::make_shared<const outbound::Guard>(terms->terms);
      } else if (known != entries_.end()) {
        // Example: the entry has key K1, the case now has K2, but its terms cannot be read. The
        // old guard stays in force under K1, so the next refresh finds K2 different from K1 and
        // tries again.
        e.redacted.guard = known->second.redacted.guard;
        e.key = known->second.key;  // tried again at the next refresh
        log::Warn("desktop", "redacted cases: register", {{"err", terms.error().Text()}});
      } else {
        e.redacted.guard = std::make_shared<const outbound::Guard>();
      }
      next[root] = std::move(e);
    }
  } else {
    next = entries_;
  }
  entries_ = std::move(next);
  auto out = std::make_shared<RedactedCasesSnapshot>();
  std::string keys;
  // The map runs in order of root, so the combined key does not depend on the order of the
  // registry. The line ends keep roots and keys apart in the hashed text.
  for (const auto& [root, e] : entries_) {
    keys += root + "\n" + e.key + "\n";
    out->cases.push_back({root, e.key, e.redacted});
  }
  out->key = caseRedactionSHA256(keys);
  out->seq = ++seq_;
  return out;
}

json::Value redactedCasesFor(const RedactedCasesSnapshot& snapshot, std::string_view own_root) {
  std::vector<outbound::RedactedCase> cases;
  for (const RedactedCasesSnapshot::Case& c : snapshot.cases) {
    // A blank own_root is tested first, so that it matches no case and the conversation gets them
    // all.
    if (!TrimSpace(own_root).empty() && sameCaseProfileRoot(c.root, own_root)) continue;
    cases.push_back(c.redacted);
  }
  return outbound::RedactedCasesJSON(cases);
}

std::vector<std::string> redactedFoldersFor(const RedactedCasesSnapshot& snapshot, std::string_view own_root) {
  const std::string own = fileutil::CleanPath(TrimSpace(own_root));
  std::vector<std::string> out;
  // The case folders only: the folders of their conversations lie in the support folder, which
  // sandboxed commands never see.
  for (const RedactedCasesSnapshot::Case& c : snapshot.cases) {
    if (!TrimSpace(own_root).empty() && sameCaseProfileRoot(c.root, own_root)) continue;
    // A conversation in "/cases/a/sub" must still reach its own folder, so "/cases/a" is not
    // listed for it. The added slash keeps "/cases/ab" from passing as a folder inside "/cases/a".
    const bool holds_own = !TrimSpace(own_root).empty() && (own == c.root || own.starts_with(c.root + "/"));
    if (!holds_own) out.push_back(c.root);
  }
  // A case folder inside another is covered with it (a cover inside a cover cannot be made).
  std::vector<std::string> outer;
  for (const std::string& dir : out) {
    // From "/cases/a" and "/cases/a/b" only "/cases/a" remains; the find drops a folder listed
    // twice.
    const bool inside = std::any_of(out.begin(), out.end(), [&](const std::string& o) { return dir.starts_with(o + "/"); });
    if (!inside && std::find(outer.begin(), outer.end(), dir) == outer.end()) outer.push_back(dir);
  }
  return outer;
}

std::vector<RedactedCasesSnapshot::Case> casesHolding(const RedactedCasesSnapshot& snapshot, std::string_view root) {
  std::vector<RedactedCasesSnapshot::Case> out;
  const std::string own = fileutil::CleanPath(TrimSpace(root));
  if (own.empty()) return out;
  for (const RedactedCasesSnapshot::Case& c : snapshot.cases) {
    // Strictly inside: the case registered at the root itself is not returned, only those around
    // it, and there may be several when cases are nested.
    if (own.starts_with(c.root + "/") && !sameCaseProfileRoot(c.root, own)) out.push_back(c);
  }
  return out;
}

void installRedactedCases(const RedactedCasesSnapshot& snapshot) {
  std::vector<outbound::RedactedCase> cases;
  for (const RedactedCasesSnapshot::Case& c : snapshot.cases) cases.push_back(c.redacted);
  // With no redacted case a null pointer is installed, not an empty set.
  outbound::InstallRedactedCases(cases.empty() ? nullptr : std::make_shared<const outbound::RedactedCases>(std::move(cases)));
}

}  // namespace vusk::desktop
