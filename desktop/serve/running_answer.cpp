#include "desktop/serve/running_answer.h"

namespace vusk::desktop {
namespace {

// A runaway answer is kept no further than this; the page then draws it from where it is shown.
constexpr size_t kMaxKept = 8 << 20;

std::string StringField(const json::Value& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void Append(std::string& to, const std::string& piece) {
  if (to.size() + piece.size() <= kMaxKept) to += piece;
}

}  // namespace

uint64_t RunningAnswers::Note(const std::string& tab_id, const json::Value& payload) {
  const std::string kind = payload.is_object() ? StringField(payload, "kind") : "";
  std::lock_guard lock(mu_);
  RunningAnswer& a = answers_[tab_id];
  ++a.seq;
  if (kind == "turn_started") {
    a.streaming = true;
    a.text.clear();
    a.reasoning.clear();
  } else if (kind == "text") {
    Append(a.text, StringField(payload, "text"));
  } else if (kind == "reasoning") {
    std::string piece = StringField(payload, "reasoning");
    Append(a.reasoning, piece.empty() ? StringField(payload, "text") : piece);
  } else if (kind == "message" || kind == "tool_dispatch" || kind == "tool_result" || kind == "steer" ||
             kind == "turn_done") {
    // The message is in the session now (or a new one begins): the history gives it.
    a.text.clear();
    a.reasoning.clear();
    if (kind == "turn_done") a.streaming = false;
  }
  return a.seq;
}

void RunningAnswers::End(const std::string& tab_id) {
  std::lock_guard lock(mu_);
  auto it = answers_.find(tab_id);
  if (it == answers_.end()) return;
  it->second.streaming = false;
  it->second.text.clear();
  it->second.reasoning.clear();
}

RunningAnswer RunningAnswers::Snapshot(const std::string& tab_id) const {
  std::lock_guard lock(mu_);
  auto it = answers_.find(tab_id);
  return it == answers_.end() ? RunningAnswer{} : it->second;
}

void RunningAnswers::Forget(const std::string& tab_id) {
  std::lock_guard lock(mu_);
  answers_.erase(tab_id);
}

}  // namespace vusk::desktop
