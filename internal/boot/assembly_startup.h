// The start-up chores of Build that report through the controller's sink and never stop the
// build: migrating what older versions left (configuration, memory notes, sessions) and
// reconciling session deletions left pending; and the network clients checked before any model
// client is made.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/config/migrate.h"
#include "internal/event/event.h"
#include "internal/netclient/http_client.h"
#include "internal/netclient/proxy.h"

namespace vusk::boot {

// Reconciles the session deletions left pending in a session folder.
using CleanupReconciler = std::function<Status(const std::string& session_dir)>;

// A failed configuration migration as a warning, what it migrated as information.
void ReportConfigMigration(const event::SinkPtr& sink, const config::MigrationOutcome& outcome);

// What an untrusted project's files asked for and the loader held back: its tool servers get
// their own notice, every other setting is named in one more.
void ReportHeldBackProjectSettings(const event::SinkPtr& sink, const config::Config& cfg);

// A warning for each rule of the settings that the engine cannot read: it is dropped, so the
// user learns that it holds nothing.
void ReportUnreadableRules(const event::SinkPtr& sink, const config::PermissionsConfig& p);

// Copies legacy memory notes, then imports legacy session folders, each notice to `sink`.
void RescueLegacyData(const event::SinkPtr& sink);

// Runs `reconciler` (the controller package's own when empty) over `session_dir`; a failure is a
// warning and the build goes on.
void ReconcilePendingCleanup(const CleanupReconciler& reconciler, const std::string& session_dir,
                             const event::SinkPtr& sink);

// Checks the proxy settings by building their selection, then makes the client for balance
// queries under them; either error unchanged.
Result<std::shared_ptr<netclient::HttpClient>> CheckedBalanceClient(const netclient::ProxySpec& spec);

}  // namespace vusk::boot
