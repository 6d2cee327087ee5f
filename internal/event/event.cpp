#include "internal/event/event.h"

#include <mutex>

namespace vusk::event {

void FuncSink::Emit(const Event& event) {
  if (fn_) fn_(event);
}

SinkPtr Discard() {
  static const SinkPtr discard = std::make_shared<FuncSink>();
  return discard;
}

namespace {

// One mutex around every call of the wrapped sink. The lock guard also releases it when the
// inner sink throws, so a failing receiver does not block every later emitter.
class SyncSink : public Sink, public ReadinessAuditSink {
 public:
  explicit SyncSink(SinkPtr inner) : inner_(std::move(inner)) {}

  void Emit(const Event& event) override {
    std::lock_guard lock(mu_);
    inner_->Emit(event);
  }

  void EmitMoved(Event&& event) override {
    std::lock_guard lock(mu_);
    inner_->EmitMoved(std::move(event));
  }

  void RecordReadinessAudit(const evidence::ReadinessAudit& audit) override {
    std::lock_guard lock(mu_);
    if (auto* audits = dynamic_cast<ReadinessAuditSink*>(inner_.get())) {
      audits->RecordReadinessAudit(audit);
    }
  }

 private:
  std::mutex mu_;
  SinkPtr inner_;
};

}  // namespace

SinkPtr Sync(SinkPtr inner) {
  if (!inner) return Discard();
  return std::make_shared<SyncSink>(std::move(inner));
}

void RecordReadinessAudit(const SinkPtr& sink, const evidence::ReadinessAudit& audit) {
  if (!sink) return;
  if (auto* audits = dynamic_cast<ReadinessAuditSink*>(sink.get())) {
    audits->RecordReadinessAudit(audit);
  }
}

}  // namespace vusk::event
