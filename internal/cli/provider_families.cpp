/*
 * Runs the setup dialogues that turn menu picks into provider entries. selectEnabledProviders
 * merges the loaded entries with the built-in ones, groups them into families and shows one menu:
 * the families, then two rows for endpoints of the user's own. A picked family goes through a
 * probe entry, a key prompt and a model listing before buildFamilyEntries splits the chosen models
 * back over the family's members. An endpoint of the user's own goes through CompatDialogue, where
 * a listing that fails or comes back empty turns into typed answers. Keys typed on the way go to
 * config::setStoredEnv under the variable name that the entry holds in APIKeyEnv.
 */
#include "internal/cli/provider_families.h"

#include <algorithm>
#include <set>

#include <openssl/evp.h>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/config/dotenv.h"
#include "internal/config/fetch.h"
#include "internal/config/pricing.h"
#include "internal/config/provider_names.h"
#include "internal/config/stored_env.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/netclient/url.h"
#include "internal/provider/openai/models.h"
#include "internal/tui/width.h"

namespace vusk::cli {
namespace {

using config::ProviderEntry;
using i18n::M;
using i18n::Sprintf;

// Only the first four digest bytes are used, two hex digits each, high half first: a byte 0x3f
// adds "3f". The same text gives the same eight digits, so providerSlug can use them as a
// repeatable name.
std::string Sha1Hex8(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 4 && i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The two kinds of endpoint of the user's own differ only in these.
using MessageText = std::string i18n::Messages::*;
// The messages are held as pointers to members, not as strings, so the tables can be constexpr and
// Text() looks the words up in M() at the moment they are shown.
struct compatFlavour {
  // kind becomes the entry's Kind; prefix starts its name and also fills the placeholder in the
  // listing messages. error_line carries its own ": " because the error text is appended straight
  // to it.
  std::string_view kind, prefix, default_key_env, error_line;
  MessageText method_label, manual, from_url, prompt_base, prompt_key_env, prompt_key,
      prompt_model, fetching, found, failed, select_models, added, empty;
};

// The values are matched to the fields by position. The message pointers all have one type, so two
// swapped lines would still compile and show the wrong prompt.
constexpr compatFlavour kCustom{
    "openai", "custom", "CUSTOM_API_KEY", "custom provider error: ",
    &i18n::Messages::CustomAddMethodLabel, &i18n::Messages::CustomMethodManual,
    &i18n::Messages::CustomMethodURL, &i18n::Messages::CustomPromptBaseURL,
    &i18n::Messages::CustomPromptKeyEnv, &i18n::Messages::CustomPromptAPIKey,
    &i18n::Messages::CustomPromptModel, &i18n::Messages::FetchingModelsFmt,
    &i18n::Messages::FetchModelsSuccessFmt, &i18n::Messages::FetchModelsFailedFmt,
    &i18n::Messages::SelectModelsLabel, &i18n::Messages::CustomAddedFmt,
    &i18n::Messages::CustomFetchEmpty};

constexpr compatFlavour kAnthropic{
    "anthropic", "anthropic", "ANTHROPIC_API_KEY", "anthropic provider error: ",
    &i18n::Messages::AnthropicAddMethodLabel, &i18n::Messages::AnthropicMethodManual,
    &i18n::Messages::AnthropicMethodURL, &i18n::Messages::AnthropicPromptBaseURL,
    &i18n::Messages::AnthropicPromptKeyEnv, &i18n::Messages::AnthropicPromptAPIKey,
    &i18n::Messages::AnthropicPromptModel, &i18n::Messages::AnthropicFetchingModelsFmt,
    &i18n::Messages::AnthropicFetchModelsSuccessFmt, &i18n::Messages::AnthropicFetchModelsFailedFmt,
    &i18n::Messages::AnthropicSelectModelsLabel, &i18n::Messages::AnthropicAddedFmt,
    &i18n::Messages::AnthropicFetchEmpty};

const std::string& Text(MessageText field) { return M().*field; }

// What both dialogues start from. The context window is the same for any model, since neither a
// typed name nor a listed id says anything about its size.
ProviderEntry CompatTemplate(const compatFlavour& f) {
  ProviderEntry e;
  e.Kind = std::string(f.kind);
  e.ContextWindow = 128000;
  return e;
}

// The last step of both dialogues, reached once Name and Model are set. It reports the entry as
// name/model, such as custom-example-com/m1, and hands it back; saving it is left to the caller.
ProviderEntry Added(const setupConsole& con, const compatFlavour& f, ProviderEntry e) {
  writeLine(con.out, "  " + success(Sprintf(Text(f.added), shown(e.Name + "/" + e.Model))));
  return e;
}

// The name the key is saved under in the credentials file, asked until it can be one: a key
// under any other name would be dropped by the save, and lost, while setup reported it saved.
std::string AskKeyEnv(const setupConsole& con, const compatFlavour& f) {
  for (;;) {
    std::string name = ask(*con.in, con.out, Text(f.prompt_key_env), f.default_key_env);
    if (config::isCredentialKey(name)) return name;
    writeLine(con.out, "  " + Sprintf(M().InvalidKeyEnvNameFmt, shown(name)));
    // Tested after the name, so a valid last line counts even when the input ends with it. Without
    // this test a bad last line would lead to asking an ended stream again.
    if (!con.in->good()) return std::string(f.default_key_env);  // input ended: no answer comes
  }
}

// The manual dialogue; empty `base`, `key_env` or `key` are asked for.
Result<ProviderEntry> ManualDialogue(const setupConsole& con, const compatFlavour& f,
                                     std::string base, std::string key_env, std::string key) {
  writeLine(con.out, "");
  if (base.empty()) {
    base = ask(*con.in, con.out, Text(f.prompt_base), "");
    if (base.empty()) return Error::New("base URL is required");
  }
  if (key_env.empty()) key_env = AskKeyEnv(con, f);
  if (key.empty()) key = askSecret(con, Text(f.prompt_key));
  // An empty answer stores nothing, yet the entry still names key_env, so the key can be supplied
  // under that name later.
  if (!key.empty()) config::setStoredEnv(key_env, key);
  std::string model = ask(*con.in, con.out, Text(f.prompt_model), "");
  if (model.empty()) return Error::New("model name is required");
  ProviderEntry e = CompatTemplate(f);
  e.Name = providerSlug(f.prefix, base);
  e.BaseURL = base;
  e.Model = model;
  e.APIKeyEnv = key_env;
  return Added(con, f, std::move(e));
}

// Asks for the endpoint and key, lists its models and lets the user check several, which end up in
// one entry.
Result<ProviderEntry> ListingDialogue(const setupConsole& con, const compatFlavour& f) {
  writeLine(con.out, "");
  std::string base = ask(*con.in, con.out, Text(f.prompt_base), "");
  if (base.empty()) return Error::New("base URL is required");
  std::string key_env = AskKeyEnv(con, f);
  std::string key = askSecret(con, Text(f.prompt_key));
  if (!key.empty()) config::setStoredEnv(key_env, key);
  writeLine(con.out, "  " + faint(Sprintf(Text(f.fetching), f.prefix)));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), con.listTimeout);
  Result<std::vector<std::string>> ids = fetchModelListCompat(ctx, base, key, con);
  cancel();
  if (!ids.ok()) {
    writeLine(con.err, "  " + faint(Sprintf(Text(f.failed), f.prefix, shown(ids.error().Text()))));
    // What was already answered is passed on, so only the model is still asked for. An empty key
    // counts as unanswered and is asked for once more.
    return ManualDialogue(con, f, base, key_env, key);
  }
  if (ids->empty()) {
    writeLine(con.err, "  " + faint(Text(f.empty)));
    return ManualDialogue(con, f, base, key_env, key);
  }
  writeLine(con.out, "  " + success(Sprintf(Text(f.found), ids->size(), f.prefix)));
  std::vector<menuItem> items;
  for (const std::string& id : *ids) items.push_back({id, ""});
  Result<std::vector<int>> picked = con.pickMany(Sprintf(Text(f.select_models), f.prefix), items);
  // A cancelled menu and one confirmed with nothing checked end alike. The check also guarantees
  // that Models.front() below exists.
  if (!picked.ok() || picked->empty()) return Error::New("no models selected");
  ProviderEntry e = CompatTemplate(f);
  e.Name = providerSlug(f.prefix, base);
  e.BaseURL = base;
  // The menu rows were built from ids in the same order, so a picked row number is also an index
  // into ids. The first picked id becomes the entry's current model.
  for (int i : *picked) e.Models.push_back((*ids)[i]);
  e.Model = e.Models.front();
  e.APIKeyEnv = key_env;
  return Added(con, f, std::move(e));
}

Result<ProviderEntry> CompatDialogue(const setupConsole& con, const compatFlavour& f) {
  // The result is the row number: 0 is the manual dialogue, 1 the listing.
  int method = VUSK_TRY(con.pickOne(Text(f.method_label),
                                    {{Text(f.manual), ""}, {Text(f.from_url), ""}}));
  if (method == 1) return ListingDialogue(con, f);
  return ManualDialogue(con, f, "", "", "");
}

// The caller keeps `seen` between calls, which is what removes duplicates across several lists.
// Appending {a, b} and then {b, "", c} leaves a, b, c.
void AppendUnique(std::vector<std::string>* out, std::set<std::string>* seen,
                  const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (id.empty() || !seen->insert(id).second) continue;
    out->push_back(id);
  }
}

