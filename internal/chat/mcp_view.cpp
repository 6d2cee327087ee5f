// The plain-text listing of /mcp list: each connected server with its prompts and resources
// beneath, then each failed server.
#include <algorithm>
#include <map>
#include <set>

#include "internal/base/strings.h"
#include "internal/chat/mcp_manager.h"
#include "internal/chat/textfit.h"
#include "internal/chat/theme.h"
#include "internal/chat/view_helpers.h"
#include "internal/i18n/format.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

// The cap applies to prompts and to resources separately, so one server can show up to twelve
// items; viewMore states how many were left out of each list.
constexpr int mcpMaxItemsPerSection = 6;

std::string bold(std::string_view text) {
  return colorEnabled() ? "\x1b[1m" + std::string(text) + "\x1b[0m" : std::string(text);
}

// The reference and its description share one line when the description is not empty and at least
// 30 columns remain after the indent; otherwise the reference gets the whole room. At width 80
// with an indent of 6, avail is 74, the description gets 37 and the reference 35, with two spaces
// between.
void writeMCPItem(std::string& b, int width, const std::string& indent, const std::string& ref, const std::string& desc) {
  const std::string r = viewSafeLine(ref), d = viewSafeLine(desc);
  const int avail = std::max(1, width - tui::StringWidth(indent));
  if (!d.empty() && avail >= 30) {
    int descBudget = std::min(avail / 2, 40);
    int refBudget = avail - descBudget - 2;
    // Applies when avail is 30 to 34. The reference is raised to 16 columns and the description
    // takes the rest, where 18 is those 16 plus the two spaces: avail 30 gives 16 and 12 instead
    // of 13 and 15.
    if (refBudget < 16) {
      refBudget = 16;
      descBudget = avail - 18;
    }
    b += indent + compactMiddle(r, refBudget);
    if (descBudget >= 12) b += "  " + viewMeta(viewCompactText(d, descBudget));
  } else {
    b += indent + compactMiddle(r, avail);
  }
  b += "\n";
}

void writeMCPPromptList(std::string& b, int width, const std::vector<const plugin::Prompt*>& prompts) {
  b += viewSubhead("    prompts") + "\n";
  const int shown = std::min<int>(mcpMaxItemsPerSection, static_cast<int>(prompts.size()));
  for (int i = 0; i < shown; ++i) writeMCPItem(b, width, "      ", "/" + prompts[static_cast<size_t>(i)]->Name, prompts[static_cast<size_t>(i)]->Description);
  if (static_cast<int>(prompts.size()) > shown) b += "    " + viewMore(static_cast<int>(prompts.size()) - shown, "prompts") + "\n";
}

// The label is the trimmed name, or the trimmed description when the name is blank. The MIME type
// follows in brackets, or stands alone without brackets when both are blank.
void writeMCPResourceList(std::string& b, int width, const std::vector<const plugin::Resource*>& resources) {
  b += viewSubhead("    resources") + "\n";
  const int shown = std::min<int>(mcpMaxItemsPerSection, static_cast<int>(resources.size()));
  for (int i = 0; i < shown; ++i) {
    const plugin::Resource& r = *resources[static_cast<size_t>(i)];
    std::string label(TrimSpace(r.Name));
    if (label.empty()) label = std::string(TrimSpace(r.Description));
    if (!r.MimeType.empty()) label = label.empty() ? r.MimeType : label + " [" + r.MimeType + "]";
    writeMCPItem(b, width, "      ", "@" + r.Server + ":" + r.URI, label);
  }
  if (static_cast<int>(resources.size()) > shown) b += "    " + viewMore(static_cast<int>(resources.size()) - shown, "resources") + "\n";
}

