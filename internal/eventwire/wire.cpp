/*
 * Builds the JSON object of an event and writes it out as text. ToWire starts with the fields
 * shared by all kinds, then lets the kind choose which nested object is added, most of them made
 * by a small builder of their own. A field assigned directly is present even when empty or zero,
 * while one that goes through PutText or PutInt disappears, so swapping one for the other changes
 * what readers receive. Keys come out in the order of assignment, so moving a line changes the
 * text as well.
 */
#include "internal/eventwire/wire.h"

#include <array>
#include <cmath>

namespace vusk::eventwire {
namespace {

// Indexed by the numeric value of the kind, so the order must follow the enum: Usage is 6 and the
// entry at index 6 is "usage". A surplus name does not compile, but a missing one leaves an empty
// name at the end.
constexpr std::array<std::string_view, event::kKindCount> kKindNames = {
    "turn_started", "reasoning",          "text",            "message",
    "tool_dispatch", "tool_result",       "usage",           "notice",
    "phase",        "approval_request",   "ask_request",     "turn_done",
    "compaction_started", "compaction_done", "tool_progress", "mcp_surface_ready",
    "retrying",     "steer",
};

void PutText(json::Value& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

// Only an exact 0 is dropped; a negative number is written.
void PutInt(json::Value& obj, const char* key, int64_t value) {
  if (value != 0) obj[key] = value;
}

// The file diff is flattened into the tool's own keys rather than nested. Name and readOnly are
// written for any tool, so an empty one gives {"name":"","readOnly":false}.
json::Value ToolObject(const event::Tool& t) {
  json::Value o = json::Value::object();
  PutText(o, "id", t.ID);
  o["name"] = t.Name;
  PutText(o, "args", t.Args);
  PutText(o, "output", t.Output);
  PutText(o, "err", t.Err);
  o["readOnly"] = t.ReadOnly;
  if (t.Truncated) o["truncated"] = true;
  PutInt(o, "durationMs", t.DurationMs);
  if (t.Partial) o["partial"] = true;
  PutText(o, "parentId", t.ParentID);
  PutText(o, "path", t.FileDiff.Path);
  PutText(o, "diff", t.FileDiff.Diff);
  PutInt(o, "added", t.FileDiff.Added);
  PutInt(o, "removed", t.FileDiff.Removed);
  if (t.Profile) {
    json::Value p = json::Value::object();
    PutText(p, "model", t.Profile->Model);
    PutText(p, "effort", t.Profile->Effort);
    o["profile"] = std::move(p);  // an allocated profile stays, even when both texts are empty
  }
  return o;
}

// Zero counts, false and empty hashes are all written; only an empty list of reasons is left out.
json::Value CacheObject(const event::CacheDiagnostics& d) {
  json::Value o = json::Value::object();
  o["prefixHash"] = d.PrefixHash;
  o["prefixChanged"] = d.PrefixChanged;
  if (!d.PrefixChangeReasons.empty()) o["prefixChangeReasons"] = d.PrefixChangeReasons;
  o["systemHash"] = d.SystemHash;
  o["toolsHash"] = d.ToolsHash;
  o["logRewriteVersion"] = d.LogRewriteVersion;
  o["toolSchemaTokens"] = d.ToolSchemaTokens;
  o["cacheMissTokens"] = d.CacheMissTokens;
  o["cacheHitTokens"] = d.CacheHitTokens;
  return o;
}

// Takes the whole event because the source, session totals, cache diagnostics and price sit beside
// the usage and not in it. ev.Usage is dereferenced unchecked, so the caller must have tested it,
// as ToWire does.
json::Value UsageObject(const event::Event& ev) {
  const provider::Usage& u = *ev.Usage;
  json::Value o = json::Value::object();
  o["promptTokens"] = u.PromptTokens;
  o["completionTokens"] = u.CompletionTokens;
  o["totalTokens"] = u.TotalTokens;
  o["cacheHitTokens"] = u.CacheHitTokens;
  o["cacheMissTokens"] = u.CacheMissTokens;
  PutInt(o, "reasoningTokens", u.ReasoningTokens);
  PutText(o, "source", ev.UsageSource);
  if (ev.CacheDiagnostics) o["cacheDiagnostics"] = CacheObject(*ev.CacheDiagnostics);
  o["sessionCacheHitTokens"] = ev.SessionHit;
  o["sessionCacheMissTokens"] = ev.SessionMiss;
  if (ev.Pricing) {
    // No conversion: costUsd repeats cost in the currency that "currency" names (readers of
    // the wire rely on the pair being equal).
    // A price that is not a number (a configuration's nan) gives no cost rather than a wire
    // the writer refuses.
    double cost = ev.Pricing->Cost(u);
    if (!std::isfinite(cost)) cost = 0;
    // A cost of 0, computed or put in for one that is not finite, drops both cost keys but leaves
    // the currency in place.
    if (cost != 0) o["cost"] = cost;
    o["currency"] = ev.Pricing->Symbol();
    if (cost != 0) o["costUsd"] = cost;
  }
  return o;
}

// Ids, prompts and labels are written even when empty, and "options" is an array even without
// entries, so a reader can loop over it without a check. Header, description and multi appear only
// when set.
json::Value AskObject(const event::Ask& ask) {
  json::Value o = json::Value::object();
  o["id"] = ask.ID;
  json::Value questions = json::Value::array();
  for (const auto& q : ask.Questions) {
    json::Value qo = json::Value::object();
    qo["id"] = q.ID;
    PutText(qo, "header", q.Header);
    qo["prompt"] = q.Prompt;
    json::Value options = json::Value::array();
    for (const auto& opt : q.Options) {
      json::Value oo = json::Value::object();
      oo["label"] = opt.Label;
      PutText(oo, "description", opt.Description);
      options.push_back(std::move(oo));
    }
    qo["options"] = std::move(options);
    if (q.Multi) qo["multi"] = true;
    questions.push_back(std::move(qo));
  }
  o["questions"] = std::move(questions);
  return o;
}

// Serves both the start and the end of a compaction. All its fields are optional, so one with
// nothing filled in yields {}.
json::Value CompactionObject(const event::Compaction& c) {
  json::Value o = json::Value::object();
  PutText(o, "trigger", c.Trigger);
  PutInt(o, "messages", c.Messages);
  PutText(o, "summary", c.Summary);
  PutText(o, "archive", c.Archive);
  return o;
}

}  // namespace

std::string_view KindName(event::Kind kind) {
  int k = static_cast<int>(kind);
  // The enum can hold any int through a cast, so the range is checked before indexing. A value
  // such as 42 gives an empty view; the others point at literals and never dangle.
  if (k < 0 || k >= event::kKindCount) return {};
  return kKindNames[k];
}

json::Value ToWire(const event::Event& ev) {
  using event::Kind;
  json::Value o = json::Value::object();
  o["kind"] = std::string(KindName(ev.Kind));
  // Written before the switch and whatever the kind is, so an event of an unknown kind still
  // carries its texts.
  PutText(o, "text", ev.Text);
  PutText(o, "reasoning", ev.Reasoning);
  switch (ev.Kind) {
    case Kind::Notice:
      o["level"] = ev.Level == event::Level::Warn ? "warn" : "info";
      break;
    case Kind::ToolDispatch:
    case Kind::ToolResult:
    case Kind::ToolProgress:
      o["tool"] = ToolObject(ev.Tool);
      break;
    case Kind::Usage:
      // Without a usage the key is missing altogether and the record is just {"kind":"usage"}.
      if (ev.Usage) o["usage"] = UsageObject(ev);
      break;
    case Kind::ApprovalRequest:
      o["approval"] = json::Value{{"id", ev.Approval.ID},
                                  {"tool", ev.Approval.Tool},
                                  {"subject", ev.Approval.Subject}};
      // o["approval"] is passed by reference, so the optional keys land in the object already
      // stored in the record.
      PutText(o["approval"], "reason", ev.Approval.Reason);
      if (!ev.Approval.RedactedCases.empty()) o["approval"]["redactedCases"] = ev.Approval.RedactedCases;
      PutText(o["approval"], "decoded", ev.Approval.Decoded);
      break;
    case Kind::AskRequest:
      o["ask"] = AskObject(ev.Ask);
      break;
    case Kind::CompactionStarted:
    case Kind::CompactionDone:
      o["compaction"] = CompactionObject(ev.Compaction);
      break;
    default:
      break;
  }
  // An error reaches the wire only for TurnDone and Retrying; one set on a notice, for example, is
  // ignored.
  if (ev.Kind == Kind::TurnDone) {
    if (ev.Err) o["err"] = ev.Err->Text();
  }
  if (ev.Kind == Kind::Retrying) {
    PutInt(o, "retryAttempt", ev.RetryAttempt);
    PutInt(o, "retryMax", ev.RetryMax);
    if (ev.Err) o["err"] = ev.Err->Text();
  }
  // Kept apart from the error above so that "deliverables" follows "err" in the text.
  if (ev.Kind == Kind::TurnDone && !ev.Deliverables.empty()) {
    json::Value list = json::Value::array();
    for (const auto& d : ev.Deliverables) {
      json::Value item = json::Value::object();
      item["path"] = d.Path;
      PutText(item, "tool", d.Tool);
      PutText(item, "callId", d.CallID);
      list.push_back(std::move(item));
    }
    o["deliverables"] = std::move(list);
  }
  return o;
}

// Texts, integers and finite costs only, which the writer never refuses.
std::string Encode(const event::Event& ev) { return json::Write(ToWire(ev)).value(); }

}  // namespace vusk::eventwire
