// Legal research over one case: the case's own materials and the national law database at the
// same time, with a status per source and the hash of the material snapshot the research saw.
// With programmatic redaction on, the question never leaves the machine (the law database is
// "blocked"). Also the citation check of a manuscript against the case's materials
// (legal_research_citations.h). One research and one check per case at a time (a newer one
// cancels the older), two of each in the whole process.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/account/auth_session.h"
#include "desktop/account/project_access.h"
#include "desktop/account/submission_guard.h"
#include "desktop/cases/cases.h"
#include "desktop/core/bridge.h"
#include "desktop/research/legal_research_articles.h"
#include "desktop/research/legal_research_official.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

class TabRegistry;
inline constexpr std::string_view kLegalResearchPurpose = "legal-research";

inline constexpr size_t kMaxLegalResearchQuestion = 500;
inline constexpr size_t kLegalResearchCaseHits = 8;

struct LegalResearchSourceStatus {
  std::string id, name, status;
  int64_t count = 0;
  std::string message;
};

struct LegalResearchResponse {
  std::string query;
  json::Value caseResults = json::Value::array();
  std::vector<OfficialLawResult> officialResults;
  std::vector<LegalArticleCheck> articleChecks;  // each article the question cites
  std::vector<LegalResearchSourceStatus> sources;
  std::string researchedAt;
  bool redactionEnabled = false;
  std::string materialSnapshotSha256;
};
json::Value legalResearchResponseJSON(const LegalResearchResponse& r);

// What the case branch found: hits in the form the case material search returns them.
struct LegalResearchCaseHits {
  json::Value results = json::Value::array();
  int64_t skipped = 0;
  std::string firstSkippedName, firstSkippedReason;
  std::string firstSkippedMessage;  // the listing's words for it, when it has them
};
// The case material search with the research's limit: over the redacted texts when given, else
// over the case's completed materials.
Result<LegalResearchCaseHits> searchLegalResearchCaseMaterials(const Context& ctx, const std::string& case_path,
                                                               const std::vector<std::string>* redacted_texts,
                                                               const std::string& question, size_t limit);
// The text for a skipped material's reason code.
std::string legalResearchSkipReasonText(std::string_view code);

// A counting semaphore whose wait ends with its context.
class ContextSlots {
 public:
  explicit ContextSlots(size_t n) : free_(n) {}
  bool Acquire(const Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
};

// The running jobs of one kind, one per case key.
class LegalJobRegistry {
 public:
  struct Job {
    std::function<void()> cancel;
    ownedProjectAccess access;
  };
  // Cancels the case's running job, if any, and registers this one.
  void Register(const std::string& key, std::shared_ptr<Job> job);
  void Remove(const std::string& key, const std::shared_ptr<Job>& job);
  std::shared_ptr<Job> Find(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
};

struct LegalResearchDeps {
  const AuthSession& session;
  CaseAppHooks hooks;
  std::shared_ptr<const OfficialLawClient> client;
  // Ends every running research and check (the App's shutdown).
  Context parent = Context::Background();
};

class LegalResearch {
 public:
  explicit LegalResearch(LegalResearchDeps deps) : deps_(std::move(deps)) {}

  Result<LegalResearchResponse> SearchLegalResearch(const std::string& root, const std::string& question);
  Result<bool> CancelLegalResearch(const std::string& root);
  Result<json::Value> VerifyLegalCitations(const std::string& root, const std::string& manuscript);
  Result<bool> CancelLegalCitationVerification(const std::string& root);
  // Binds the prompt to the material snapshot for the tab's next submission.
  Status ArmLegalResearchSubmission(TabRegistry& tabs, SubmissionGuardStore& guards, const std::string& tab_id,
                                    const std::string& root, bool redaction_flag, const std::string& snapshot,
                                    const std::string& prompt);

  // Both sources for a case path already checked; the research's context bounds it.
  Result<LegalResearchResponse> searchLegalResearchContextWithSettings(const Context& ctx, const std::string& case_path,
                                                                      const std::string& question, bool redaction);

 private:
  Result<bool> cancelIn(LegalJobRegistry& jobs, const std::string& root);

  LegalResearchDeps deps_;
  LegalJobRegistry researchJobs_, citationJobs_;
  ContextSlots researchSlots_{2}, citationSlots_{2};
};

// A query for the law database is refused before it leaves the machine when it holds a word of
// any redacted case (its parties, also bare, also as a case's own name) and, in a redacted case,
// an identity or phone number, an account or a case number in any written form: the one
// outbound guard built from the case's register, which the engine's outside tools obey as well.
// A neutral query goes to the official source, redacted case or not.
inline constexpr std::string_view kIdentifyingLawQuery =
    "检索词含有当事人、案号或证件号、电话、账号等识别信息，请删除后再检索";
inline constexpr std::string_view kRedactedCopiesMissing =
    "本案还有材料没有当前的脱敏副本，未检索案件材料；请先在“程序化脱敏”中为全部材料生成副本";
inline constexpr std::string_view kRedactedCopiesUnsearchable = "本案的脱敏副本暂时无法检索，未检索案件材料";
inline constexpr std::string_view kRegisterUnreadable = "法律检索已阻止：无法核对本案的脱敏识别项，请稍后重试";
Status checkOfficialLawQuery(const std::string& root, std::string_view query, bool redacted);

// The snapshot a research without redaction answers with and arming compares: the case's
// parsed-material digest, the one every feature shares.
Result<std::string> legalResearchMaterialSnapshotSHA256(const std::string& case_path);

// The submission check of a tab armed for legal research.
Status checkLegalResearchSubmission(const documentWritingSubmissionGuard& guard, const std::string& text);

void RegisterLegalResearchMethods(BoundMethods& m, std::shared_ptr<LegalResearch> research, TabRegistry& tabs,
                                  SubmissionGuardStore& guards);

}  // namespace vusk::desktop
