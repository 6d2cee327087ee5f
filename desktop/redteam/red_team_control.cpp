#include "desktop/redteam/red_team_control.h"

#include <chrono>
#include <filesystem>

#include "internal/config/paths.h"
#include "internal/redteam/domain.h"

namespace vusk::desktop {

RedTeamControlSettings RedTeamControlSettings::FromBuild() {
  return {.ConfigDir = std::filesystem::path(config::UserConfigPath()).parent_path().string(),
          .VerificationKey = std::string(redteam::ControlVerificationKey()),
          .ExpectedSourceCommit = std::string(redteam::ExpectedSourceCommit())};
}

Result<redteam::ControlLedger> OpenRedTeamControlLedger(const RedTeamControlSettings& settings) {
  if (settings.ConfigDir.empty()) return redteam::ErrControlUnavailable();
  return redteam::OpenControlLedger(
      (std::filesystem::path(settings.ConfigDir) / redteam::kControlLedgerFileName).string());
}

Result<redteam::ControlBinding> ResolveRedTeamControl(const RedTeamControlSettings& settings,
                                                      const redTeamAccessLease& lease,
                                                      const RedTeamResolvedEndpoint& endpoint,
                                                      const RedTeamRouteDisclosure& route, bool redaction_enabled) {
  const Error refused = redteam::ErrControlUnavailable();
  if (settings.ConfigDir.empty() || settings.VerificationKey.empty()) return refused;
  const auto path = (std::filesystem::path(settings.ConfigDir) / redteam::kControlFileName).string();
  const SystemTime now = std::chrono::system_clock::now();
  auto verified = redteam::LoadControl(path, settings.VerificationKey, now);
  if (!verified.ok()) return refused;
  if (settings.ExpectedSourceCommit.empty() || verified->Manifest.SourceCommit != settings.ExpectedSourceCommit) {
    return refused;
  }
  auto ledger = OpenRedTeamControlLedger(settings);
  if (!ledger.ok()) return refused;
  if (!ledger->ObserveManifest(verified->ManifestSHA256, verified->Manifest).ok()) return refused;
  redteam::ControlBinding manifest_only;
  manifest_only.Manifest = verified->Manifest;
  manifest_only.ManifestSHA256 = verified->ManifestSHA256;
  if (!ledger->Check(manifest_only, now).ok()) return refused;
  const std::string participant = redteam::SHA256Text(lease.Access.AccountKey);
  auto binding = redteam::BindControl(verified->Manifest, verified->ManifestSHA256, participant, endpoint.Kind,
                                      endpoint.Model, endpoint.Fingerprint, route.Fingerprint, route.DynamicUnknown,
                                      redaction_enabled);
  if (!binding.ok()) return refused;
  if (binding->Policy.Gateway || endpoint.VUSKGateway) return refused;
  return std::move(*binding);
}

}  // namespace vusk::desktop
