/*
 * Defines the shared constant tables, the redaction rules, the client timeouts, and the objects
 * that limit or exclude concurrent work. A slot pool counts free slots under a mutex: Take waits
 * on a condition variable, TryTake refuses at once, and the destructor of a Slot returns it
 * through Give. Claim sets and the per-case locks keep two pieces of work off the same name or
 * folder. The process-wide instances are created on first use and never destroyed, so a holder
 * that finishes late, even during exit, still finds its pool.
 */
#include "desktop/core/sets.h"

#include "internal/fileutil/path.h"

namespace vusk::desktop {

using namespace std::chrono_literals;

const std::set<std::string, std::less<>> kHiddenEntryNames = {
    ".codex", ".DS_Store", ".git", ".npm", ".pnpm-store", "node_modules", "Thumbs.db"};

const std::set<std::string, std::less<>> kHiddenDirPaths = {
    "bin",  "desktop/build", "desktop/frontend/dist", "desktop/frontend/bindings", "dist", "npm/.stage",
    "site/.astro", "site/dist", "stage", "tmp"};

const std::set<std::string, std::less<>> kOrgRoleSet = {"org_owner", "org_admin", "org_manager", "lawyer"};
const std::set<std::string, std::less<>> kOrgWorkloadStatusSet = {
    "pending", "in_progress", "pending_review", "changes_requested", "ready_handoff", "completed"};
const std::set<std::string, std::less<>> kOrgInvitationStatusSet = {"pending", "accepted", "rejected", "revoked",
                                                                    "expired"};

#ifndef VUSK_DEEPSEEK_API_ORIGIN
// A build can define the macro itself; it then replaces the only key of the table below.
#define VUSK_DEEPSEEK_API_ORIGIN "https://api.deepseek.com"
#endif
const std::map<std::string, bool, std::less<>> kOfficialProviderEndpoints = {{VUSK_DEEPSEEK_API_ORIGIN, false}};

// The last three are two-level paths, and their parent 案件材料 has no entry of its own.
const std::vector<std::string> kStandardCaseFolders = {
    "00_案件总览",     "01_委托与主体材料", "02_程序与往来",       "03_事实与法律研究",   "04_证据材料",
    "05_庭审与会议",   "06_财务与费用",     "07_办案成果",         "08_协作与复核",       "09_送审与定稿",
    "10_归档",         "11_客户交付",       "案件材料/原始材料",   "案件材料/解析结果",   "案件材料/脱敏副本"};

// Cuts the text at each dot and checks the parts one by one. Empty text, a doubled dot or a
// trailing dot yields an empty part and fails. Leading zeros are accepted: 010 counts as 10.
bool ValidCaseRedactionIP(std::string_view value) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = value.find('.', start);
    std::string_view part = value.substr(start, dot == std::string_view::npos ? value.npos : dot - start);
    // The length limit also keeps n at 999 or below, so the sum cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    int n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    if (n > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

namespace {

// Owns the compiled patterns that the rules point to, so it has to outlive the rule table.
struct RulePatterns {
  RE2 id18{R"re(\b\d{6}(?:19|20)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}[\dXx]\b)re"};
  RE2 id15{R"re(\b\d{6}\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}\b)re"};
  RE2 mobile{R"re(\b1[3-9]\d{9}\b)re"};
  RE2 landline{R"re(\b0\d{2,3}-?\d{7,8}\b)re"};
  RE2 email{R"re(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)re"};
  RE2 bank{R"re(\b\d{16,19}\b)re"};
  RE2 plate{R"re([京津沪渝冀豫云辽黑湘皖鲁新苏浙赣鄂桂甘晋蒙陕吉闽贵粤青藏川宁琼使领][A-Z][A-Z0-9]{4,5}[A-Z0-9挂学警港澳])re"};
  RE2 ip{R"re(\b(?:\d{1,3}\.){3}\d{1,3}\b)re"};
  RE2 wechat{R"re(微信号[：:]\s*([A-Za-z][A-Za-z0-9_\-]{5,19}))re"};
  RE2 alipay{R"re(支付宝(?:账号)?[：:]\s*([^\s，。；]+))re"};
  RE2 case_paren{R"re([（(]\d{4}[）)][\p{Han}0-9]{2,16}号)re"};
  RE2 case_year{R"re(\d{4}年[\p{Han}0-9]{2,16}号)re"};
  RE2 address{R"re((?:住址|住所地|户籍地|联系地址|地址)[：:]\s*([^\n，。；]{4,80}))re"};
  RE2 person{R"re((?:原告|被告|第三人|上诉人|被上诉人|申请人|被申请人|委托人|受托人|法定代表人|联系人)[：:]?\s*([\p{Han}·]{2,12}))re"};
  RE2 company{R"re([\p{Han}A-Za-z0-9（）()·]{2,40}(?:股份有限公司|有限责任公司|集团有限公司|律师事务所|会计师事务所|合伙企业|有限公司|集团公司|事务所|研究院|委员会|协会|银行|支行|分行|公司|集团|中心))re"};
};

}  // namespace

const std::vector<RedactionRule>& RedactionRules() {
  static const RulePatterns* p = new RulePatterns();
  static const std::vector<RedactionRule> rules = {
      {"id_number", &p->id18, 0, 0.95, false, true, nullptr, 100},
      {"id_number", &p->id15, 0, 0.9, false, true, nullptr, 100},
      {"phone_number", &p->mobile, 0, 0.95, false, true, nullptr, 90},
      {"phone_number", &p->landline, 0, 0.85, false, true, nullptr, 90},
      {"email", &p->email, 0, 0.95, false, true, nullptr, 90},
      {"bank_account", &p->bank, 0, 0.8, true, true, nullptr, 95},
      {"license_plate", &p->plate, 0, 0.9, false, true, nullptr, 85},
      {"ip_address", &p->ip, 0, 0.85, false, true, ValidCaseRedactionIP, 85},
      {"wechat_id", &p->wechat, 1, 0.85, false, true, nullptr, 92},
      {"alipay_id", &p->alipay, 1, 0.97, true, true, nullptr, 98},
      {"case_number", &p->case_paren, 0, 0.9, true, false, nullptr, 80},
      {"case_number", &p->case_year, 0, 0.85, true, false, nullptr, 80},
      {"address", &p->address, 1, 0.75, true, true, nullptr, 10},
      {"person_name", &p->person, 1, 0.82, true, true, nullptr, 60},
      {"company_name", &p->company, 0, 0.88, true, true, nullptr, 70},
  };
  return rules;
}

netclient::TransportOptions LoopbackClientOptions() {
  return {.DialTimeout = 1500ms, .KeepAlive = 30s, .ResponseHeaderTimeout = 15s, .Timeout = 15s};
}
// Differs from the client above in giving up after 1.5 seconds overall instead of 15.
netclient::TransportOptions LoopbackProbeClientOptions() {
  return {.DialTimeout = 1500ms, .KeepAlive = 30s, .ResponseHeaderTimeout = 1500ms, .Timeout = 1500ms};
}
// Allows 20 minutes for the response headers and sets no overall Timeout, which keeps its default.
netclient::TransportOptions RelayTransportOptions() {
  return {.DialTimeout = 1500ms, .ResponseHeaderTimeout = 1200s};
}

Result<SlotPool::Slot> SlotPool::Take(const Context& ctx) {
  // The context's end wakes the waiters. Registered before the lock is taken: an ended context
  // runs the callback at once, on this thread.
  auto wake = ctx.OnCancel([this] {
    // Taking the lock before notifying closes a gap: a waiter that has just seen ctx.Done() as
    // false but is not yet asleep would otherwise miss the wake-up and stay blocked.
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
  // A free slot wins over an ended context, so the error is returned only when there is nothing to
  // take.
  if (free_ == 0) {
    lock.unlock();
    return ctx.Err().value_or(Error::New("slot pool: context ended"));
  }
  --free_;
  lock.unlock();
  return Slot(this);
}

Result<SlotPool::Slot> SlotPool::TryTake(std::string_view busy_text) {
  std::lock_guard lock(mu_);
  if (free_ == 0) return Error::New(std::string(busy_text));
  --free_;
  return Slot(this);
}

int SlotPool::Free() const {
  std::lock_guard lock(mu_);
  return free_;
}

// Wakes one waiter, since one slot came free. A TryTake may get in first; the waiter then finds
// free_ at 0 and goes back to sleep.
void SlotPool::Give() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

bool ClaimSet::TryClaim(const std::string& name) {
  std::lock_guard lock(mu_);
  return names_.insert(name).second;
}

// Releasing a name that is not held does nothing. The set does not record who claimed it, so only
// the claimant should call this.
void ClaimSet::Release(const std::string& name) {
  std::lock_guard lock(mu_);
  names_.erase(name);
}

// The answer can be out of date as soon as it is returned; to check and claim in one step, use
// TryClaim.
bool ClaimSet::Claimed(const std::string& name) const {
  std::lock_guard lock(mu_);
  return names_.contains(name);
}

ClaimSet& ImportStagingInUse() {
  static ClaimSet* set = new ClaimSet;
  return *set;
}
ClaimSet& GovernanceOperationsInFlight() {
  static ClaimSet* set = new ClaimSet;
  return *set;
}

// Returns the mutex unlocked. The inner lock covers only the lookup, so a long hold on one case
// does not delay others. Entries are never erased and sit behind unique_ptr, so the reference
// stays valid.
std::mutex& RedactionGateLock(const std::string& case_root) {
  static std::mutex* mu = new std::mutex;  // guards `locks`
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard lock(*mu);
  auto& slot = (*locks)[fileutil::CleanPath(case_root)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

SlotPool& CaseSearchSlots() {
  static SlotPool* pool = new SlotPool(2);
  return *pool;
}
SlotPool& LegalResearchSlots() {
  static SlotPool* pool = new SlotPool(2);
  return *pool;
}
SlotPool& CitationVerifySlots() {
  static SlotPool* pool = new SlotPool(2);
  return *pool;
}
SlotPool& TimedReadSlots() {
  static SlotPool* pool = new SlotPool(16);
  return *pool;
}

}  // namespace vusk::desktop
