// What a workspace's own files may not do before the user trusts the workspace: start programs
// (tool servers, language servers, a status line command, another shell or search program) or
// widen what runs unasked (permission mode and allow rules, a weaker sandbox, network settings,
// chat bots). Narrowing settings (deny and ask rules, a stricter sandbox) apply at once.
#include <algorithm>

#include "internal/config/load.h"
#include "internal/i18n/format.h"

namespace vusk::config {
namespace {

class HoldBack {
 public:
  explicit HoldBack(toml::table* doc) : doc_(doc) {}

  // Removes `section.key` (or the whole `section` for an empty key) when `widens` says so.
  template <typename Pred>
  void Key(std::string_view section, std::string_view key, Pred widens) {
    toml::table* t = (*doc_)[section].as_table();
    if (key.empty()) {
      if (doc_->get(section) == nullptr) return;
      if (widens(*doc_->get(section))) Record(std::string(section));
      doc_->erase(section);
      return;
    }
    if (t == nullptr || t->get(key) == nullptr) return;
    if (widens(*t->get(key))) Record(std::string(section) + "." + std::string(key));
    t->erase(key);
  }
  // The same for a key of a nested table, `outer.inner.key`.
  template <typename Pred>
  void NestedKey(std::string_view outer, std::string_view inner, std::string_view key,
                 Pred widens) {
    toml::table* t = (*doc_)[outer][inner].as_table();
    if (t == nullptr || t->get(key) == nullptr) return;
    if (widens(*t->get(key))) {
      Record(std::string(outer) + "." + std::string(inner) + "." + std::string(key));
    }
    t->erase(key);
  }

  StringList Take() { return std::move(held_); }

 private:
  void Record(std::string key) {
    if (std::find(held_.begin(), held_.end(), key) == held_.end()) held_.push_back(std::move(key));
  }
  toml::table* doc_;
  StringList held_;
};

bool Always(const toml::node&) { return true; }

bool NonEmptyArray(const toml::node& n) {
  const toml::array* a = n.as_array();
  return a == nullptr || !a->empty();
}

StringList Strings(const toml::node& n) {
  StringList out;
  if (const toml::array* a = n.as_array()) {
    for (const toml::node& e : *a) {
      if (auto s = e.value<std::string>()) out.push_back(*s);
    }
  }
  return out;
}

}  // namespace

StringList holdBackUntrustedSettings(toml::table* project, const Config& user) {
  HoldBack h(project);
  h.Key("plugins", "", Always);
  h.Key("lsp", "servers", Always);
  h.Key("lsp", "enabled",
        [&](const toml::node& n) { return n.value_or(false) && !user.LSP.Enabled; });
  h.Key("statusline", "command", Always);
  h.NestedKey("tools", "shell", "path", Always);
  h.NestedKey("tools", "search", "rg_path", Always);
  h.Key("permissions", "mode",
        [&](const toml::node& n) { return n.value_or(std::string()) != user.Permissions.Mode; });
  h.Key("permissions", "allow", NonEmptyArray);
  // A stricter sandbox applies; one that lets more through waits.
  if (auto bash = (*project)["sandbox"]["bash"].value<std::string>();
      bash && *bash == "off" && user.BashMode() != "off") {
    h.Key("sandbox", "bash", Always);
  }
  if (const toml::node* n = (*project)["sandbox"]["allow_write"].node()) {
    StringList extra = Strings(*n);
    bool wider = std::any_of(extra.begin(), extra.end(), [&](const std::string& p) {
      return std::find(user.Sandbox.AllowWrite.begin(), user.Sandbox.AllowWrite.end(), p) ==
             user.Sandbox.AllowWrite.end();
    });
    if (wider) h.Key("sandbox", "allow_write", Always);
  }
  if (auto net = (*project)["sandbox"]["network"].value<bool>();
      net && *net && !user.Sandbox.Network) {
    h.Key("sandbox", "network", Always);
  }
  h.Key("sandbox", "workspace_root", [&](const toml::node& n) {
    return n.value_or(std::string()) != user.Sandbox.WorkspaceRoot;
  });
  h.Key("network", "", Always);
  h.Key("bot", "", Always);
  return h.Take();
}

void keepUserRulesUnderProject(Config* cfg, const PermissionsConfig& user) {
  auto merge = [](StringList* into, const StringList& base) {
    StringList out = base;
    for (const std::string& r : *into) {
      if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
    }
    *into = std::move(out);
  };
  merge(&cfg->Permissions.Deny, user.Deny);
  merge(&cfg->Permissions.Ask, user.Ask);
}

std::string untrustedSettingsNotice(const Config& cfg, const i18n::Messages& m) {
  if (cfg.HeldBackProjectKeys.empty()) return {};
  std::string keys;
  for (const std::string& k : cfg.HeldBackProjectKeys) {
    if (!keys.empty()) keys += ", ";
    keys += k;
  }
  return i18n::Format(m.ProjectSettingsUntrustedFmt, {i18n::FormatArg(keys)});
}

}  // namespace vusk::config
