// Tool servers of the outside tool CC-Switch, read only: its SQLite database (through the
// `sqlite3` program, read-only, never opened here) or, in older versions, its JSON files, all in
// ~/.cc-switch. Only the servers switched on for Codex are taken; nothing of that folder is ever
// written.
//
//   std::vector<config::PluginEntry> servers = VUSK_TRY(config::LoadCCSwitchMCP());
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/config/config.h"

namespace vusk::config {

// An outside server with whether importing it is advised and why (or why not).
struct MCPImportCandidate {
  PluginEntry Entry;
  bool Recommended = true;
  std::vector<std::string> Reasons;
};

// The Codex-enabled servers of ~/.cc-switch. Errors start with "cc-switch import: ".
Result<std::vector<PluginEntry>> LoadCCSwitchMCP();
Result<std::vector<MCPImportCandidate>> LoadCCSwitchMCPCandidates();

// The steps, each testable on a folder or file of its own.
Result<std::vector<PluginEntry>> loadCCSwitchMCPFromRoot(const std::string& root);
Result<std::vector<PluginEntry>> loadCCSwitchMCPDB(const std::string& db);
Result<std::vector<PluginEntry>> ccSwitchRowsToPlugins(const json::Value& rows);
Result<std::vector<PluginEntry>> loadCCSwitchLegacyConfig(const std::string& path);
PluginEntry pluginFromMCPServerObject(const std::string& name, const json::Value& server);
MCPImportCandidate classifyMCPImportCandidate(const PluginEntry& entry);
bool isCommonDocMCP(const std::string& lower_name);

}  // namespace vusk::config
