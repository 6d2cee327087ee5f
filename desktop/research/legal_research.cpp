/*
 * Runs legal research for one case by searching the case's materials and the official law source
 * in parallel, then exposes that, its cancellation and the citation check as bound methods. A
 * request passes the ownership, length and identifying-word checks before it is registered as the
 * case's running job and waits for a slot. Both searches run under one context, and their outcomes
 * are merged into one response with a status per source, so a source that fails does not fail the
 * research. Ownership is checked again after the wait and after the search, because the session
 * may change meanwhile.
 */
#include "desktop/research/legal_research.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "desktop/cases/case_analysis.h"
#include "desktop/cases/case_domain.h"
#include "desktop/materials/case_materials_redaction_detect.h"
#include "desktop/materials/case_privacy_snapshot.h"
#include "desktop/materials/case_redaction_outbound.h"
#include "desktop/materials/case_search.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/outbound/redacted_cases.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// Counts from before the wait for a slot, so a research that queues for 15 seconds has 5 left to
// search.
constexpr auto kResearchLimit = std::chrono::seconds(20);

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "法律" is six bytes and gives
// 2. The input is not validated.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}


std::string NowRFC3339() { return FormatRFC3339Fixed(std::chrono::system_clock::now(), 0); }

}  // namespace

// Waits for a free slot or the end of the context. False means no slot was taken, so the caller
// must call Release only after true. The callback takes mu_ before notifying; otherwise a
// cancellation could fall between a waiter's test and its sleep and be lost. It is registered
// before this function locks mu_, and the lock, declared later, is released before the
// registration is dropped.
bool ContextSlots::Acquire(const Context& ctx) {
  Context::Registration wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
  // Cancellation wins over a free slot: a waiter woken by both leaves the count untouched.
  if (ctx.Done()) return false;
  --free_;
  return true;
}

// Wakes all waiters, since a single wake-up could go to one whose context has ended; it would
// return without taking the slot while another slept on.
void ContextSlots::Release() {
  std::lock_guard lock(mu_);
  ++free_;
  cv_.notify_all();
}

// Swaps the new job in under the lock and cancels the replaced one after the lock is released, so
// nothing that the cancellation sets off runs with mu_ held.
void LegalJobRegistry::Register(const std::string& key, std::shared_ptr<Job> job) {
  std::shared_ptr<Job> older;
  {
    std::lock_guard lock(mu_);
    auto& slot = jobs_[key];
    older = std::move(slot);
    slot = std::move(job);
  }
  if (older) older->cancel();
}

// Erases the entry only while it still holds this very job. When B has replaced A under the same
// key, A's late clean-up finds B and leaves it, so B can still be cancelled.
void LegalJobRegistry::Remove(const std::string& key, const std::shared_ptr<Job>& job) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key);
  if (it != jobs_.end() && it->second == job) jobs_.erase(it);
}

// The returned pointer shares ownership, so the job stays usable even if it is removed or replaced
// right after the lock is released. Null when the key has no job.
std::shared_ptr<LegalJobRegistry::Job> LegalJobRegistry::Find(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key);
  return it == jobs_.end() ? nullptr : it->second;
}

json::Value legalResearchResponseJSON(const LegalResearchResponse& r) {
  json::Value official = json::Value::array();
  for (const auto& o : r.officialResults) official.push_back(officialLawResultJSON(o));
  json::Value checks = json::Value::array();
  for (const auto& c : r.articleChecks) checks.push_back(legalArticleCheckJSON(c));
  json::Value sources = json::Value::array();
  for (const auto& s : r.sources) {
    json::Value v = {{"id", s.id}, {"name", s.name}, {"status", s.status}, {"count", s.count}};
    // The key is left out when there is no message, so a reader must treat it as optional.
    if (!s.message.empty()) v["message"] = s.message;
    sources.push_back(std::move(v));
  }
  return json::Value{{"query", r.query},
                     {"caseResults", r.caseResults.is_array() ? r.caseResults : json::Value::array()},
                     {"officialResults", official},
                     {"articleChecks", checks},
                     {"sources", sources},
                     {"researchedAt", r.researchedAt},
                     {"redactionEnabled", r.redactionEnabled},
                     {"materialSnapshotSha256", r.materialSnapshotSha256}};
}

