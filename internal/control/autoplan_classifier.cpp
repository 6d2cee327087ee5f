/*
 * Decides before a turn whether a request goes through planning first, asking a model only when
 * the local rules leave it open. The gate from NewPlannerGate tries TaskWarrantsPlanner, then
 * AutoPlanScore, and only then the classifier under a time limit. Classify sends one request,
 * gathers the streamed text and usage, emits the usage event and decodes the verdict. NeedsPlan
 * wraps the same call and drops the usage of a failed one. With a classifier, a failed call
 * answers "plan" and passes the error along.
 */
#include "internal/control/autoplan_classifier.h"

#include "internal/base/format.h"

namespace vusk::control {
namespace {

constexpr std::string_view kClassifierSystem =
    "You classify whether a coding-agent user request should first enter read-only planning mode.\n"
    "Return ONLY JSON: {\"needs_plan\":true|false,\"reason\":\"short reason\"}.\n"
    "Use true for multi-step implementation, refactors, migrations, unclear cross-file work, PRD/spec/issue "
    "work, or tasks needing investigation before edits.\n"
    "Use false for explanations, simple questions, single obvious edits, direct commands, or requests that "
    "should be answered without changing files.";

// A reply asked for at most 80 tokens; a server that keeps talking past this is not answering.
constexpr size_t kMaxReplyBytes = 64 * 1024;

}  // namespace

ProviderAutoPlanClassifier::Outcome ProviderAutoPlanClassifier::Classify(const Context& ctx,
                                                                         const std::string& input, int score) {
  Outcome out;
  if (!provider_) {
    out.err = Error::New("auto plan classifier is not initialized");
    return out;
  }
  provider::Request req;
  req.Messages = {
      provider::Message{.Role = provider::kRoleSystem, .Content = std::string(kClassifierSystem)},
      provider::Message{.Role = provider::kRoleUser,
                        .Content = "heuristic_score=" + std::to_string(score) + "\n\nUSER_REQUEST:\n" + input},
  };
  req.Temperature = 0;
  req.MaxTokens = kClassifierMaxTokens;
  auto stream = provider_->Stream(ctx, req);
  if (!stream.ok()) {
    out.err = stream.error();
    return out;
  }
  std::string text;
  // Both breaks leave the usage received so far in `out`, so the event below is emitted for a
  // failed call too. Text gathered before an error is never decoded.
  while (auto chunk = stream->Recv()) {
    if (chunk->Type == provider::ChunkText) {
      text += chunk->Text;
      if (text.size() > kMaxReplyBytes) {
        out.err = Error::New("classifier reply longer than " + std::to_string(kMaxReplyBytes) + " bytes");
        break;
      }
    } else if (chunk->Type == provider::ChunkUsage && chunk->Usage) {
      out.usage = chunk->Usage;
    } else if (chunk->Type == provider::ChunkError) {
      out.err = chunk->Err ? *chunk->Err : Error::New("classifier stream failed");
      break;
    }
  }
  // Comes before the error check so that tokens spent on a failed or undecodable reply are still
  // reported. A total of zero emits nothing.
  if (out.usage && out.usage->TotalTokens > 0) {
    event::Event ev;
    ev.Kind = event::Kind::Usage;
    ev.Usage = out.usage;
    ev.Pricing = pricing_;
    ev.UsageSource = "classifier";
    sink_->Emit(ev);
  }
  if (out.err) return out;
  auto verdict = DecodeClassifierReply(text);
  if (!verdict.ok()) {
    out.err = verdict.error();
    return out;
  }
  // NeedsPlan hands out only the verdict, so the usage has to travel inside it.
  verdict->usage = out.usage;
  out.verdict = std::move(*verdict);
  return out;
}

Result<PlanVerdict> ProviderAutoPlanClassifier::NeedsPlan(const Context& ctx, const std::string& input,
                                                          int score) {
  // Classify ends with either an error or a verdict, so the verdict can be dereferenced once `err`
  // is ruled out.
  Outcome out = Classify(ctx, input, score);
  if (out.err) return *out.err;
  return *out.verdict;
}

std::shared_ptr<AutoPlanClassifier> NewBillableProviderAutoPlanClassifier(
    std::shared_ptr<provider::Provider> p, std::optional<provider::Pricing> pricing, event::SinkPtr sink) {
  if (!p) return nullptr;
  // Classify calls the sink without a null check, so an absent one is replaced here.
  return std::make_shared<ProviderAutoPlanClassifier>(std::move(p), std::move(pricing),
                                                      sink ? std::move(sink) : event::Discard());
}

agent::PlannerGate NewPlannerGate(std::shared_ptr<AutoPlanClassifier> classifier) {
  if (!classifier) {
    return [](const Context&, const std::string& input) {
      return agent::PlannerGateAnswer{.plan = TaskWarrantsPlanner(input)};
    };
  }
  return [classifier](const Context& ctx, const std::string& input) {
    if (!TaskWarrantsPlanner(input)) return agent::PlannerGateAnswer{.plan = false};
    const int score = AutoPlanScore(input);
    if (score >= 3) return agent::PlannerGateAnswer{.plan = true};
    auto [call, cancel] = Context::WithTimeout(ctx, kClassifierTimeout);
    std::optional<PlanVerdict> verdict;
    std::optional<provider::Usage> usage;
    std::optional<Error> err;
    // The error of NeedsPlan carries no usage, so the provider-backed class is asked through
    // Classify, which keeps it. When another classifier fails, the usage stays empty.
    if (auto* billed = dynamic_cast<ProviderAutoPlanClassifier*>(classifier.get())) {
      auto out = billed->Classify(call, input, score);
      verdict = std::move(out.verdict);
      usage = out.usage;
      err = std::move(out.err);
    } else if (auto r = classifier->NeedsPlan(call, input, score); r.ok()) {
      verdict = std::move(*r);
    } else {
      err = r.error();
    }
    cancel();
    if (err) {
      return agent::PlannerGateAnswer{
          .plan = true, .usage = usage, .err = Error::Wrap("classifier failed; fallback to planning", *err)};
    }
    // No error means that one of the branches above filled `verdict`.
    return agent::PlannerGateAnswer{.plan = verdict->needs_plan, .usage = verdict->usage};
  };
}

}  // namespace vusk::control
