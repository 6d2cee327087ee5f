/*
 * Binds the page's method names to the organisation reads and the governance outbox. A handler
 * that needs input takes it from the first argument and refuses a malformed request before
 * anything is sent or queued. The views then share one path: the read fetches and checks a body, a
 * decoder fills a JSON record, and that record goes back to the page. The governance handlers pass
 * typed values or an operation id to the outbox and return its result.
 */
#include "desktop/organisations/organization_native_app.h"

namespace vusk::desktop {

namespace {

// The page's one request object (the first argument); anything but an object is no request.
Result<const json::Value*> RequestArg(const json::Value& args) {
  // The order of the tests matters: args[0] is looked at only once args is known to be a non-empty
  // array.
  if (!args.is_array() || args.empty() || !args[0].is_object()) return organizationNativeError(kOrgInvalidRequest);
  // The pointer leads into args, so it may be used only while the caller's arguments live.
  return &args[0];
}

// A string field of the request; absent or null reads as empty, anything else is refused.
Result<std::string> StringField(const json::Value& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) return std::string();
  if (!it->is_string()) return organizationNativeError(kOrgInvalidRequest);
  return it->get<std::string>();
}

// Left out and null both read as 0, so a caller cannot tell them from an explicit 0. For example
// {"limit": null} gives 0, while {"limit": -1} or {"limit": "20"} ends in "invalid_request".
Result<uint64_t> UnsignedField(const json::Value& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) return uint64_t{0};
  std::optional<uint64_t> n = organizationUnsigned(*it);
  if (!n) return organizationNativeError(kOrgInvalidRequest);
  return *n;
}

using Decoder = std::function<Status(std::string_view body, json::Value& out)>;

// One view: the read's decoded record, or its error.
Result<json::Value> ReadView(Organizations& orgs, std::string_view operation, const std::string& organization_id,
                             const std::string& cursor, uint64_t limit, const Decoder& decoder) {
  json::Value record;
  // The decoder writes into record while the read runs, also when the body comes from the cache
  // after a 304. The returned body text is dropped, and on an error the macro returns first, so a
  // partly filled record never leaves here.
  VUSK_TRY(orgs.http.nativeOrganizationRead(operation, organization_id, cursor, limit,
                                           [&](std::string_view body) { return decoder(body, record); }));
  return record;
}

// Checks types only: a missing field becomes an empty string, and whether the given kind can do
// without it is not decided here.
Result<QueueOrganizationGovernanceOperationRequest> QueueRequestOf(const json::Value& args) {
  const json::Value& r = *VUSK_TRY(RequestArg(args));
  QueueOrganizationGovernanceOperationRequest q;
  q.kind = VUSK_TRY(StringField(r, "kind"));
  q.organizationId = VUSK_TRY(StringField(r, "organizationId"));
  q.invitationId = VUSK_TRY(StringField(r, "invitationId"));
  q.targetPublicId = VUSK_TRY(StringField(r, "targetPublicId"));
  q.invitee = VUSK_TRY(StringField(r, "invitee"));
  q.role = VUSK_TRY(StringField(r, "role"));
  q.expiresAt = VUSK_TRY(StringField(r, "expiresAt"));
  q.decision = VUSK_TRY(StringField(r, "decision"));
  return q;
}

// An absent operationId comes back as an empty string, not as an error, and is handed on like
// that.
Result<std::string> OperationIDOf(const json::Value& args) {
  return StringField(*VUSK_TRY(RequestArg(args)), "operationId");
}

}  // namespace

// The handlers keep a reference to orgs, so it must outlive every call made through methods.
void RegisterOrganizationMethods(BoundMethods& methods, Organizations& orgs) {
  methods.Register("ListOrganizations", [&orgs](const json::Value&) {
    return ReadView(orgs, "list_organizations", "", "", 0, decodeOrganizationListSnapshot);
  });
  methods.Register("GetOrganizationDashboard", [&orgs](const json::Value& args) -> Result<json::Value> {
    const std::string id = VUSK_TRY(StringField(*VUSK_TRY(RequestArg(args)), "organizationId"));
    // The same id builds the route and is given to the decoder. Capturing it by reference is sound
    // because ReadView runs the decoder before it returns.
    return ReadView(orgs, "get_dashboard", id, "", 0, [&](std::string_view body, json::Value& out) {
      return decodeOrganizationDashboardSnapshot(body, id, out);
    });
  });
  methods.Register("ListOrganizationMembers", [&orgs](const json::Value& args) -> Result<json::Value> {
    const std::string id = VUSK_TRY(StringField(*VUSK_TRY(RequestArg(args)), "organizationId"));
    return ReadView(orgs, "list_members", id, "", 0, [&](std::string_view body, json::Value& out) {
      return decodeOrganizationMembersSnapshot(body, id, out);
    });
  });
  methods.Register("ListMyOrganizationInvitations", [&orgs](const json::Value&) {
    return ReadView(orgs, "list_mine_invitations", "", "", 0, decodeOrganizationInvitationListSnapshot);
  });
  methods.Register("ListOrganizationNotifications", [&orgs](const json::Value& args) -> Result<json::Value> {
    const json::Value& request = *VUSK_TRY(RequestArg(args));
    const std::string cursor = VUSK_TRY(StringField(request, "cursor"));
    const uint64_t limit = VUSK_TRY(UnsignedField(request, "limit"));
    // The decoder gets the very cursor and limit that went into the route, so the page is checked
    // against what was asked. A limit left out is 0 in both places.
    return ReadView(orgs, "list_notifications", "", cursor, limit, [&](std::string_view body, json::Value& out) {
      return decodeOrganizationNotificationPage(body, cursor, limit, out);
    });
  });
  methods.Register("GetOrganizationGovernanceSnapshot",
                   [&orgs](const json::Value&) { return orgs.governance.GetOrganizationGovernanceSnapshot(); });
  methods.Register("QueueOrganizationGovernanceOperation", [&orgs](const json::Value& args) -> Result<json::Value> {
    // A malformed request returns from the handler inside VUSK_TRY, so the outbox is not called at
    // all.
    return orgs.governance.QueueOrganizationGovernanceOperation(VUSK_TRY(QueueRequestOf(args)));
  });
  methods.Register("DiscardOrganizationGovernanceOperation", [&orgs](const json::Value& args) -> Result<json::Value> {
    return orgs.governance.DiscardOrganizationGovernanceOperation(VUSK_TRY(OperationIDOf(args)));
  });
  methods.Register("RequeueOrganizationGovernanceOperationAfterRevalidation",
                   [&orgs](const json::Value& args) -> Result<json::Value> {
                     return orgs.governance.RequeueOrganizationGovernanceOperationAfterRevalidation(
                         VUSK_TRY(OperationIDOf(args)));
                   });
  methods.Register("ProcessNextOrganizationGovernanceOperation", [&orgs](const json::Value&) -> Result<json::Value> {
    return json::Value(VUSK_TRY(orgs.governance.ProcessNextOrganizationGovernanceOperation()));
  });
}

}  // namespace vusk::desktop