// A null redacted_texts selects the case's own materials; a non-null one, even if empty, selects
// the texts given. Skipped materials are not an error here: their number and the details of the
// first are passed on for the status message.
Result<LegalResearchCaseHits> searchLegalResearchCaseMaterials(const Context& ctx, const std::string& case_path,
                                                               const std::vector<std::string>* redacted_texts,
                                                               const std::string& question, size_t limit) {
  // The cap is applied before the narrowing to int, so a very large limit cannot wrap to a
  // negative number.
  const int most = static_cast<int>(std::min<size_t>(limit, kMaxCaseSearchLimit));
  auto found = redacted_texts != nullptr ? searchAuditedCaseMaterialsContext(ctx, question, most, *redacted_texts)
                                         : searchCaseMaterialsContext(ctx, case_path, question, most);
  if (!found.ok()) return std::move(found).error();
  LegalResearchCaseHits hits;
  for (const CaseSearchResult& r : found->results) hits.results.push_back(caseSearchResultJSON(r));
  hits.skipped = found->skippedCount;
  if (!found->skipped.empty()) {
    hits.firstSkippedName = found->skipped.front().fileName;
    hits.firstSkippedReason = found->skipped.front().reason;
    hits.firstSkippedMessage = found->skipped.front().message;
  }
  return hits;
}

std::string legalResearchSkipReasonText(std::string_view code) {
  if (code == "incomplete_commit") return "提交未完成，请重试导入";
  if (code == "invalid_commit_manifest") return "完成清单无效，需重新导入";
  if (code == "committed_artifact_unavailable") return "清单绑定的材料不可安全读取，需重新导入";
  if (code == "committed_artifact_hash_mismatch") return "清单绑定的材料哈希不匹配，需重新导入";
  if (code == "legacy_requires_reindex_or_reimport") return "旧版材料缺少完成清单，需重新索引或重新导入";
  return "材料不可用，需重新索引或重新导入";
}

// Checks in two stages. The words of the process's redacted cases apply to every query, even from
// a case without redaction, as that query could name a party of another case. The terms of this
// case's own register are read only when it is redacted.
Status checkOfficialLawQuery(const std::string& root, std::string_view query, bool redacted) {
  if (auto cases = outbound::ProcessRedactedCases(); cases && !cases->Words().Check(query).ok()) {
    return Error::New(std::string(kIdentifyingLawQuery));
  }
  if (!redacted) return Ok();
  auto terms = readCaseOutboundTerms(root);
  // An unreadable register refuses the query rather than letting it through unchecked. The detail
  // goes to the log and the caller gets a fixed text.
  if (!terms.ok()) {
    log::Warn("desktop", "law query guard", {{"err", terms.error().Text()}});
    return Error::New(std::string(kRegisterUnreadable));
  }
  if (!outbound::Guard(terms->terms).Check(query).ok()) return Error::New(std::string(kIdentifyingLawQuery));
  return Ok();
}

Result<std::string> legalResearchMaterialSnapshotSHA256(const std::string& case_path) {
  return caseParsedMaterialSnapshotSHA256(case_path);
}

