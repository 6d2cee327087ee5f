// The settings page's bound methods: arguments checked by type, then handed to DesktopSettings.
#include "desktop/core/bridge.h"
#include "desktop/core/config_fault.h"
#include "desktop/settings/settings_app.h"

namespace vusk::desktop {

namespace {

// The length is tested first, so args[i] is never read past the end of the list. The word in what
// is the name the refusal gives the argument.
Result<std::string> text(const json::Value& args, size_t i, const char* what) {
  if (args.size() <= i || !args[i].is_string()) return Error::New(std::string(what) + " must be a string");
  return args[i].get<std::string>();
}

// Nothing is converted: 1 or "true" is refused.
Result<bool> flag(const json::Value& args, size_t i, const char* what) {
  if (args.size() <= i || !args[i].is_boolean()) return Error::New(std::string(what) + " must be a boolean");
  return args[i].get<bool>();
}

// A value held as floating point, such as 3.0, is refused even though it is whole.
Result<int64_t> integer(const json::Value& args, size_t i, const char* what) {
  if (args.size() <= i || !args[i].is_number_integer()) return Error::New(std::string(what) + " must be an integer");
  return args[i].get<int64_t>();
}

// Integers pass too, so a temperature sent as 1 works as well as 1.0.
Result<double> number(const json::Value& args, size_t i, const char* what) {
  if (args.size() <= i || !args[i].is_number()) return Error::New(std::string(what) + " must be a number");
  return args[i].get<double>();
}

// Null stands for an empty list, but a missing argument is refused. One entry of another type
// refuses the whole list, so a setter never gets part of it.
Result<std::vector<std::string>> texts(const json::Value& args, size_t i, const char* what) {
  if (args.size() <= i || (!args[i].is_array() && !args[i].is_null())) {
    return Error::New(std::string(what) + " must be a list of strings");
  }
  std::vector<std::string> out;
  if (args[i].is_null()) return out;
  for (const json::Value& v : args[i]) {
    if (!v.is_string()) return Error::New(std::string(what) + " must be a list of strings");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Only the outer type is checked here; the members are left to the setter that receives the
// record.
Result<json::Value> record(const json::Value& args, size_t i, const char* what) {
  if (args.size() <= i || !args[i].is_object()) return Error::New(std::string(what) + " must be an object");
  return args[i];
}

// Null, or the tabs that take the change only once their turn is over.
// A refusal because config.toml does not read says where it is wrong, whichever load found it.
// A change the working tabs hold at once names them so (narrowedTabs), never as "after this turn".
Result<json::Value> done(const Status& st) {
  // Both marks are taken before the status is looked at. They live on the thread, so leaving them
  // there after a failed change would let a later call report tabs that it did not touch. The
  // setter has already run by now, since its status is the argument.
  std::vector<std::string> later = takeTabsTakingChangeLater();
  const bool now = takeChangeHeldAtOnce();
  if (!st.ok()) return configSaveRefusal(st.error());
  // With no tab waiting the answer is null, even when the change was marked as held at once. With
  // one waiting tab t1 the answer is laterTabs holding t1, or narrowedTabs holding t1 if the mark
  // was set.
  if (later.empty()) return json::Value();
  return json::Value{{now ? "narrowedTabs" : "laterTabs", later}};
}

// Success answers an empty string where done would answer null, so moving a method from one helper
// to the other changes what the page receives.
Result<json::Value> emptyText(const Status& st) {
  if (!st.ok()) return configSaveRefusal(st.error());
  return json::Value("");
}

}  // namespace

// Binds each page method to one shared DesktopSettings. In the handlers VUSK_TRY returns a wrong
// argument's error from the lambda itself, so the setter is not called unless its arguments have
// the right types. Arguments beyond those a handler reads are ignored.
void RegisterSettingsMethods(BoundMethods& m, SettingsDeps deps) {
  // Each lambda holds its own shared pointer, so the object lives as long as any handler that uses
  // it.
  auto s = std::make_shared<DesktopSettings>(std::move(deps));
  using A = const json::Value&;
  m.Register("Settings", [s](A) -> Result<json::Value> { return s->Settings(); });
  m.Register("DesktopStartupSettings", [s](A) -> Result<json::Value> { return s->DesktopStartupSettings(); });

  // Providers and keys.
  m.Register("SaveProvider", [s](A a) -> Result<json::Value> { return done(s->SaveProvider(VUSK_TRY(record(a, 0, "provider")))); });
  m.Register("AddOfficialProviderAccess", [s](A a) -> Result<json::Value> {
    return emptyText(s->AddOfficialProviderAccess(VUSK_TRY(text(a, 0, "name")), VUSK_TRY(text(a, 1, "key"))));
  });
  m.Register("FetchProviderModels", [s](A a) -> Result<json::Value> {
    // A failed fetch returns its error as it stands, without passing through configSaveRefusal,
    // and success answers the list of models and not the null of a setter.
    config::StringList models = VUSK_TRY(s->FetchProviderModels(VUSK_TRY(record(a, 0, "provider"))));
    return json::Value(models);
  });
  m.Register("DeleteProvider", [s](A a) -> Result<json::Value> { return done(s->DeleteProvider(VUSK_TRY(text(a, 0, "name")))); });
  m.Register("RemoveProviderAccess", [s](A a) -> Result<json::Value> { return done(s->RemoveProviderAccess(VUSK_TRY(text(a, 0, "name")))); });
  // Setting a key answers an empty string while clearing one, below, answers null on success or a
  // record of tabs.
  m.Register("SetProviderKey", [s](A a) -> Result<json::Value> {
    return emptyText(s->SetProviderKey(VUSK_TRY(text(a, 0, "name")), VUSK_TRY(text(a, 1, "key"))));
  });
  m.Register("ClearProviderKey", [s](A a) -> Result<json::Value> { return done(s->ClearProviderKey(VUSK_TRY(text(a, 0, "name")))); });

  // Models, agent and policy.
  m.Register("SetDefaultModel", [s](A a) -> Result<json::Value> { return done(s->SetDefaultModel(VUSK_TRY(text(a, 0, "model")))); });
  m.Register("SetPlannerModel", [s](A a) -> Result<json::Value> { return done(s->SetPlannerModel(VUSK_TRY(text(a, 0, "model")))); });
  m.Register("SetSubagentModel", [s](A a) -> Result<json::Value> { return done(s->SetSubagentModel(VUSK_TRY(text(a, 0, "model")))); });
  m.Register("SetSubagentEffort", [s](A a) -> Result<json::Value> { return done(s->SetSubagentEffort(VUSK_TRY(text(a, 0, "effort")))); });
  m.Register("SetAutoPlan", [s](A a) -> Result<json::Value> { return done(s->SetAutoPlan(VUSK_TRY(text(a, 0, "mode")))); });
  m.Register("SetPermissionMode", [s](A a) -> Result<json::Value> { return done(s->SetPermissionMode(VUSK_TRY(text(a, 0, "mode")))); });
  // Both arguments are strings, so the type check cannot notice them swapped: the list comes
  // first, then the rule.
  m.Register("AddPermissionRule", [s](A a) -> Result<json::Value> {
    return done(s->AddPermissionRule(VUSK_TRY(text(a, 0, "list")), VUSK_TRY(text(a, 1, "rule"))));
  });
  m.Register("RemovePermissionRule", [s](A a) -> Result<json::Value> {
    return done(s->RemovePermissionRule(VUSK_TRY(text(a, 0, "list")), VUSK_TRY(text(a, 1, "rule"))));
  });
  // C++ does not fix the order in which these five arguments are evaluated, so when two are wrong
  // either may be the one named. The writable folders may be null, which means none.
  m.Register("SetSandbox", [s](A a) -> Result<json::Value> {
    return done(s->SetSandbox(VUSK_TRY(text(a, 0, "bash")), VUSK_TRY(flag(a, 1, "network")),
                              VUSK_TRY(text(a, 2, "workspace root")), VUSK_TRY(texts(a, 3, "allow write")),
                              VUSK_TRY(text(a, 4, "shell"))));
  });
  m.Register("SetNetwork", [s](A a) -> Result<json::Value> { return done(s->SetNetwork(VUSK_TRY(record(a, 0, "network")))); });
  // The temperature may be any number, but both step counts must be integers. Ranges are not
  // checked at this level.
  m.Register("SetAgentParams", [s](A a) -> Result<json::Value> {
    return done(s->SetAgentParams(VUSK_TRY(number(a, 0, "temperature")), VUSK_TRY(integer(a, 1, "max steps")),
                                  VUSK_TRY(integer(a, 2, "planner max steps")), VUSK_TRY(text(a, 3, "system prompt"))));
  });
  m.Register("SetColdResumePrune", [s](A a) -> Result<json::Value> { return done(s->SetColdResumePrune(VUSK_TRY(flag(a, 0, "enabled")))); });
  m.Register("SetReasoningLanguage",
             [s](A a) -> Result<json::Value> { return done(s->SetReasoningLanguage(VUSK_TRY(text(a, 0, "language")))); });

  // Desktop preferences.
  m.Register("SetCloseBehavior", [s](A a) -> Result<json::Value> { return done(s->SetCloseBehavior(VUSK_TRY(text(a, 0, "behavior")))); });
  m.Register("SetDisplayMode", [s](A a) -> Result<json::Value> { return done(s->SetDisplayMode(VUSK_TRY(text(a, 0, "mode")))); });
  m.Register("SetStatusBarStyle", [s](A a) -> Result<json::Value> { return done(s->SetStatusBarStyle(VUSK_TRY(text(a, 0, "style")))); });
  // Null arrives at the setter as an empty list; leaving the argument out is refused.
  m.Register("SetStatusBarItems", [s](A a) -> Result<json::Value> { return done(s->SetStatusBarItems(VUSK_TRY(texts(a, 0, "items")))); });
  m.Register("SetDesktopLanguage",
             [s](A a) -> Result<json::Value> { return done(s->SetDesktopLanguage(VUSK_TRY(text(a, 0, "language")))); });
  // No status goes through done here: once the locale is known to be a string, the answer is null.
  m.Register("SetTrayLocale", [s](A a) -> Result<json::Value> {
    s->SetTrayLocale(VUSK_TRY(text(a, 0, "locale")));
    return json::Value();
  });
  m.Register("SetDesktopAppearance", [s](A a) -> Result<json::Value> {
    return done(s->SetDesktopAppearance(VUSK_TRY(text(a, 0, "theme")), VUSK_TRY(text(a, 1, "style"))));
  });
  m.Register("SetDesktopLayoutStyle",
             [s](A a) -> Result<json::Value> { return done(s->SetDesktopLayoutStyle(VUSK_TRY(text(a, 0, "style")))); });
  m.Register("SetDesktopCheckUpdates",
             [s](A a) -> Result<json::Value> { return done(s->SetDesktopCheckUpdates(VUSK_TRY(flag(a, 0, "enabled")))); });
  m.Register("SetDesktopTelemetry", [s](A a) -> Result<json::Value> { return done(s->SetDesktopTelemetry(VUSK_TRY(flag(a, 0, "enabled")))); });
  m.Register("SetDesktopMetrics", [s](A a) -> Result<json::Value> { return done(s->SetDesktopMetrics(VUSK_TRY(flag(a, 0, "enabled")))); });
  m.Register("AnswerPrivacyQuestion",
             [s](A a) -> Result<json::Value> { return done(s->AnswerPrivacyQuestion(VUSK_TRY(flag(a, 0, "allow")))); });
  m.Register("SetExpandThinking", [s](A a) -> Result<json::Value> { return done(s->SetExpandThinking(VUSK_TRY(flag(a, 0, "enabled")))); });
  // Three plain strings again, so the page must keep the order language, theme, style.
  m.Register("MigrateDesktopPreferences", [s](A a) -> Result<json::Value> {
    return done(s->MigrateDesktopPreferences(VUSK_TRY(text(a, 0, "language")), VUSK_TRY(text(a, 1, "theme")),
                                             VUSK_TRY(text(a, 2, "style"))));
  });

  // Hooks.
  m.Register("HooksSettings", [s](A a) -> Result<json::Value> { return s->HooksSettings(VUSK_TRY(text(a, 0, "scope"))); });
  m.Register("SaveHooksSettings", [s](A a) -> Result<json::Value> {
    // The list is tested here because texts would refuse entries that are objects. Null passes and
    // is saved as no hooks. The entries themselves are checked one by one in
    // SaveHooksSettingsForRoot.
    if (a.size() <= 1 || (!a[1].is_array() && !a[1].is_null())) return Error::New("hooks must be a list");
    return done(s->SaveHooksSettings(VUSK_TRY(text(a, 0, "scope")), a[1]));
  });
  // Takes no folder from the page: the project trusted is the one of the active tab.
  m.Register("TrustProjectHooks", [s](A) -> Result<json::Value> { return done(s->TrustProjectHooks()); });

  // Bots.
  m.Register("SetBotSettings", [s](A a) -> Result<json::Value> { return done(s->SetBotSettings(VUSK_TRY(record(a, 0, "bot settings")))); });
  // The name comes first and the secret second; a swap would pass the type check.
  m.Register("SetBotSecret", [s](A a) -> Result<json::Value> {
    return done(s->SetBotSecret(VUSK_TRY(text(a, 0, "name")), VUSK_TRY(text(a, 1, "secret"))));
  });
  m.Register("ClearBotSecret", [s](A a) -> Result<json::Value> { return done(s->ClearBotSecret(VUSK_TRY(text(a, 0, "name")))); });
}

}  // namespace vusk::desktop