// The model choice of one family; the entries it enables.
std::vector<ProviderEntry> ChooseFamilyModels(const setupConsole& con,
                                              const std::vector<ProviderEntry>& members,
                                              const providerFamily& family) {
  ProviderEntry probe = familyProbe(members);
  // Has to come before the listing, because it resolves the key in the probe that the request is
  // then made with.
  ensureProbeKey(con, &probe, family.name);
  std::vector<std::string> ids = fetchOrFallback(con, probe, family.name);
  if (ids.empty()) {
    writeLine(con.err, "  " + faint(Sprintf(M().NoModelsAvailableFmt, family.name)));
    return {};
  }
  std::vector<menuItem> items;
  for (const std::string& id : ids) items.push_back({id, ""});
  Result<std::vector<int>> picked =
      con.pickMany(Sprintf(M().SelectModelsLabel, family.name), items);
  // Cancelling drops just this family. Confirming with nothing chosen has the same effect, as
  // buildFamilyEntries returns no entries for an empty choice.
  if (!picked.ok()) return {};
  std::vector<std::string> chosen;
  for (int i : *picked) chosen.push_back(ids[i]);
  return buildFamilyEntries(probe, members, chosen);
}

}  // namespace

// Matches only the bare names. Names made by providerSlug have a dash after the prefix, as in
// custom-example-com, and so never match.
bool isStaleCustomEntry(const ProviderEntry& e) {
  return (e.Name == "custom" && e.Kind == "openai") ||
         (e.Name == "anthropic" && e.Kind == "anthropic");
}

