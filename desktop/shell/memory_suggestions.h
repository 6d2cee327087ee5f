// Suggestions for the memory page, mined from a tab's recent saved conversations with fixed local
// text rules (no model call): memory notes for standing rules the lawyer stated ("请记住：…"),
// and skills for workflows that came back in several conversations. Accepting one saves the note
// through the tab's controller or creates the skill's SKILL.md.
//
//   const json::Value view = memorySuggestionsForTab(app, "");   // the active tab
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/memory/memory.h"
#include "internal/skill/skill.h"

namespace vusk::desktop {

class App;

inline constexpr size_t kMaxSuggestionSessions = 12;
inline constexpr size_t kMaxMemorySuggestions = 6;

struct SuggestionSession {
  std::string path;
  std::string id;  // the file name without its extension
  std::vector<std::string> userMessages;
};

struct MemorySuggestion {
  std::string id, name, title, description, type, body, reason;
  std::vector<std::string> evidence;
};

struct SkillSuggestion {
  std::string id, name, description, scope, body, reason;
  std::vector<std::string> evidence;
};

// Up to 12 sessions of `dir`, most recent first; what cannot be listed or loaded is left out.
std::vector<SuggestionSession> loadSuggestionSessions(const std::string& dir);
std::vector<MemorySuggestion> suggestMemories(const memory::Set* set, const std::vector<SuggestionSession>& sessions);
std::vector<SkillSuggestion> suggestSkills(const std::vector<SuggestionSession>& sessions, const std::string& root,
                                           const std::vector<skill::Skill>& skills);

// Lower-case letters and digits, other separators as one '-', at most 56 characters.
std::string asciiSlug(std::string_view text);

json::Value memorySuggestionsForTab(App& app, const std::string& tab_id);
Result<std::string> acceptMemorySuggestionForTab(App& app, const std::string& tab_id, const json::Value& suggestion);
Result<std::string> acceptSkillSuggestionForTab(App& app, const std::string& tab_id, const json::Value& suggestion);

// MemorySuggestions, AcceptMemorySuggestion and AcceptSkillSuggestion, each also …ForTab.
void registerMemorySuggestionMethods(App& app);

}  // namespace vusk::desktop
