// What a front end creates the chat bot gateway from: the bot section of the configuration read
// as enabled platforms, one adapter binding per enabled bot connection (or per enabled
// single-platform section where a platform has no connection), channel settings per platform
// and per connection, the runtime id of a connection and the model name. Pure functions of the
// configuration; nothing here keeps state.
//
//   auto [enabled, warnings] = botruntime::EnabledPlatforms(cfg, {"qq"});
//   auto bindings = botruntime::AdapterBindings(cfg, enabled, std::nullopt);
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bot/message.h"
#include "internal/config/config.h"

namespace vusk::botruntime {

struct PlatformMarks {
  std::map<std::string, bool> enabled;
  std::vector<std::string> warnings;  // requested names that are no platform
};

bool PlatformConfigured(const config::Config& cfg, std::string_view platform);
PlatformMarks EnabledPlatforms(const config::Config& cfg, const std::vector<std::string>& requested);
bool HasEnabledPlatform(const std::map<std::string, bool>& enabled);
size_t AllowlistUserCount(const config::BotAllowlist& allowlist);
std::string feishuDomainKey(std::string_view domain);
std::string normalizeToolApprovalMode(std::string_view text);
std::string ConnectionRuntimeID(const config::BotConnectionConfig& c);
std::string ModelName(const config::Config& cfg, std::string_view override_model);
std::string firstNonEmptyString(std::initializer_list<std::string_view> texts);

using ChannelMap = std::map<std::string, bot::ChannelConfig>;
// By platform; the last enabled connection of a platform wins field by field. Absent: none.
std::optional<ChannelMap> ChannelConfigs(const std::vector<config::BotConnectionConfig>& connections,
                                         bool include_model, bool include_workspace_root);
// By connection runtime id. Absent: none.
std::optional<ChannelMap> ConnectionChannelConfigs(const std::vector<config::BotConnectionConfig>& connections,
                                                   bool include_model, bool include_workspace_root);

// One binding per enabled connection of an enabled platform (Feishu/Lark ones only for the asked
// domains), then the sections of enabled platforms that no connection served.
std::vector<bot::AdapterBinding> AdapterBindings(const config::Config& cfg, const std::map<std::string, bool>& enabled,
                                                 const std::optional<std::set<std::string>>& feishu_domains);

// The gateway's allowlist from the configuration's.
bot::AllowlistConfig AllowlistFromConfig(const config::BotAllowlist& a);

}  // namespace vusk::botruntime
