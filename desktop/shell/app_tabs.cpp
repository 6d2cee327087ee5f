// The tab methods of the page: opening, listing, switching, reordering and closing tabs.
#include "desktop/shell/app.h"
#include "internal/base/log.h"

namespace vusk::desktop {

namespace {

Result<std::string> TabIDArg(const json::Value& args) {
  if (args.empty() || !args[0].is_string()) return Error::New("tab id must be a string");
  return args[0].get<std::string>();
}

Result<std::vector<std::string>> TabIDListArg(const json::Value& args) {
  if (args.empty() || !args[0].is_array()) return Error::New("tab ids must be a list");
  std::vector<std::string> ids;
  for (const json::Value& v : args[0]) {
    if (!v.is_string()) return Error::New("tab ids must be strings");
    ids.push_back(v.get<std::string>());
  }
  return ids;
}

Result<std::string> StringArgAt(const json::Value& args, size_t i, const char* what) {
  if (args.size() <= i || !args[i].is_string()) return Error::New(std::string(what) + " must be a string");
  return args[i].get<std::string>();
}

json::Value Nothing() { return json::Value(); }

}  // namespace

void registerTabMethods(App& app) {
  BoundMethods& m = app.methods();
  TabRegistry& tabs = app.tabs();
  m.Register("ListTabs", [&tabs](const json::Value&) -> Result<json::Value> { return tabs.ListTabs(); });
  m.Register("OpenProjectTab", [&tabs](const json::Value& args) -> Result<json::Value> {
    const std::string root = VUSK_TRY(StringArgAt(args, 0, "project root"));
    const std::string topic = VUSK_TRY(StringArgAt(args, 1, "topic id"));
    return tabs.OpenProjectTab(root, topic);
  });
  m.Register("OpenGlobalTab", [&tabs](const json::Value& args) -> Result<json::Value> {
    return tabs.OpenGlobalTab(VUSK_TRY(StringArgAt(args, 0, "topic id")));
  });
  m.Register("OpenTopicSession", [&tabs](const json::Value& args) -> Result<json::Value> {
    return tabs.OpenTopicSession(VUSK_TRY(StringArgAt(args, 0, "scope")), VUSK_TRY(StringArgAt(args, 1, "project root")),
                                 VUSK_TRY(StringArgAt(args, 2, "topic id")), VUSK_TRY(StringArgAt(args, 3, "session path")));
  });
  m.Register("ActivateTopic", [&tabs](const json::Value& args) -> Result<json::Value> {
    return tabs.ActivateTopic(VUSK_TRY(StringArgAt(args, 0, "scope")), VUSK_TRY(StringArgAt(args, 1, "project root")),
                              VUSK_TRY(StringArgAt(args, 2, "topic id")), VUSK_TRY(StringArgAt(args, 3, "session path")));
  });
  using BlankOpening = Result<json::Value> (TabRegistry::*)(const std::string&, const std::string&);
  for (auto [name, open] : {std::pair<const char*, BlankOpening>{"EnsureBlankTab", &TabRegistry::EnsureBlankTab},
                            {"CreateBlankTab", &TabRegistry::CreateBlankTab},
                            {"EnsureBlankSurface", &TabRegistry::EnsureBlankSurface},
                            {"CreateBlankSurface", &TabRegistry::CreateBlankSurface}}) {
    m.Register(name, [&tabs, open](const json::Value& args) -> Result<json::Value> {
      return (tabs.*open)(VUSK_TRY(StringArgAt(args, 0, "scope")), VUSK_TRY(StringArgAt(args, 1, "project root")));
    });
  }
  m.Register("RunShellForTab", [&tabs](const json::Value& args) -> Result<json::Value> {
    tabs.RunShellForTab(VUSK_TRY(StringArgAt(args, 0, "tab id")), VUSK_TRY(StringArgAt(args, 1, "command")));
    return Nothing();
  });
  // The tab shown is the one the page's proxy reaches: its child is started and made the target.
  m.Register("SetActiveTab", [&tabs, &serve = app.tabServe()](const json::Value& args) -> Result<json::Value> {
    const std::string id = VUSK_TRY(TabIDArg(args));
    VUSK_TRY(tabs.SetActiveTab(id));
    if (serve.proxyRunning()) {
      if (auto e = serve.ensure(id); e.ok()) {
        serve.setActiveAddr(e->addr);
      } else {
        log::Warn("desktop", "vusk: active tab serve", {{"tab", id}, {"err", e.error().Text()}});
      }
    }
    return Nothing();
  });
  m.Register("ReorderTabs", [&tabs](const json::Value& args) -> Result<json::Value> {
    VUSK_TRY(tabs.ReorderTabs(VUSK_TRY(TabIDListArg(args))));
    return Nothing();
  });
  m.Register("CloseTab", [&tabs](const json::Value& args) -> Result<json::Value> {
    VUSK_TRY(tabs.CloseTab(VUSK_TRY(TabIDArg(args))));
    return Nothing();
  });
}

}  // namespace vusk::desktop