// Entries already present win over a built-in of the same name and keep their place; the remaining
// built-ins are appended after them.
std::vector<ProviderEntry> withBuiltinFamiliesForLanguage(std::vector<ProviderEntry> entries,
                                                          std::string_view pricing_language) {
  config::Config defaults = config::Default();
  // Set before the pricing call, which receives the language only through this config.
  defaults.Language = std::string(pricing_language);
  config::applyDeepSeekOfficialDefaultPricing(&defaults);
  std::set<std::string> names;
  for (const ProviderEntry& e : entries) names.insert(e.Name);
  for (ProviderEntry& builtin : defaults.Providers) {
    if (!names.contains(builtin.Name)) entries.push_back(std::move(builtin));
  }
  return entries;
}

// The members are stored as indices into `entries`, so the tables are only meaningful together
// with that same, unchanged vector. Families keep the order in which their first entry appears.
familyTables groupByFamily(const std::vector<ProviderEntry>& entries) {
  familyTables t;
  for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
    const ProviderEntry& e = entries[i];
    // An empty family name means the entry stands alone, as a family of one keyed by its own name.
    // All others share one key and so become one menu row.
    const std::string family = config::ProviderFamilyName(e.Name);
    providerFamily f = !family.empty()
                           ? providerFamily{"deepseek", family, "fast & cheap, plus a stronger Pro SKU"}
                           : providerFamily{e.Name, e.Name, ""};
    if (!t.info.contains(f.key)) {
      t.order.push_back(f.key);
      t.info[f.key] = f;
    }
    t.members[f.key].push_back(i);
  }
  return t;
}

// Needs at least one member, since it copies the first for its address and key variable. Its model
// list becomes the union of all members' lists: {a, b} and {b, c} give a, b, c.
ProviderEntry familyProbe(const std::vector<ProviderEntry>& members) {
  ProviderEntry probe = members.front();
  std::vector<std::string> models;
  std::set<std::string> seen;
  for (const ProviderEntry& m : members) AppendUnique(&models, &seen, m.ModelList());
  probe.Models = std::move(models);
  return probe;
}

