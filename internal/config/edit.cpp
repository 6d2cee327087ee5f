// Choice, appearance and flag setters.
#include <functional>
#include <initializer_list>
#include <utility>

#include "internal/base/format.h"
#include "internal/config/accessors.h"
#include "internal/config/edit.h"
#include "internal/config/pricing.h"
#include "internal/config/strutil.h"

namespace vusk::config {
namespace {

// One accepted input (already normalised) and the value it stores; an empty value unsets.
struct Alias {
  // Must be written trimmed and in lower case: SetChoice compares it with the normalised input, so
  // "On" in a table would never match.
  std::string_view input;
  std::string_view stored;
};

// Matches the normalised value against the aliases and stores the result through `field`;
// unknown input fails with "<what> %q: must be <choices>" and leaves the document unchanged.
Status SetChoice(std::string* field, std::string_view raw, std::initializer_list<Alias> aliases,
                 std::string_view what, std::string_view choices) {
  // Normalising here lets the tables list one spelling per alias: " ASK " becomes "ask", which
  // SetAutoPlan stores as "on".
  const std::string value = TrimLower(raw);
  for (const Alias& a : aliases) {
    if (a.input == value) {
      *field = std::string(a.stored);
      return Ok();
    }
  }
  // Quotes the raw input, not the normalised one, so the user sees what was typed. Reached only
  // when no alias matched, so the field has not been written.
  return Error::New(std::string(what) + " " + Quote(raw) + ": must be " + std::string(choices));
}

}  // namespace

Status SetAutoPlan(Config* cfg, std::string_view value) {
  // There is no alias for empty input, so a blank value is an error here, unlike in the setters
  // that list "".
  return SetChoice(&cfg->Agent.AutoPlan, value, {{"on", "on"}, {"ask", "on"}, {"off", "off"}},
                   "auto_plan", "off|on");
}

Status SetUIShortcutLayout(Config* cfg, std::string_view value) {
  // Empty input stores the explicit name "classic" instead of unsetting the key. The older and
  // alternative names are folded into two stored values, so "dual_axis" is saved as "desktop".
  return SetChoice(&cfg->UI.ShortcutLayout, value,
                   {{"", "classic"},
                    {"off", "classic"},
                    {"legacy", "classic"},
                    {"classic", "classic"},
                    {"default", "classic"},
                    {"dual", "desktop"},
                    {"desktop", "desktop"},
                    {"dual-axis", "desktop"},
                    {"dual_axis", "desktop"}},
                   "shortcut_layout", "classic|desktop");
}

Status SetLanguage(Config* cfg, std::string_view value) {
  // "auto" and blank input both store an empty string, so code that reads the field must treat
  // empty as automatic and will not meet the word "auto" from this setter.
  VUSK_TRY(SetChoice(&cfg->Language, value, {{"", ""}, {"auto", ""}, {"en", "en"}, {"zh", "zh"}},
                     "language", "auto|en|zh"));
  // Must follow the store, since the helper gets the whole document and would otherwise see the
  // previous language. A rejected value returns at VUSK_TRY and never gets here.
  applyDeepSeekOfficialDefaultPricing(cfg);
  return Ok();
}

Status SetDesktopLanguage(Config* cfg, std::string_view value) {
  VUSK_TRY(SetChoice(&cfg->Desktop.Language, value,
                     {{"", ""}, {"auto", ""}, {"en", "en"}, {"zh", "zh"}}, "desktop language",
                     "auto|en|zh"));
  // Same order as in SetLanguage: the desktop language is already in the document when the pricing
  // helper runs, and a rejected value skips it.
  applyDeepSeekOfficialDefaultPricing(cfg);
  return Ok();
}

Status SetReasoningLanguage(Config* cfg, std::string_view value) {
  // Ten spellings, blank included, would be pointless to tell apart later, so all that mean no
  // fixed language store "". Only "zh" and "en" are stored as words: "Chinese" becomes "zh".
  return SetChoice(&cfg->Agent.ReasoningLanguage, value,
                   {{"zh", "zh"},
                    {"cn", "zh"},
                    {"chinese", "zh"},
                    {"中文", "zh"},
                    {"en", "en"},
                    {"english", "en"},
                    {"", ""},
                    {"auto", ""},
                    {"model", ""},
                    {"detect", ""},
                    {"follow", ""},
                    {"default", ""},
                    {"provider", ""},
                    {"conversation", ""},
                    {"model-default", ""},
                    {"model_default", ""}},
                   "reasoning language", "auto|zh|en");
}

Status SetDesktopLayoutStyle(Config* cfg, std::string_view value) {
  // "workspace" is only an input synonym and is saved as "workbench". A new style needs a table
  // row and a place in the choices text, which is not derived from the table.
  return SetChoice(&cfg->Desktop.LayoutStyle, value,
                   {{"", "classic"},
                    {"classic", "classic"},
                    {"workbench", "workbench"},
                    {"workspace", "workbench"},
                    {"creation", "creation"}},
                   "desktop layout style", "classic|workbench|creation");
}

Status SetDesktopCloseBehavior(Config* cfg, std::string_view value) {
  // Blank input stores "background", so quitting on close has to be asked for with "quit" or
  // "exit".
  return SetChoice(&cfg->Desktop.CloseBehavior, value,
                   {{"", "background"},
                    {"hide", "background"},
                    {"background", "background"},
                    {"quit", "quit"},
                    {"exit", "quit"}},
                   "close behavior", "quit|background");
}

// The older ui.close_behavior is only read as a fallback; writes go to the desktop key.
Status SetUICloseBehavior(Config* cfg, std::string_view value) {
  return SetDesktopCloseBehavior(cfg, value);
}

Status SetDesktopDisplayMode(Config* cfg, std::string_view value) {
  // "minimal" is accepted but saved as "compact", so readers of the field need to handle just two
  // values from this setter.
  return SetChoice(&cfg->Desktop.DisplayMode, value,
                   {{"", "standard"}, {"standard", "standard"}, {"compact", "compact"},
                    {"minimal", "compact"}},
                   "display mode", "standard|compact");
}

Status SetDesktopStatusBarStyle(Config* cfg, std::string_view value) {
  // Singular and plural forms collapse to one stored word, and blank input selects "text".
  return SetChoice(&cfg->Desktop.StatusBarStyle, value,
                   {{"icon", "icon"},
                    {"icons", "icon"},
                    {"", "text"},
                    {"text", "text"},
                    {"label", "text"},
                    {"labels", "text"}},
                   "status bar style", "icon|text");
}

Status SetPermissionMode(Config* cfg, std::string_view value) {
  // Blank input is refused instead of falling back to a mode, so a missing argument cannot change
  // what is permitted.
  return SetChoice(&cfg->Permissions.Mode, value,
                   {{"ask", "ask"}, {"allow", "allow"}, {"deny", "deny"}}, "permission mode",
                   "ask|allow|deny");
}

Status SetDesktopAppearance(Config* cfg, std::string_view theme, std::string_view style) {
  std::string t = TrimLower(theme);
  // A blank theme stores the word "dark", while a blank style below clears its field.
  if (t.empty()) t = "dark";
  if (t != "auto" && t != "dark" && t != "light") {
    return Error::New("desktop theme " + Quote(theme) + ": must be auto|dark|light");
  }
  cfg->Desktop.Theme = t;
  if (TrimSpace(style).empty()) {
    cfg->Desktop.ThemeStyle.clear();
    return Ok();
  }
  // An empty result means the style is unknown. That reading is unambiguous only because blank
  // input has already returned above.
  std::string normalized = normalizeThemeStyle(style);
  if (normalized.empty()) {
    return Error::New("desktop theme style " + Quote(style) +
                      ": must be graphite|aurora|slate|carbon|nocturne|amber");
  }
  cfg->Desktop.ThemeStyle = normalized;
  return Ok();
}

Status SetDesktopStatusBarItems(Config* cfg, const StringList& items) {
  const StringList known = DefaultDesktopStatusBarItems();
  // Collected in a local list, so an unknown item found halfway leaves the stored list untouched.
  // The caller's order is kept.
  StringList out;
  for (const std::string& raw : items) {
    std::string item(TrimSpace(raw));
    // Blank and repeated items are dropped silently, so "a", " a ", "" leaves one "a" if that item
    // is known. Only trimming is applied; the case of the letters is kept.
    if (item.empty() || ListContains(out, item)) continue;
    if (!ListContains(known, item)) return Error::New("status bar item " + Quote(item) + ": unknown item");
    out.push_back(std::move(item));
  }
  // An empty list is never stored by this path, so passing no items resets the bar to the defaults
  // instead of hiding everything.
  cfg->Desktop.StatusBarItems = out.empty() ? known : std::move(out);
  return Ok();
}

// The flag setters return Status although they cannot fail, which lets an EditFile callback return
// them like any other setter.
Status SetDesktopCheckUpdates(Config* cfg, bool on) {
  cfg->Desktop.CheckUpdates = on;
  return Ok();
}
Status SetColdResumePrune(Config* cfg, bool on) {
  cfg->Agent.ColdResumePrune = on;
  return Ok();
}
Status SetDesktopTelemetry(Config* cfg, bool on) {
  cfg->Desktop.Telemetry = on;
  return Ok();
}
Status SetDesktopMetrics(Config* cfg, bool on) {
  cfg->Desktop.Metrics = on;
  return Ok();
}
Status SetExpandThinking(Config* cfg, bool on) {
  cfg->Desktop.ExpandThinking = on;
  return Ok();
}
// Stored in the UI section, whereas SetExpandThinking writes to the Desktop section; the two flags
// are independent.
Status SetShowReasoning(Config* cfg, bool on) {
  cfg->UI.ShowReasoning = on;
  return Ok();
}

}  // namespace vusk::config
