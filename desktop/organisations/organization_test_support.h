// Test fixture for the organisation area: a real App signed in as user 42 of the fake identity
// service of AccountFixture, whose 127.0.0.1 server also plays the organisation service (it
// answers at the identity origin), and builders of the service's records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/organisations/organization_native_app.h"
#include "desktop/shell/app_test_support.h"
#include "internal/base/json.h"

namespace vusk::desktop {

inline const std::string kOrg = "org-0123456789abcdef0123456789abcdef";
inline const std::string kAsOf = "2026-12-01T08:00:00Z";

inline json::Value OrgUser(int64_t id, std::string name = "张律师") {
  return {{"id", id}, {"publicId", organizationPublicID(id)}, {"name", std::move(name)}};
}

inline json::Value OrgView(std::string role = "org_owner", uint64_t revision = 3, uint64_t membership = 2,
                           std::string id = kOrg) {
  return {{"id", std::move(id)}, {"safeAlias", "金杜所"},       {"status", "active"},
          {"role", std::move(role)}, {"revision", revision}, {"membershipRevision", membership}};
}

inline std::string OrgListBody(json::Value items = json::Value::array({OrgView()})) {
  return json::Write(json::Value{{"items", std::move(items)}, {"asOf", kAsOf}}).value();
}

inline json::Value OrgMember(int64_t id, uint64_t revision, std::string role = "org_manager") {
  return {{"user", OrgUser(id)}, {"role", std::move(role)}, {"status", "active"}, {"revision", revision}};
}

inline std::string OrgMembersBody(json::Value items) {
  return json::Write(json::Value{{"organization", OrgView()}, {"items", std::move(items)}, {"asOf", kAsOf}}).value();
}

inline vusk::testing::HttpResponse OrgJson(std::string body, std::string etag, int status = 200) {
  vusk::testing::HttpResponse r = vusk::testing::HttpResponse::Json(std::move(body), status);
  if (!etag.empty()) r.headers.emplace_back("ETag", std::move(etag));
  return r;
}

class OrganizationAppTest : public AppFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    StartApp();
    ASSERT_TRUE(AppSignIn("good").ok());
  }
  // The error text a call ended with, or "ok".
  std::string Outcome(const Result<json::Value>& r) { return r.ok() ? "ok" : r.error().Text(); }
  // Requests that reached the fake service at `path` (sign-in checks left out).
  std::vector<vusk::testing::CapturedRequest> RequestsTo(const std::string& path) {
    std::vector<vusk::testing::CapturedRequest> out;
    for (auto& r : identity_.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  AccountStorageSnapshot Scope() { return app_->account().session.authenticatedAccountStorageSnapshot().value(); }
  bool SignedIn() { return app_->account().session.authenticatedAccountStorageSnapshot().ok(); }
};

}  // namespace vusk::desktop
