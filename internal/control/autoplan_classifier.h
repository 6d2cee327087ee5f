// The auto-plan classifier that asks a small model whether a request should be planned first,
// and the planner gate the planner/executor pair asks before each turn.
//
//   auto cls = NewBillableProviderAutoPlanClassifier(provider, entry.PriceForModel(m), sink);
//   co.Classifier = cls;
//   agent::PlannerGate gate = NewPlannerGate(cls);
//
// One streamed request per call (no tools, temperature 0, at most 80 output tokens); its usage
// is reported as a usage event of source "classifier" so the request is billed like any other.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/agent/coordinator.h"
#include "internal/control/plan_control.h"
#include "internal/event/event.h"
#include "internal/provider/pricing.h"
#include "internal/provider/provider.h"

namespace vusk::control {

inline constexpr int kClassifierMaxTokens = 80;

class ProviderAutoPlanClassifier : public AutoPlanClassifier {
 public:
  ProviderAutoPlanClassifier(std::shared_ptr<provider::Provider> p, std::optional<provider::Pricing> pricing,
                             event::SinkPtr sink)
      : provider_(std::move(p)), pricing_(std::move(pricing)), sink_(std::move(sink)) {}

  // One call's whole outcome: the usage is kept also when the call failed.
  struct Outcome {
    std::optional<PlanVerdict> verdict;
    std::optional<provider::Usage> usage;
    std::optional<Error> err;
  };
  Outcome Classify(const Context& ctx, const std::string& input, int score);

  Result<PlanVerdict> NeedsPlan(const Context& ctx, const std::string& input, int score) override;

 private:
  std::shared_ptr<provider::Provider> provider_;
  std::optional<provider::Pricing> pricing_;
  event::SinkPtr sink_;
};

// The classifier over `p`; none without a provider. An absent sink drops the usage events.
std::shared_ptr<AutoPlanClassifier> NewBillableProviderAutoPlanClassifier(
    std::shared_ptr<provider::Provider> p, std::optional<provider::Pricing> pricing, event::SinkPtr sink);

// Without a classifier: whether the task warrants planning at all. With one: no plan for a
// task that does not warrant it, a plan without asking for a score of 3 or more, else the
// classifier's answer (3 s at most; a failure plans, with the error).
agent::PlannerGate NewPlannerGate(std::shared_ptr<AutoPlanClassifier> classifier);

}  // namespace vusk::control
