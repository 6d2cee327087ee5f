/*
 * Turns JSON arguments into a Request, and planned actions into JSON text and digests. Decoding
 * runs through DecodeInto, which reads one key after another with the Read helpers and leaves a
 * field at its default when the key is absent. On the way out, ResponseJSON and computePlanID both
 * pass actions through PublicActions before ActionJSON, because ActionJSON writes env and headers
 * exactly as it finds them. The digests hash compact JSON text, so changing which keys are
 * written, or how, changes the entry digests and plan identifiers for the same input.
 */
#include "internal/installsource/model.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/installsource/launch_view.h"

namespace vusk::installsource {
namespace {

// Equals 1,048,576 bytes. The parser receives it as its limit, so it applies to the raw text
// before a field is looked at.
constexpr size_t kMaxArgsBytes = 1 << 20;

Error FieldError(std::string_view key, std::string_view type) {
  return Error::New(fmt::format("field {} must be {}", Quote(key), type));
}

// Gives nullptr both for a missing key and for an explicit null, which is how the Read helpers
// come to treat the two alike. The pointer refers into obj and must not outlive it.
const json::Value* Field(const json::Value& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent key leaves *out untouched, so the default in Request stands. Other types are refused,
// not converted: the number 5 is an error, not "5".
Status ReadString(const json::Value& obj, std::string_view key, std::string* out) {
  const json::Value* v = Field(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return FieldError(key, "a string");
  *out = v->get<std::string>();
  return Ok();
}

// The optional lets a caller tell an absent key from an explicit false. strict depends on this,
// since its absence means true.
Status ReadBool(const json::Value& obj, std::string_view key, std::optional<bool>* out) {
  const json::Value* v = Field(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_boolean()) return FieldError(key, "a boolean");
  *out = v->get<bool>();
  return Ok();
}

// Appends while it checks, so a wrong item leaves the earlier ones in *out. DecodeRequest then
// returns the error in place of the Request, and the partial list goes with it.
Status ReadStrings(const json::Value& obj, std::string_view key, std::vector<std::string>* out) {
  const json::Value* v = Field(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_array()) return FieldError(key, "a list of strings");
  for (const auto& item : *v) {
    if (!item.is_string()) return FieldError(key, "a list of strings");
    out->push_back(item.get<std::string>());
  }
  return Ok();
}

// Fills a local table and assigns it last, so a wrong item leaves *out unset. An empty object
// gives a present but empty map, which computePlanID treats the same as an absent one.
Status ReadTable(const json::Value& obj, std::string_view key, std::optional<StringMap>* out) {
  const json::Value* v = Field(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_object()) return FieldError(key, "an object of strings");
  StringMap table;
  for (const auto& [k, item] : v->items()) {
    if (!item.is_string()) return FieldError(key, "an object of strings");
    table[k] = item.get<std::string>();
  }
  *out = std::move(table);
  return Ok();
}

Status DecodeInto(std::string_view args, Request* r) {
  json::Value v = VUSK_TRY(json::Parse(args, {.max_bytes = kMaxArgsBytes}));
  // The helpers below look fields up by key, so an array or a bare value has to be turned away
  // first.
  if (!v.is_object()) return Error::New("arguments must be a JSON object");
  // Request holds these two as plain bools while ReadBool fills optionals, so they are read here
  // and an absent one becomes false at the end.
  std::optional<bool> apply, replace;
  VUSK_TRY(ReadString(v, "op", &r->op));
  VUSK_TRY(ReadString(v, "source", &r->source));
  VUSK_TRY(ReadString(v, "kind", &r->kind));
  VUSK_TRY(ReadBool(v, "apply", &apply));
  VUSK_TRY(ReadString(v, "scope", &r->scope));
  VUSK_TRY(ReadString(v, "mode", &r->mode));
  VUSK_TRY(ReadString(v, "name", &r->name));
  VUSK_TRY(ReadString(v, "transport", &r->transport));
  VUSK_TRY(ReadString(v, "command", &r->command));
  VUSK_TRY(ReadStrings(v, "args", &r->args));
  VUSK_TRY(ReadTable(v, "env", &r->env));
  VUSK_TRY(ReadTable(v, "headers", &r->headers));
  VUSK_TRY(ReadString(v, "tier", &r->tier));
  VUSK_TRY(ReadBool(v, "replace", &replace));
  VUSK_TRY(ReadBool(v, "strict", &r->strict_flag));
  VUSK_TRY(ReadString(v, "planId", &r->planId));
  r->apply = apply.value_or(false);
  r->replace = replace.value_or(false);
  return Ok();
}

json::Value Strings(const std::vector<std::string>& list) {
  json::Value out = json::Value::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

json::Value Table(const StringMap& table) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : table) out[k] = v;  // StringMap is sorted: keys in byte order
  return out;
}

std::optional<StringMap> Masked(const std::optional<StringMap>& table) {
  if (!table) return std::nullopt;
  StringMap out;
  for (const auto& [k, v] : *table) out[k] = MaskSecret(v);
  return out;
}

std::string WriteCompact(const json::Value& v) {
  auto text = json::Write(v);
  return text.ok() ? *text : std::string("{}");
}

// Serves only to order actions in computePlanID. Actions that agree in all six parts compare as
// equal.
std::string ActionPlanKey(const Action& a) {
  return a.kind + ":" + a.name + ":" + a.action + ":" + a.source + ":" + a.target + ":" +
         a.configPath;
}

}  // namespace

Result<Request> DecodeRequest(std::string_view args) {
  Request r;
  if (auto s = DecodeInto(args, &r); !s.ok()) {
    return Error::Wrap("install_source: invalid args", std::move(s).error());
  }
  return r;
}

std::string MaskSecret(std::string_view value) {
  // The test looks for "${" anywhere in the value, so "Bearer ${TOKEN}" is kept whole. Other
  // values become the same fixed text whatever their length, which therefore does not show.
  if (value.empty() || value.find("${") != std::string_view::npos) return std::string(value);
  return std::string(kMaskedValue);
}

std::vector<Action> PublicActions(const std::vector<Action>& actions) {
  std::vector<Action> out;
  out.reserve(actions.size());
  for (const Action& a : actions) {
    // Starts from a full copy and strips it, so a field added to Action is carried into the public
    // copy unless it is also cleared here.
    Action c = a;
    c.entry.reset();
    c.skill.reset();
    c.disconnect = nullptr;
    if (a.env) {
      // Names are kept and only values are replaced. ShownEnvValue is given the name as well as
      // the value, whereas headers are judged by value alone.
      c.env = StringMap{};
      for (const auto& [k, v] : *a.env) (*c.env)[k] = ShownEnvValue(k, v);
    }
    c.headers = Masked(a.headers);
    out.push_back(std::move(c));
  }
  return out;
}

// Writes the first four fields even when empty; the rest are left out when empty, zero or false.
// It masks nothing itself, so callers pass it copies from PublicActions.
json::Value ActionJSON(const Action& a) {
  json::Value v = json::Value::object();
  v["kind"] = a.kind;
  v["action"] = a.action;
  v["status"] = a.status;
  v["riskLevel"] = a.riskLevel;
  auto text = [&v](const char* key, const std::string& s) {
    if (!s.empty()) v[key] = s;
  };
  auto list = [&v](const char* key, const std::vector<std::string>& l) {
    if (!l.empty()) v[key] = Strings(l);
  };
  auto table = [&v](const char* key, const std::optional<StringMap>& t) {
    if (t && !t->empty()) v[key] = Table(*t);
  };
  list("riskReasons", a.riskReasons);
  text("name", a.name);
  text("source", a.source);
  text("contentSha256", a.contentSha256);
  text("target", a.target);
  text("configPath", a.configPath);
  text("scope", a.scope);
  text("mode", a.mode);
  text("transport", a.transport);
  text("url", a.url);
  text("command", a.command);
  list("args", a.args);
  table("env", a.env);
  table("headers", a.headers);
  list("skills", a.skills);
  if (a.skillCount != 0) v["skillCount"] = a.skillCount;
  text("layout", a.layout);
  text("installRoot", a.installRoot);
  text("canonicalPath", a.canonicalPath);
  if (a.discoverable) v["discoverable"] = true;
  if (a.indexed) v["indexed"] = true;
  if (a.toolCount != 0) v["toolCount"] = a.toolCount;
  list("warnings", a.warnings);
  text("error", a.error);
  text("next", a.next);
  return v;
}

// The vusk:: qualifier is needed: without it the name would resolve to this very function and
// recurse without end.
std::string Sha256Hex(std::string_view bytes) { return vusk::Sha256Hex(bytes); }

std::string EntryDigest(const config::PluginEntry& e) {
  json::Value v = json::Value::object();
  v["name"] = e.Name;
  v["type"] = e.Type;
  v["command"] = e.Command;
  v["args"] = Strings(e.Args);
  // Copying into a StringMap puts the keys in byte order, so the digest does not depend on the
  // order in which the config's own map is walked.
  v["env"] = Table(StringMap(e.Env.begin(), e.Env.end()));
  v["url"] = e.URL;
  v["headers"] = Table(StringMap(e.Headers.begin(), e.Headers.end()));
  // Written only when set, so an entry with no value and one with an explicit false have different
  // digests.
  if (e.AutoStart) v["auto_start"] = *e.AutoStart;
  v["tier"] = e.Tier;
  return Sha256Hex(WriteCompact(v));
}

// The counts go by each action's kind and ignore its skillCount: one action that covers five
// skills adds 1. An action of another kind is counted in neither.
std::string ResponseJSON(const Response& r) {
  int skills = 0, mcps = 0;
  if (r.actions) {
    for (const Action& a : *r.actions) {
      if (a.kind == "skill") ++skills;
      if (a.kind == "mcp") ++mcps;
    }
  }
  json::Value v = json::Value::object();
  v["ok"] = r.ok;
  v["status"] = r.status;
  v["op"] = r.op;
  v["applied"] = r.applied;
  v["source"] = r.source;
  if (!r.name.empty()) v["name"] = r.name;
  v["kind"] = r.kind;
  v["kinds"] = json::Value{{"skill", skills}, {"mcp", mcps}};
  v["scope"] = r.scope;
  v["mode"] = r.mode;
  if (!r.planId.empty()) v["planId"] = r.planId;
  // A missing list and an empty one both come out as null, so a reader of the result does not see
  // an empty array.
  if (r.actions && !r.actions->empty()) {
    json::Value list = json::Value::array();
    for (const Action& a : PublicActions(*r.actions)) list.push_back(ActionJSON(a));
    v["actions"] = std::move(list);
  } else {
    v["actions"] = nullptr;
  }
  if (!r.warnings.empty()) v["warnings"] = Strings(r.warnings);
  if (!r.next.empty()) v["next"] = r.next;
  return WriteCompact(v);
}

// Zero failures means "done" even if nothing was done: (0, 0) gives "done", (2, 1) "partial" and
// (0, 3) "failed".
std::string OutcomeStatus(int done, int failed) {
  if (failed == 0) return "done";
  return done > 0 ? "partial" : "failed";
}

std::string summarizeKind(const std::vector<Action>& actions) {
  if (actions.empty()) return {};
  for (const Action& a : actions) {
    if (a.kind != actions.front().kind) return "mixed";
  }
  return actions.front().kind;
}

std::string commonActionScope(const std::vector<Action>& actions) {
  if (actions.empty()) return {};
  for (const Action& a : actions) {
    if (a.scope != actions.front().scope) return "mixed";
  }
  return actions.front().scope;
}

// Leaves out the request's apply and planId, so a preview and the apply call that follows it can
// arrive at the same identifier. The request's own env and headers are hashed unmasked, so a
// changed value there changes the result.
std::string computePlanID(const Request& r, const std::vector<Action>& actions) {
  std::vector<Action> sorted = PublicActions(actions);
  // Status is blanked so that it has no influence on the identifier.
  for (Action& a : sorted) a.status.clear();
  // Sorting makes the identifier independent of the order in which actions with different keys
  // were planned.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Action& a, const Action& b) {
    return ActionPlanKey(a) < ActionPlanKey(b);
  });
  json::Value v = json::Value::object();
  v["op"] = r.op;
  v["source"] = r.source;
  v["kind"] = r.kind;
  // Taken from the actions, not from the request, so the identifier reflects the scope they
  // actually carry, or "mixed".
  v["scope"] = commonActionScope(actions);
  v["mode"] = r.mode;
  v["name"] = r.name;
  v["transport"] = r.transport;
  v["command"] = r.command;
  if (!r.args.empty()) v["args"] = Strings(r.args);
  if (r.env && !r.env->empty()) v["env"] = Table(*r.env);
  if (r.headers && !r.headers->empty()) v["headers"] = Table(*r.headers);
  v["tier"] = r.tier;
  v["replace"] = r.replace;
  v["strict"] = r.strict();
  json::Value list = json::Value::array();
  for (const Action& a : sorted) list.push_back(ActionJSON(a));
  v["actions"] = std::move(list);
  std::string hex = Sha256Hex(WriteCompact(v));
  return "sha256:" + hex.substr(0, 32);
}

}  // namespace vusk::installsource