void ensureProbeKey(const setupConsole& con, ProviderEntry* probe, std::string_view name) {
  if (!probe->APIKeyEnv.empty() && !config::envValue(probe->APIKeyEnv)) {
    writeLine(con.out, "  " + faint(Sprintf(M().FamilyKeyPromptFmt, shown(name))));
    std::string key = askSecret(con, "  " + probe->APIKeyEnv);
    if (!key.empty()) config::setStoredEnv(probe->APIKeyEnv, key);
  }
  // Runs whether or not a key was asked for, and after the store, so that the probe is resolved
  // last.
  probe->ResolveAPIKeyFromProcessEnvForProbe();
}

// The presets are the answer when there is no base URL, when the request fails, and when no listed
// id survives safeModelIds. The result can still be empty, which the caller has to handle.
std::vector<std::string> fetchOrFallback(const setupConsole& con, const ProviderEntry& probe,
                                         std::string_view name) {
  const std::vector<std::string>& presets = probe.Models;
  if (!probe.BaseURL.empty()) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), con.listTimeout);
    openai::FetchModelsOptions options;
    options.Proxy = con.proxy;
    options.Timeout = con.listTimeout;
    Result<config::StringList> listed = config::FetchModels(probe, ctx, options);
    cancel();
    if (listed.ok()) *listed = safeModelIds(std::move(*listed));
    if (listed.ok() && !listed->empty()) {
      writeLine(con.out, "  " + success(Sprintf(M().FetchModelsSuccessFmt, listed->size(), shown(name))));
      return *listed;
    }
    if (!presets.empty()) {
      writeLine(con.err, "  " + faint(Sprintf(M().FetchModelsUsingPresetsFmt, shown(name))));
    }
  }
  return presets;
}

// Splits the chosen ids by the member that lists them, giving one entry per member concerned. With
// members A {x, y} and B {z}, probe A and the choice z, x, w, the result is B {z}, then A {x, w}:
// w belongs to nobody and goes to the probe's name.
std::vector<ProviderEntry> buildFamilyEntries(const ProviderEntry& probe,
                                              const std::vector<ProviderEntry>& members,
                                              const std::vector<std::string>& chosen) {
  std::map<std::string, ProviderEntry> by_name;
  by_name[probe.Name] = probe;
  std::map<std::string, std::string> owner;
  for (const ProviderEntry& m : members) {
    // Replaces the probe's copy when a member has the same name, so the result is built from the
    // member itself and not from the probe with its merged list.
    by_name[m.Name] = m;
    // If two members list the same id, the later one owns it.
    for (const std::string& id : m.ModelList()) owner[id] = m.Name;
  }
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> groups;
  for (const std::string& id : chosen) {
    auto it = owner.find(id);
    const std::string& name = it == owner.end() ? probe.Name : it->second;
    // Records the first use of a name, because the map would otherwise give alphabetical order
    // instead of the order of choice.
    if (!groups.contains(name)) order.push_back(name);
    groups[name].push_back(id);
  }
  std::vector<ProviderEntry> out;
  for (const std::string& name : order) {
    ProviderEntry e = by_name[name];
    const std::vector<std::string>& group = groups[name];
    e.Models = group;
    e.Model = group.front();
    // A default that was not chosen would point outside the entry's own list, so the first chosen
    // model replaces it.
    if (std::find(group.begin(), group.end(), e.Default) == group.end()) e.Default = group.front();
    out.push_back(std::move(e));
  }
  return out;
}

std::string providerSlug(std::string_view prefix, std::string_view base_url) {
  Result<netclient::ParsedURL> url = netclient::ParseURL(base_url);
  std::string host;
  if (url.ok() && !url->host.empty()) {
    host = url->host;
    if (!url->port.empty()) host += ":" + url->port;
  }
  if (host.empty()) return std::string(prefix) + "-" + Sha1Hex8(base_url);
  std::string_view h = host;
  if (h.starts_with("www.")) h.remove_prefix(4);
  std::string lower = ToLowerASCII(h);
  std::string text;
  for (unsigned char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      text += static_cast<char>(c);
    } else if (!text.empty() && text.back() != '-') {
      // A run of other characters becomes a single dash, and none is written at the start; a
      // trailing one is removed after the loop.
      text += '-';
    }
  }
  while (!text.empty() && text.back() == '-') text.pop_back();
  return std::string(prefix) + "-" + text;
}