// Expects a question that has already passed checkOfficialLawQuery, since it goes to the official
// source from here without another check. Only a missing material digest or an ended context fails
// the whole call; a failure of either source is reported in its status.
Result<LegalResearchResponse> LegalResearch::searchLegalResearchContextWithSettings(const Context& ctx,
                                                                                   const std::string& case_path,
                                                                                   const std::string& question,
                                                                                   bool redaction) {
  LegalResearchResponse out;
  out.query = question;
  out.redactionEnabled = redaction;
  std::vector<std::string> redacted;
  // A redacted case's materials are searched in their audited copies only; while a material has
  // none that is current, they are not searched, and the official source still is.
  std::optional<std::string> copies_missing;
  if (redaction) {
    auto copies = deps_.hooks.redactedWritingMaterials ? deps_.hooks.redactedWritingMaterials(case_path, kRedactedSearchBudget)
                                                        : Result<caseRedactedWritingMaterials>(Error::New("脱敏副本不可用"));
    // A missing hook, a failed read and an empty digest are treated alike: without a digest the
    // answer could not be tied to the copies it was drawn from.
    if (copies.ok() && !copies->sha256.empty()) {
      redacted = std::move(copies->texts);
      // The digest of the copies' bundle, the one every redacted feature compares.
      out.materialSnapshotSha256 = copies->sha256;
    } else {
      log::Warn("desktop", "legal research: redacted copies", {{"err", copies.ok() ? "empty digest" : copies.error().Text()}});
      copies_missing = std::string(kRedactedCopiesMissing);
      // The response still needs a snapshot to be compared with later, so it falls back to the
      // digest of the parsed materials, although those are not searched.
      auto digest = legalResearchMaterialSnapshotSHA256(case_path);
      if (!digest.ok()) return Error::Wrap("建立法律调研材料快照", digest.error());
      out.materialSnapshotSha256 = *digest;
    }
  } else {
    auto digest = legalResearchMaterialSnapshotSHA256(case_path);
    if (!digest.ok()) return Error::Wrap("建立法律调研材料快照", digest.error());
    out.materialSnapshotSha256 = *digest;
  }

  // The two branches share the research's context: cancelling it stops both.
  std::optional<Result<LegalResearchCaseHits>> local;
  // Each branch writes only its own variables, which are read after both threads are joined, so no
  // lock is needed. checks stays empty unless the official search succeeds.
  std::optional<Result<std::vector<OfficialLawResult>>> official;
  std::optional<Result<std::vector<LegalArticleCheck>>> checks;
  {
    // The enclosing block matters: a jthread joins in its destructor, so both branches have
    // finished by the closing brace and the captured locals outlive them.
    std::jthread case_branch([&] {
      if (copies_missing) {
        local = Error::New(*copies_missing);
        return;
      }
      local = searchLegalResearchCaseMaterials(ctx, case_path, redaction ? &redacted : nullptr, question,
                                               kLegalResearchCaseHits);
      // A failed search of the copies is said in words, never with a derived file's name.
      if (redaction && !local->ok()) {
        log::Warn("desktop", "legal research: redacted search", {{"err", local->error().Text()}});
        local = Error::New(std::string(kRedactedCopiesUnsearchable));
      }
    });
    // The question passed the case's guard: the official source hears it, redacted or not.
    std::jthread official_branch([&] {
      official = searchOfficialLaws(ctx, *deps_.client, question);
      if (official->ok()) checks = checkLegalResearchArticles(ctx, *deps_.client, question, **official);
    });
  }
  // Tested before the branch results are read, so a cancelled or timed-out research returns an
  // error and not a half-filled response.
  if (auto err = legalResearchContextError(ctx)) return *err;

  LegalResearchSourceStatus case_status{"case", "当前案件材料", "completed", 0, ""};
  if (!local->ok()) {
    case_status.status = "failed";
    case_status.message = local->error().Text();
  } else {
    out.caseResults = (*local)->results;
    case_status.count = static_cast<int64_t>(out.caseResults.size());
    // Skipped materials mark the source as failed but keep the hits: 5 hits with 1 skipped
    // material give status "failed", count 5 and all 5 results. The message names the first
    // skipped material with its own words, else the text for its reason code; without a name it
    // gives only the number skipped.
    if ((*local)->skipped > 0) {
      case_status.status = "failed";
      case_status.message = !(*local)->firstSkippedName.empty()
                                ? fmt::format("案件材料 \"{}\" 不可用：{}", (*local)->firstSkippedName,
                                              !(*local)->firstSkippedMessage.empty()
                                                  ? (*local)->firstSkippedMessage
                                                  : legalResearchSkipReasonText((*local)->firstSkippedReason))
                                : fmt::format("{} 份案件材料未通过完成状态核验", (*local)->skipped);
    }
  }
  LegalResearchSourceStatus npc_status{"npc", "国家法律法规数据库", "completed", 0, ""};
  if (!official->ok()) {
    npc_status.status = "failed";
    npc_status.message = official->error().Text();
    // The articles the question cites are still listed, marked as unchecked, so that they do not
    // silently drop out of the answer.
    out.articleChecks = uncheckedLegalResearchArticles(question, "官方法规源不可用，所引条文未核对");
  } else {
    out.officialResults = std::move(**official);
    npc_status.count = static_cast<int64_t>(out.officialResults.size());
    // A failed article check leaves the source "completed", because that status speaks for the
    // search alone.
    if (checks && checks->ok()) {
      out.articleChecks = std::move(**checks);
    } else {
      out.articleChecks = uncheckedLegalResearchArticles(question, "所引条文未能向官方来源核对");
    }
  }
  out.sources = {case_status, npc_status};
  out.researchedAt = NowRFC3339();
  return out;
}

