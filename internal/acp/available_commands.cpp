/*
 * Merges three sources into one map keyed by trimmed name, then turns the result into a JSON
 * update for the editor. The order of the three loops decides who wins a shared name, so it must
 * not change. SendAvailableCommands expects a list that is already built, and AvailableCommandsFor
 * gathers one from a controller.
 */
#include "internal/acp/available_commands.h"

#include <map>

#include "internal/base/strings.h"

namespace vusk::acp {

std::vector<AvailableCommand> BuildAvailableCommands(const std::vector<command::Command>& commands,
                                                     const std::vector<skill::Skill>& skills,
                                                     const std::vector<plugin::Prompt>& prompts) {
  std::map<std::string, AvailableCommand> by_name;  // byte order of names
  // Falls back only when the trimmed description is empty: a blank one on "draft" gives "Run the
  // draft command".
  auto described = [](std::string_view description, const std::string& fallback) {
    std::string d(TrimSpace(description));
    return d.empty() ? fallback : d;
  };
  for (const command::Command& c : commands) {
    std::string name(TrimSpace(c.Name));
    if (name.empty()) continue;
    AvailableCommand entry{name, described(c.Description, "Run the " + name + " command"), std::nullopt};
    if (auto hint = TrimSpace(c.ArgHint); !hint.empty()) entry.Hint = std::string(hint);
    // Assignment, not insertion: of two commands with the same name the later one stays.
    by_name[name] = std::move(entry);
  }
  for (const skill::Skill& s : skills) {
    std::string name(TrimSpace(s.Name));
    // The check also covers skills added earlier in this loop, so the first of two equal skills
    // stays.
    if (name.empty() || by_name.count(name) != 0) continue;
    by_name[name] = {name, described(s.Description, "Run the " + name + " skill"), "instructions"};
  }
  for (const plugin::Prompt& p : prompts) {
    std::string name(TrimSpace(p.Name));
    if (name.empty()) continue;
    AvailableCommand entry{name, described(p.Description, "Run the " + name + " MCP prompt"), std::nullopt};
    if (!p.Args.empty()) entry.Hint = "arguments";
    // Replaces the whole entry, so a command's hint is gone even when the prompt takes no
    // arguments.
    by_name[name] = std::move(entry);
  }
  std::vector<AvailableCommand> out;
  // Moving the entries out is fine because the map is local and dies here.
  for (auto& [name, entry] : by_name) out.push_back(std::move(entry));
  return out;
}

std::vector<AvailableCommand> AvailableCommandsFor(const control::CapabilitiesAPI* controller) {
  if (controller == nullptr) return {};
  std::vector<plugin::Prompt> prompts;
  // Without a host the prompt list stays empty, and commands and skills are still offered.
  if (auto host = controller->Host()) prompts = host->Prompts();
  return BuildAvailableCommands(controller->Commands(), controller->Skills(), prompts);
}

json::Value AvailableCommandsUpdate(const std::vector<AvailableCommand>& commands) {
  json::Value list = json::Value::array();
  for (const AvailableCommand& c : commands) {
    json::Value entry = {{"name", c.Name}, {"description", c.Description}};
    if (c.Hint) entry["input"] = json::Value{{"hint", *c.Hint}};
    list.push_back(std::move(entry));
  }
  return json::Value{{"sessionUpdate", "available_commands_update"}, {"availableCommands", std::move(list)}};
}

void SendAvailableCommands(UpdateSink& sink, const std::vector<AvailableCommand>& commands) {
  if (!commands.empty()) sink.Send(AvailableCommandsUpdate(commands));
}

}  // namespace vusk::acp
