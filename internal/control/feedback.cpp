// Ratings of assistant messages. Nothing is cached: each call replays the session's audit log,
// so a rating never outlives a rewrite of the conversation and two windows cannot overwrite
// each other unnoticed (every change names the version it replaces).
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/control/controller.h"

namespace vusk::control {
namespace {

constexpr int kPageRecords = 500;
constexpr int kMaxPages = 20000;

struct Replay {
  messagefeedback::State ratings;
  std::map<int64_t, messagefeedback::Identity> identities;
};

Result<std::string> NewFeedbackVersion() { return RandomHex(16); }

bool SameHash(std::string_view a, std::string_view b) { return ToLowerASCII(a) == ToLowerASCII(b); }

}  // namespace

const Error& ErrFeedbackConflict() {
  static const Error err = Error::New("message feedback version conflict");
  return err;
}

namespace {

// Folds the whole audit log; the identities are those of the conversation now.
Result<Replay> ReplayFeedback(sessionaudit::Log* log, const std::shared_ptr<sessionfile::Session>& session) {
  if (!log || !session) return sessionaudit::NotExistError();
  Replay out;
  std::string epoch;
  uint64_t from = 0;
  for (int pages = 0;; ++pages) {
    if (pages >= kMaxPages) return Error::New("feedback audit scan exceeded safety limit");
    auto page = VUSK_TRY(log->Page(from, kPageRecords));
    for (const auto& rec : page.Records) {
      if (epoch.empty()) epoch = rec.SHA256;
      if (rec.Type == "session/rewrite") {
        epoch = rec.SHA256;
        out.ratings.clear();
      }
      VUSK_TRY(messagefeedback::ApplyEvent(out.ratings, rec.Type, rec.Data, rec.Time));
    }
    if (!page.HasMore) break;
    if (page.NextSeq <= from) return Error::New("feedback audit page did not advance");
    from = page.NextSeq;
  }
  if (!epoch.empty()) {
    auto messages = session->Snapshot();
    for (size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].Role != "assistant") continue;
      const auto idx = static_cast<int64_t>(i);
      std::string hash = messagefeedback::MessageSHA256(messages[i]);
      out.identities[idx] = {messagefeedback::IdentityID(epoch, idx, hash), idx, hash};
    }
  }
  for (auto it = out.ratings.begin(); it != out.ratings.end();) {
    auto id = out.identities.find(it->first);
    bool keep = id != out.identities.end() && id->second.MessageID == it->second.MessageID &&
                SameHash(id->second.MessageSHA256, it->second.MessageSHA256);
    it = keep ? std::next(it) : out.ratings.erase(it);
  }
  return out;
}

}  // namespace

Status Controller::FeedbackTargetLocked(const std::string& id, int64_t index, const std::string& hash) {
  auto session = CurrentSession();
  if (!session) return sessionaudit::NotExistError();
  {
    std::lock_guard lock(mu_);
    if (session_transition_) return Error::New("session transition is in progress");
    if (running_) return Error::New("cannot change message feedback while a turn is running");
  }
  auto messages = session->Snapshot();
  if (index < 0 || index >= static_cast<int64_t>(messages.size()) ||
      messages[static_cast<size_t>(index)].Role != "assistant") {
    return Error::New("assistant message no longer exists");
  }
  if (!SameHash(messagefeedback::MessageSHA256(messages[static_cast<size_t>(index)]), hash)) {
    return Error::New("assistant message changed");
  }
  auto replay = VUSK_TRY(ReplayFeedback(audit_.get(), session));
  auto it = replay.identities.find(index);
  if (it == replay.identities.end() || it->second.MessageID != id || !SameHash(it->second.MessageSHA256, hash)) {
    return Error::New("assistant message lifecycle changed");
  }
  return Ok();
}

Result<std::vector<messagefeedback::Feedback>> Controller::MessageFeedback() {
  std::lock_guard lock(feedback_mu_);
  auto replay = VUSK_TRY(ReplayFeedback(audit_.get(), CurrentSession()));
  std::vector<messagefeedback::Feedback> out;
  for (auto& [_, f] : replay.ratings) out.push_back(f);
  return out;
}

Result<std::map<int64_t, messagefeedback::Identity>> Controller::MessageFeedbackIdentities() {
  std::lock_guard lock(feedback_mu_);
  auto replay = VUSK_TRY(ReplayFeedback(audit_.get(), CurrentSession()));
  return replay.identities;
}

Result<messagefeedback::Feedback> Controller::SetMessageFeedback(const messagefeedback::Mutation& m) {
  VUSK_TRY(messagefeedback::ValidateMutation(m));
  std::lock_guard lock(feedback_mu_);
  VUSK_TRY(FeedbackTargetLocked(m.MessageID, m.MessageIndex, m.MessageSHA256));
  VUSK_TRY(EnsureSessionAuditBound());
  auto session = CurrentSession();
  auto before = VUSK_TRY(ReplayFeedback(audit_.get(), session));
  auto cur = before.ratings.find(m.MessageIndex);
  if (cur == before.ratings.end() ? !m.ExpectedVersion.empty() : cur->second.Version != m.ExpectedVersion) {
    return ErrFeedbackConflict();
  }
  const std::string version = VUSK_TRY(NewFeedbackVersion());
  messagefeedback::Feedback f{m.MessageID, m.MessageIndex, m.MessageSHA256, m.Rating, m.Note, version, 0};
  auto ev = messagefeedback::MakeSetEvent(f, m.ExpectedVersion);
  VUSK_TRY(session->AppendAuditForAssistant(m.MessageIndex, ev.MessageSHA256, messagefeedback::kSetEventType,
                                            messagefeedback::SetEventToJSON(ev)));
  auto after = VUSK_TRY(ReplayFeedback(audit_.get(), session));
  auto now = after.ratings.find(m.MessageIndex);
  if (now == after.ratings.end()) return Error::New("feedback append was not visible");
  return now->second;
}

Status Controller::DeleteMessageFeedback(const messagefeedback::Delete& d) {
  VUSK_TRY(messagefeedback::ValidateDelete(d));
  std::lock_guard lock(feedback_mu_);
  VUSK_TRY(FeedbackTargetLocked(d.MessageID, d.MessageIndex, d.MessageSHA256));
  auto session = CurrentSession();
  auto replay = VUSK_TRY(ReplayFeedback(audit_.get(), session));
  auto it = replay.ratings.find(d.MessageIndex);
  if (it == replay.ratings.end() || it->second.MessageID != d.MessageID || it->second.Version != d.ExpectedVersion ||
      !SameHash(it->second.MessageSHA256, d.MessageSHA256)) {
    return ErrFeedbackConflict();
  }
  auto ev = messagefeedback::MakeDeleteEvent(d);
  return session->AppendAuditForAssistant(d.MessageIndex, ev.MessageSHA256, messagefeedback::kDeleteEventType,
                                          messagefeedback::DeleteEventToJSON(ev));
}

}  // namespace vusk::control