// Everything that can refuse the question comes before Register, so an empty, overlong or
// identifying question does not cancel a research already running for the case.
Result<LegalResearchResponse> LegalResearch::SearchLegalResearch(const std::string& root, const std::string& question) {
  const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(deps_.session, root));
  VUSK_TRY(revalidateOwnedProject(deps_.session, access));
  const bool redaction = VUSK_TRY(caseAnalysisRedactionEnabled(access.Root));
  const std::string q(TrimSpace(question));
  if (q.empty()) return Error::New("请输入法律问题或法规名称");
  // Measured in characters after trimming: 500 Chinese characters pass although they take 1500
  // bytes.
  if (CodePoints(q) > kMaxLegalResearchQuestion) {
    return Error::New(fmt::format("调研内容不能超过 {} 个字符", kMaxLegalResearchQuestion));
  }
  VUSK_TRY(checkOfficialLawQuery(access.Root, q, redaction));
  auto [ctx, cancel] = Context::WithTimeout(deps_.parent, kResearchLimit);
  auto job = std::make_shared<LegalJobRegistry::Job>(LegalJobRegistry::Job{cancel, access});
  researchJobs_.Register(access.Root, job);
  // Cleans up on every return, including the early ones inside VUSK_TRY. It is declared before the
  // slot guard and so runs after it: the slot is released first, then the context is cancelled and
  // the job removed.
  struct Leave {
    std::function<void()> fn;
    ~Leave() { fn(); }
  } leave{[&] {
    cancel();
    researchJobs_.Remove(access.Root, job);
  }};
  // Acquire returns false only once ctx is done, which is what the dereference relies on.
  if (!researchSlots_.Acquire(ctx)) return *legalResearchContextError(ctx);
  struct Slot {
    ContextSlots& slots;
    ~Slot() { slots.Release(); }
  } slot{researchSlots_};
  VUSK_TRY(revalidateOwnedProject(deps_.session, access));
  auto result = searchLegalResearchContextWithSettings(ctx, access.Root, q, redaction);
  // Runs before the result is handed over, so findings are dropped if access to the case was lost
  // during the search.
  VUSK_TRY(revalidateOwnedProject(deps_.session, access));
  return result;
}

// The jobs are keyed by root alone, so the account, sign-in generation and case are compared as
// well; a job started under another session is left running. No job or a foreign one gives false,
// not an error. True means that cancellation was requested, not that the job has ended.
Result<bool> LegalResearch::cancelIn(LegalJobRegistry& jobs, const std::string& root) {
  const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(deps_.session, root));
  auto job = jobs.Find(access.Root);
  if (!job || job->access.AccountKey != access.AccountKey || job->access.AuthGeneration != access.AuthGeneration ||
      job->access.CaseID != access.CaseID) {
    return false;
  }
  VUSK_TRY(revalidateOwnedProject(deps_.session, access));
  job->cancel();
  return true;
}

Result<bool> LegalResearch::CancelLegalResearch(const std::string& root) { return cancelIn(researchJobs_, root); }

Result<bool> LegalResearch::CancelLegalCitationVerification(const std::string& root) {
  return cancelIn(citationJobs_, root);
}

namespace {
// A missing or non-string argument becomes an empty string, leaving the refusal to the method
// called; SearchLegalResearch, for one, answers an empty question with its own error.
std::string TextArg(const json::Value& args, size_t i) {
  return args.size() > i && args[i].is_string() ? args[i].get<std::string>() : std::string();
}
}  // namespace

// The handlers share ownership of research but hold tabs and guards by reference, so those two
// must outlive the handlers registered in m.
void RegisterLegalResearchMethods(BoundMethods& m, std::shared_ptr<LegalResearch> research, TabRegistry& tabs,
                                  SubmissionGuardStore& guards) {
  m.Register("ArmLegalResearchSubmission", [research, &tabs, &guards](const json::Value& args) -> Result<json::Value> {
    // Unlike the text arguments, the flag has no default: a missing value must not silently choose
    // a redaction mode. The size is tested first so that the index is valid.
    if (args.size() <= 2 || !args[2].is_boolean()) return Error::New("redactionEnabled must be a boolean");
    VUSK_TRY(research->ArmLegalResearchSubmission(tabs, guards, TextArg(args, 0), TextArg(args, 1), args[2].get<bool>(),
                                                  TextArg(args, 3), TextArg(args, 4)));
    return json::Value();
  });
  m.Register("SearchLegalResearch", [research](const json::Value& args) -> Result<json::Value> {
    return legalResearchResponseJSON(VUSK_TRY(research->SearchLegalResearch(TextArg(args, 0), TextArg(args, 1))));
  });
  m.Register("CancelLegalResearch", [research](const json::Value& args) -> Result<json::Value> {
    return json::Value(VUSK_TRY(research->CancelLegalResearch(TextArg(args, 0))));
  });
  m.Register("VerifyLegalCitations", [research](const json::Value& args) -> Result<json::Value> {
    return research->VerifyLegalCitations(TextArg(args, 0), TextArg(args, 1));
  });
  m.Register("CancelLegalCitationVerification", [research](const json::Value& args) -> Result<json::Value> {
    return json::Value(VUSK_TRY(research->CancelLegalCitationVerification(TextArg(args, 0))));
  });
}

}  // namespace vusk::desktop
