// The organisation area as the application object holds it: the service client with its cache
// and the governance outbox, and the bound methods the page calls.
//
//   Organizations orgs({.session = &account.session, .parent = [&] { return ctx; }});
//   RegisterOrganizationMethods(methods, orgs);
//   // a sign-in change: orgs.http.clearOrganizationNativeCache();
#pragma once

#include "desktop/core/bridge.h"
#include "desktop/organisations/organization_governance_journal.h"
#include "desktop/organisations/organization_native_http.h"

namespace vusk::desktop {

struct Organizations {
  explicit Organizations(OrganizationNativeHTTP::Options options)
      : http(std::move(options)), governance({.http = &http}) {}
  OrganizationNativeHTTP http;
  OrganizationGovernance governance;
};

// ListOrganizations, GetOrganizationDashboard, ListOrganizationMembers,
// ListMyOrganizationInvitations, ListOrganizationNotifications, GetOrganizationGovernanceSnapshot,
// QueueOrganizationGovernanceOperation, DiscardOrganizationGovernanceOperation,
// RequeueOrganizationGovernanceOperationAfterRevalidation and
// ProcessNextOrganizationGovernanceOperation.
void RegisterOrganizationMethods(BoundMethods& methods, Organizations& orgs);

}  // namespace vusk::desktop