void writeMCPServer(std::string& b, int width, const plugin::ServerStatus& s, const std::vector<const plugin::Prompt*>& prompts,
                    const std::vector<const plugin::Resource*>& resources) {
  const std::string meta = i18n::Sprintf("(%s)  %s · %s · %s", s.Transport.empty() ? "unknown" : viewSafeLine(s.Transport),
                                         countText(s.Tools, "tool"), countText(static_cast<int>(prompts.size()), "prompt"),
                                         countText(static_cast<int>(resources.size()), "resource"));
  // The name gets what the meta text leaves over. The 7 columns are the indent of four, the mark,
  // and the spaces before and after the name, so a change to the line's layout below must change
  // this number too.
  const std::string name = viewCompactText(viewSafeLine(s.Name), std::max(1, width - tui::StringWidth(meta) - 7));
  b += "    " + paint(activeCLITheme().accent, "✓") + " " + bold(name) + " " + viewMeta(meta) + "\n";
  if (!prompts.empty()) writeMCPPromptList(b, width, prompts);
  if (!resources.empty()) writeMCPResourceList(b, width, resources);
}

void writeMCPFailure(std::string& b, int width, const plugin::Failure& f) {
  std::string meta = i18n::Sprintf("(%s)  %s", f.Transport.empty() ? "unknown" : viewSafeLine(f.Transport), viewSafeLine(f.Error));
  const std::string name = viewCompactText(viewSafeLine(f.Name), std::max(1, width - tui::StringWidth(meta) - 7));
  // The meta text is cut after the name because its room depends on the name's final width: at
  // width 80, a name of 10 columns leaves 60.
  meta = compactEnd(meta, std::max(1, width - tui::StringWidth(name) - 10));
  b += "    " + paint(activeCLITheme().warn, "!") + " " + bold(name) + " " + viewMeta(meta) + "\n";
}

}  // namespace

// Only a plain "s" is added, so the noun must form its plural that way. Zero takes the plural: "0
// tools".
std::string countText(int n, const std::string& noun) {
  return n == 1 ? "1 " + noun : std::to_string(n) + " " + noun + "s";
}

std::string renderMCPStatus(int width, const std::vector<plugin::ServerStatus>& servers,
                            const std::vector<plugin::Prompt>& prompts, const std::vector<plugin::Resource>& resources,
                            const std::vector<plugin::Failure>& failures) {
  const int w = width <= 0 ? 80 : width;
  std::string b = viewHeader("MCP servers (%d)", static_cast<int>(servers.size())) + "\n";
  // The maps hold pointers into the caller's vectors, which stay unchanged for the whole call, so
  // nothing is copied and input order is kept within each server.
  std::map<std::string, std::vector<const plugin::Prompt*>> promptsBy;
  std::map<std::string, std::vector<const plugin::Resource*>> resourcesBy;
  for (const plugin::Prompt& p : prompts) promptsBy[p.Server].push_back(&p);
  for (const plugin::Resource& r : resources) resourcesBy[r.Server].push_back(&r);
  std::set<std::string> listed;
  for (const plugin::ServerStatus& s : servers) {
    listed.insert(s.Name);
    // Indexing creates an empty list for a server without prompts or resources, and writeMCPServer
    // then leaves that section out.
    writeMCPServer(b, w, s, promptsBy[s.Name], resourcesBy[s.Name]);
  }
  // Servers that own prompts or resources but are not listed, in ascending name order.
  std::set<std::string> extra;
  for (const plugin::Failure& f : failures) listed.insert(f.Name);  // a server that ended is not listed as connected
  // The name is already a key here, so indexing inserts nothing while the map is being walked. The
  // set merges a name that owns both prompts and resources into one entry.
  for (const auto& [name, _] : promptsBy) if (!listed.contains(name) && !promptsBy[name].empty()) extra.insert(name);
  for (const auto& [name, _] : resourcesBy) if (!listed.contains(name) && !resourcesBy[name].empty()) extra.insert(name);
  for (const std::string& name : extra) {
    plugin::ServerStatus bare;
    // The transport stays empty, so the line reads "(unknown)". These servers are not part of the
    // count in the header.
    bare.Name = name;
    writeMCPServer(b, w, bare, promptsBy[name], resourcesBy[name]);
  }
  for (const plugin::Failure& f : failures) writeMCPFailure(b, w, f);
  while (!b.empty() && b.back() == '\n') b.pop_back();
  return b;
}

}  // namespace vusk::chat