// Drops an id that can't be shown unchanged instead of repairing it, since a repaired id would no
// longer be the name the server listed. The order of the rest is kept.
std::vector<std::string> safeModelIds(std::vector<std::string> ids) {
  std::erase_if(ids, [](const std::string& id) {
    return id.find_first_of("\n\t") != std::string::npos || tui::Sanitize(id) != id;
  });
  return ids;
}

// Tries the candidate addresses in order. The first that answers ends the search, even with an
// empty list. Only an endpoint miss moves on to the next; any other error is returned at once. The
// one context spans all attempts, so its time limit covers them together.
Result<std::vector<std::string>> fetchModelListCompat(const Context& ctx, std::string_view base_url,
                                                      std::string_view api_key,
                                                      const setupConsole& con) {
  config::StringList candidates = VUSK_TRY(config::BuildModelFetchURLs(base_url, ""));
  openai::FetchModelsOptions options;
  options.Proxy = con.proxy;
  options.Timeout = con.listTimeout;
  std::optional<Error> last;
  for (const std::string& url : candidates) {
    Result<std::vector<std::string>> ids = openai::FetchModels(ctx, url, api_key, options);
    if (ids.ok()) return safeModelIds(std::move(*ids));
    last = std::move(ids).error();
    if (!openai::IsModelFetchEndpointMiss(*last)) return *last;
  }
  log::Debug("setup", "model-list probe: all candidates missed",
             {{"base_url", std::string(base_url)}, {"err", last ? last->Text() : ""}});
  // Misses everywhere count as an empty list, not an error, which sends the listing dialogue to
  // its manual questions with the "empty" message.
  return std::vector<std::string>{};
}

Result<ProviderEntry> promptCustomProvider(const setupConsole& con) {
  return CompatDialogue(con, kCustom);
}

Result<ProviderEntry> promptAnthropicProvider(const setupConsole& con) {
  return CompatDialogue(con, kAnthropic);
}

Result<std::vector<ProviderEntry>> selectEnabledProviders(const setupConsole& con,
                                                          const std::vector<ProviderEntry>& loaded,
                                                          std::string_view pricing_language) {
  std::vector<ProviderEntry> kept;
  for (const ProviderEntry& e : loaded) {
    if (isStaleCustomEntry(e)) {
      writeLine(con.err, "  " + faint(Sprintf(M().SkipStaleCustomEntryFmt, shown(e.Name), shown(e.BaseURL))));
      continue;
    }
    kept.push_back(e);
  }
  const std::vector<ProviderEntry> candidates =
      withBuiltinFamiliesForLanguage(std::move(kept), pricing_language);
  const familyTables families = groupByFamily(candidates);
  std::vector<menuItem> items;
  for (const std::string& key : families.order) {
    const providerFamily& f = families.info.at(key);
    items.push_back({f.name, f.desc});
  }
  items.push_back({M().CustomProviderLabel, M().CustomProviderDesc});
  items.push_back({M().AnthropicProviderLabel, M().AnthropicProviderDesc});
  std::vector<int> picked = VUSK_TRY(con.pickMany(M().SelectProvidersLabel, items));
  // Entries come out in menu order whatever order the picker reports. The dialogues run in that
  // order too, families first.
  std::sort(picked.begin(), picked.end());

  const int n_families = static_cast<int>(families.order.size());
  std::vector<ProviderEntry> out;
  for (int pick : picked) {
    // The two extra rows follow the families. With three families, picks 0 to 2 are families, 3 is
    // kCustom and 4 is kAnthropic.
    if (pick >= n_families) {
      const compatFlavour& f = pick == n_families ? kCustom : kAnthropic;
      Result<ProviderEntry> e = CompatDialogue(con, f);
      if (!e.ok()) {
        writeLine(con.err, std::string(f.error_line) + shown(e.error().Text()));
        // One failed dialogue costs only its own entry; the other picks still go ahead.
        continue;
      }
      out.push_back(std::move(*e));
      continue;
    }
    const std::string& key = families.order[pick];
    std::vector<ProviderEntry> members;
    // The indices refer to `candidates`, the vector that was grouped, and not to `loaded`, which
    // may hold skipped entries and lacks the added built-ins.
    for (int i : families.members.at(key)) members.push_back(candidates[i]);
    for (ProviderEntry& e : ChooseFamilyModels(con, members, families.info.at(key)))
      out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vusk::cli
