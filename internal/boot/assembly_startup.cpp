/*
 * Turns the outcomes of start-up chores into notices on the caller's sink and returns nothing, so
 * a failed chore surfaces only as a warning. The balance client is the exception: its Result hands
 * the error back. The functions share no state and work from their arguments alone.
 */
#include "internal/boot/assembly_startup.h"

#include "internal/billing/balance.h"
#include "internal/boot/notice.h"
#include "internal/config/load.h"
#include "internal/i18n/language.h"
#include "internal/control/controller.h"
#include "internal/migration/rescue.h"
#include "internal/permission/permission.h"
#include "internal/base/format.h"

namespace vusk::boot {

void ReportConfigMigration(const event::SinkPtr& sink, const config::MigrationOutcome& outcome) {
  // An error takes precedence over a result; with neither set, nothing is emitted.
  if (outcome.error) {
    EmitNotice(sink, event::Level::Warn, "config migration from ~/.vusk failed: " + outcome.error->Text());
  } else if (outcome.result) {
    EmitNotice(sink, event::Level::Info, outcome.result->Notice());
  }
}

namespace {

// The dot in the prefix matters: "plugins.x" matches, while "plugins_x" does not.
bool IsToolServerKey(const std::string& key) {
  return key == ".mcp.json" || key == "plugins" || key.rfind("plugins.", 0) == 0;
}

}  // namespace

void ReportHeldBackProjectSettings(const event::SinkPtr& sink, const config::Config& cfg) {
  // A scratch Config, because the settings notice below reads its keys from one. Dropped keys show
  // up as a size difference: {"plugins.a", "model"} leaves one of two, so both notices can follow.
  config::Config others;
  for (const std::string& key : cfg.HeldBackProjectKeys) {
    if (!IsToolServerKey(key)) others.HeldBackProjectKeys.push_back(key);
  }
  if (others.HeldBackProjectKeys.size() < cfg.HeldBackProjectKeys.size()) {
    EmitNotice(sink, event::Level::Info,
               "this project defines tool servers but it is not trusted — run /hooks trust to enable them");
  }
  if (std::string text = config::untrustedSettingsNotice(others, i18n::M()); !text.empty()) {
    EmitNotice(sink, event::Level::Info, std::move(text));
  }
}

void ReportUnreadableRules(const event::SinkPtr& sink, const config::PermissionsConfig& p) {
  // The pairs hold pointers, so the rule lists are not copied.
  for (const auto& [name, list] : {std::pair{"allow", &p.Allow}, std::pair{"ask", &p.Ask}, std::pair{"deny", &p.Deny}}) {
    for (const std::string& rule : *list) {
      if (permission::CheckRuleText(rule) == permission::RuleFault::kNone) continue;
      EmitNotice(sink, event::Level::Warn,
                 "permission rule " + Quote(rule) + " in [permissions] " + name +
                     " cannot be read (want \"ToolName\" or \"ToolName(glob)\") and holds nothing");
    }
  }
}

void RescueLegacyData(const event::SinkPtr& sink) {
  const migration::Sink notices = [&sink](const migration::Notice& n) {
    EmitNotice(sink, n.Level > 0 ? event::Level::Warn : event::Level::Info, n.Text);
  };
  (void)migration::MigrateLegacyMemorySources(notices);
  (void)migration::MigrateLegacySessionSources(notices);
}

void ReconcilePendingCleanup(const CleanupReconciler& reconciler, const std::string& session_dir,
                             const event::SinkPtr& sink) {
  // Calling an empty std::function would throw, hence the test before choosing.
  Status st = reconciler ? reconciler(session_dir) : control::ReconcileCleanupPending(session_dir);
  if (!st.ok()) EmitNotice(sink, event::Level::Warn, "cleanup-pending reconciliation failed: " + st.error().Text());
}

Result<std::shared_ptr<netclient::HttpClient>> CheckedBalanceClient(const netclient::ProxySpec& spec) {
  (void)VUSK_TRY(netclient::ProxyFunc(spec));
  // Reached only if the selection could be built; that selection is discarded and the client gets
  // the same spec.
  return billing::NewBalanceClient(spec);
}

}  // namespace vusk::boot
