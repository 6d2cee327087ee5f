// `vusk bot`: runs the chat bot gateway in the foreground (`start`), checks the bot configuration
// and asks each connection's token service within a few seconds (`doctor`, text or one JSON
// record per line) and links a WeChat bot account by QR code (`weixin-login`). The gateway itself comes from botgateway::Services.
//
// Invariant: `start` refuses to run without an explicit allowlist (users, or allow_all), and
// where a chat came from is remembered only for messages the gateway's allowlist let through.
//
//   return vusk::cli::botCommand(args, VUSK_VERSION);
#pragma once

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/botgateway/botgateway.h"
#include "internal/botgateway/weixin_login.h"
#include "internal/config/config.h"

namespace vusk::cli {

// Where a bot command writes, what it talks to, and the context that ends `start` besides a
// signal.
struct botIO {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  const botgateway::Services* services = nullptr;  // null: botgateway::DefaultServices()
  Context parent = Context::Background();
  botgateway::LoginPacing loginPacing;
};

int botCommand(const std::vector<std::string>& args, const std::string& version);
int botCommandOn(const botIO& io, const std::vector<std::string>& args, const std::string& version);
int botStart(const botIO& io, const std::vector<std::string>& args, const std::string& version);
int botDoctor(const botIO& io, const std::vector<std::string>& args);
int botWeixinLogin(const botIO& io, const std::vector<std::string>& args);

// The configuration for ".", whose whole bot table is the user file's when that one says
// anything about the bot.
Result<config::Config> loadBotCommandConfig();
// The trimmed text split at commas; nothing for a blank text.
std::vector<std::string> splitBotChannels(const std::string& raw);
// "feishu" and "lark" as the names ask for them; nothing when they name neither.
std::optional<std::set<std::string>> RequestedFeishuDomains(const std::vector<std::string>& names);

}  // namespace vusk::cli
