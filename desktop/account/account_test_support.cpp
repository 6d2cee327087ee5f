/*
 * Runs the account code against fakes: an in-memory keychain, a local identity server and a
 * private home. SetUp points the environment at them and then calls Restart, which builds an
 * Account and the method table that Call and SignIn go through. The keychain state is shared by
 * pointer, so a sign-in stored by one Account is there for the next. Events from the window are
 * collected under events_mu_ and read back by EventNames.
 */
#include "desktop/account/account_test_support.h"

#include <fstream>
#include <sstream>

#include "desktop/account/auth_session.h"
#include "desktop/account/project_access.h"

namespace vusk::desktop {

Result<std::string> MemoryAuthStore::Get() {
  std::lock_guard lock(state_->mu);
  if (state_->fail) return Error::New("keychain refused");
  if (!state_->record) return Error::New("missing", std::string(kSecureItemMissingCode));
  return *state_->record;
}

Status MemoryAuthStore::Set(const std::string& record) {
  std::lock_guard lock(state_->mu);
  if (state_->fail) return Error::New("keychain refused");
  state_->record = record;
  return Ok();
}

Status MemoryAuthStore::Delete() {
  std::lock_guard lock(state_->mu);
  if (state_->fail) return Error::New("keychain refused");
  state_->record.reset();
  // Counts each successful call, also one that found no record; a call refused by fail is not
  // counted.
  ++state_->deletes;
  return Ok();
}

void AccountFixture::SetUp() {
  home_ = std::make_unique<config::testing_support::TestHome>();
  desktop_dir_ = home_->root() + "/desktop";
  desktop_env_ = std::make_unique<vusk::testing::EnvOverride>("VUSK_DESKTOP_CONFIG_DIR", desktop_dir_);
  auth_env_ = std::make_unique<vusk::testing::EnvOverride>("VUSK_AUTH_URL", identity_.Url());
  identity_.On("GET", "/api/auth/me", [](const vusk::testing::CapturedRequest& req) -> vusk::testing::Reply {
    const std::string auth = req.Header("Authorization");
    if (auth == "Bearer good") return vusk::testing::HttpResponse::Json(R"({"id":42,"name":"律师"})");
    // A new login of the same account: another token.
    if (auth == "Bearer good-again") return vusk::testing::HttpResponse::Json(R"({"id":42,"name":"律师"})");
    if (auth == "Bearer other") return vusk::testing::HttpResponse::Json(R"({"id":7})");
    return vusk::testing::HttpResponse::Json(R"({"error":"unauthorized"})", 401);
  });
  // Subscribed once here and not in Restart, so events_ keeps the events of earlier accounts too.
  window_.Subscribe([this](const std::string& name, const json::Value& payload) {
    std::lock_guard lock(events_mu_);
    events_.emplace_back(name, payload);
  });
  Restart();
}

void AccountFixture::TearDown() {
  account_.reset();
  identity_.Stop();
  auth_env_.reset();
  desktop_env_.reset();
  home_.reset();
}

void AccountFixture::Restart(Account::Options options) {
  // The old Account goes before the new one is built: an AuthSession that provides the gateway
  // token withdraws the process-wide source in its destructor, which would otherwise remove the
  // new session's source.
  account_.reset();
  account_ = std::make_unique<Account>(window_, std::move(options));
  account_->session.installSecureStore(std::make_unique<MemoryAuthStore>(keychain_));
  account_->SetWindowContext(Context::Background());
  methods_ = std::make_unique<BoundMethods>();
  RegisterAccountMethods(*methods_, *account_);
}

Result<json::Value> AccountFixture::Call(const std::string& name, json::Value args) {
  return methods_->Call(name, args);
}

Status AccountFixture::SignIn(const std::string& token) {
  auto r = Call("SyncGatewayToken", json::Value::array({token}));
  if (!r.ok()) return r.error();
  return Ok();
}

std::string AccountFixture::KeyOf(int64_t user) const {
  // Matches the session's own key only while Url() is in the form authServiceOrigin gives, with no
  // path or trailing slash.
  return accountStorageKeyForScope(identity_.Url() + "|user:" + std::to_string(user));
}

std::string AccountFixture::MakeFolder(const std::string& rel) const {
  const std::string path = home_->root() + "/" + rel;
  std::filesystem::create_directories(path);
  return path;
}

Status AccountFixture::RegisterOwned(const std::string& root, const std::string& case_id) {
  VUSK_TRY(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
    desktopProject p;
    p.root = root;
    f.projects.push_back(p);
    return Ok();
  }));
  // Without a sign-in this returns an error and leaves the project registered but unowned.
  auto snapshot = VUSK_TRY(account_->session.authenticatedAccountStorageSnapshot());
  return claimFreshProjectOwnership(account_->session, root, case_id, "", snapshot.key, snapshot.generation);
}

std::string AccountFixture::ReadRegistry() const {
  std::ifstream in(RegistryPath(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> AccountFixture::EventNames() {
  // Wait before locking: the subscriber needs events_mu_ to append, so waiting with it held would
  // block the queue.
  account_->runtimeEvents.WaitIdle();
  std::lock_guard lock(events_mu_);
  std::vector<std::string> names;
  for (const auto& [name, _] : events_) names.push_back(name);
  return names;
}

}  // namespace vusk::desktop
