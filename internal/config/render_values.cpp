/*
 * Turns configuration values into TOML text, from single strings and numbers up to whole sections.
 * Strings and keys that are not bare pass through tomlQuote; arrays, inline tables and table
 * headers are assembled from its results, and the section writers from those. The section writers
 * append to a string the caller owns and never clear it, so the order of calls is the order of the
 * document. That order carries meaning: in TOML a key belongs to the last table header above it,
 * so a section's own keys are written before its sub-tables. Nothing here reports an error; text
 * that TOML cannot hold is replaced instead.
 */
#include "internal/config/render_values.h"

#include <cmath>
#include <cstdio>

#include "internal/base/format.h"
#include "internal/config/strutil.h"

namespace vusk::config {
namespace {

void AppendUnicodeEscape(std::string& out, uint32_t cp) {
  char buf[16];
  if (cp < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", cp);
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", cp);
  }
  out += buf;
}

// Gives -1 for anything that is not a hex digit. tomlQuote combines two results without testing
// for that, so it relies on Quote writing two hex digits after each \x.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A text written raw between triple quotes reads back unchanged when it is valid UTF-8, holds no
// backslash, no three quotes in a row, no control character other than tab and line feed, and
// does not end in a quote (which would run into the closing delimiter).
bool RawMultilineSafe(std::string_view text) {
  if (!IsValidUtf8(text)) return false;
  if (text.find('\\') != std::string_view::npos) return false;
  if (text.find("\"\"\"") != std::string_view::npos) return false;
  if (!text.empty() && text.back() == '"') return false;
  // The bytes must be read as unsigned: with a signed char, every byte of a Chinese character
  // would be negative, count as below 0x20 and force the escaped form. A carriage return is
  // refused too, because a TOML reader may normalise line endings inside a multi-line string.
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return false;
  }
  return true;
}

// Expects a value that is not finite. NaN has to be tested first, since every comparison with it
// is false and it would otherwise come out as "inf".
std::string NonFinite(double value) {
  if (std::isnan(value)) return "nan";
  return value < 0 ? "-inf" : "inf";
}

}  // namespace

// Rewrites the output of Quote in a single pass. The surrounding quotes come from Quote as well,
// so callers must not add their own.
std::string tomlQuote(std::string_view text) {
  // Go's %q is the documented form; only its \a, \v and \xNN escapes are foreign to TOML.
  const std::string go = Quote(text);
  std::string out;
  out.reserve(go.size());
  for (size_t i = 0; i < go.size(); ++i) {
    // Characters outside an escape are copied, the enclosing quotes among them. The length test
    // keeps the look at the next character inside the string.
    if (go[i] != '\\' || i + 1 >= go.size()) {
      out += go[i];
      continue;
    }
    // Both characters of an escape are consumed together. For a text of a backslash followed by
    // the letter a, Quote writes two backslashes and then a; taking the pair as one keeps the
    // second backslash and the a from being read as the bell escape.
    const char esc = go[i + 1];
    if (esc == 'a') {
      AppendUnicodeEscape(out, 0x07);
      ++i;
    } else if (esc == 'v') {
      AppendUnicodeEscape(out, 0x0b);
      ++i;
    } else if (esc == 'x' && i + 3 < go.size()) {
      const int byte = HexValue(go[i + 2]) * 16 + HexValue(go[i + 3]);
      // Bytes of 0x80 and above come only from invalid UTF-8, which TOML cannot hold.
      AppendUnicodeEscape(out, byte < 0x80 ? static_cast<uint32_t>(byte) : 0xfffd);
      i += 3;
    } else {
      out += go[i];
      out += esc;
      ++i;
    }
  }
  return out;
}

// A TOML reader drops the line feed directly after the opening quotes. Writing one in both forms
// means that a text which itself begins with a line feed keeps it.
std::string tomlMultilineString(std::string_view text) {
  std::string out = "\"\"\"\n";
  if (RawMultilineSafe(text)) {
    out.append(text);
    out += "\"\"\"";
    return out;
  }
  for (size_t i = 0; i < text.size();) {
    auto [rune, n] = DecodeRune(text, i);
    if (rune < 0) {
      AppendUnicodeEscape(out, 0xfffd);
      i += 1;
      continue;
    }
    i += static_cast<size_t>(n);
    // The continue in each case goes on with the outer loop, so a character handled here does not
    // reach the code below the switch.
    switch (rune) {
      case '\\': out += "\\\\"; continue;
      // Escaping each quote, not just runs of three, means that neither a run nor a final quote
      // can close the string early.
      case '"': out += "\\\""; continue;
      case '\n': out += '\n'; continue;
      case '\t': out += '\t'; continue;
      // Line feeds stay literal but carriage returns do not: a CRLF line end is written as \r
      // followed by a real line feed, which a reader cannot normalise away.
      case '\r': out += "\\r"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    // Control characters without a short escape. Unlike tomlQuote, this form leaves valid
    // non-printable characters such as U+3000 as they are.
    if (rune < 0x20 || rune == 0x7f) {
      AppendUnicodeEscape(out, static_cast<uint32_t>(rune));
    } else {
      AppendRune(out, rune);
    }
  }
  out += "\"\"\"";
  return out;
}

// Places the decimal point by hand so that no exponent can appear. The digits carry neither sign
// nor point; d.point says how many of them stand before the point, and is zero or negative when
// the number starts with zeros after it.
std::string formatFloat(double value) {
  if (!std::isfinite(value)) return NonFinite(value);
  const DecimalDigits d = ShortestDigits(value);
  std::string out = d.negative ? "-" : "";
  const int len = static_cast<int>(d.digits.size());
  // 0.00000025 has the digits "25" and point -6, which gives "0.", six zeros and "25". 0.8 has "8"
  // and point 0, so no zeros are added.
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= len) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point - len), '0');
    out += ".0";
  } else {
    // -2.5 has the digits "25" and point 1: "2", the point, then "5", after the sign already
    // written.
    out += d.digits.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

// Differs from formatFloat in passing the number to FormatFloat, which may use an exponent. A
// whole price such as 2 has no point, so a TOML reader sees an integer, and whatever decodes
// prices has to accept both kinds of number.
std::string formatPriceNumber(double value) {
  if (!std::isfinite(value)) return NonFinite(value);
  return FormatFloat(value);
}

std::string renderBool(bool value) { return value ? "true" : "false"; }

std::string renderStringArray(const StringList& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += tomlQuote(items[i]);
  }
  out += "]";
  return out;
}

// TOML 1.0 wants an inline table on one line and without a trailing comma. The separator therefore
// goes before each entry but the first, and tomlQuote turns line feeds in the values into escapes.
std::string renderStringMap(const StringMap& map) {
  if (map.empty()) return "{}";
  std::string out = "{ ";
  bool first = true;
  for (const auto& [key, value] : map) {  // std::map iterates in byte order
    if (!first) out += ", ";
    first = false;
    out += renderTOMLKeyPart(key);
    out += " = ";
    out += tomlQuote(value);
  }
  out += " }";
  return out;
}

// The ranges are spelled out so that the locale has no say and bytes of 0x80 and above fail. A dot
// must fail as well: written bare, a.b would be a key b inside a table a.
bool isBareTOMLKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

// A key with broken UTF-8 as valid text that stays apart from its neighbours: TOML cannot hold
// the bytes, and writing each as U+FFFD alone would make "go\xff" and "go\xfe" one key,
// which no reader accepts. Each bad byte becomes U+FFFD followed by "x" and its two hex digits.
std::string DistinctValidKey(std::string_view key) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < key.size();) {
    auto [rune, n] = DecodeRune(key, i);
    if (rune >= 0) {
      // Valid characters keep their own bytes; escaping them, where needed, is left to the
      // tomlQuote call in renderTOMLKeyPart.
      out.append(key.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
      continue;
    }
    const unsigned char byte = static_cast<unsigned char>(key[i++]);
    // The x also ends the hex escape before it in this literal; a hex digit in its place would be
    // taken as part of \xBD. For the byte 0xFF the two digits added are kHex[15] and kHex[15],
    // "ff".
    out += "\xEF\xBF\xBDx";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

}  // namespace

std::string renderTOMLKeyPart(std::string_view key) {
  if (isBareTOMLKey(key)) return std::string(key);
  return IsValidUtf8(key) ? tomlQuote(key) : tomlQuote(DistinctValidKey(key));
}

// With no rules the key is only shown in a comment, so a reader finds it absent, not set to an
// empty list. The example is copied as it stands: it must already be TOML and may bring a trailing
// comment.
std::string renderRuleList(std::string_view key, const StringList& rules,
                           std::string_view example) {
  if (rules.empty()) return "# " + std::string(key) + " = " + std::string(example) + "\n";
  return std::string(key) + " = " + renderStringArray(rules) + "\n";
}

// The currency is written as Symbol() gives it, not as the code held in the price: a price in
// "CNY" is written with "¥".
std::string renderPricingInline(const provider::Pricing* price) {
  if (price == nullptr) return "{}";
  return "{ cache_hit = " + formatPriceNumber(price->CacheHit) +
         ", input = " + formatPriceNumber(price->Input) +
         ", output = " + formatPriceNumber(price->Output) +
         ", currency = " + tomlQuote(price->Symbol()) + " }";
}

std::string renderPricingMap(const PriceMap& prices) {
  std::string out;
  for (const auto& [model, price] : prices) {  // byte order
    if (TrimSpace(model).empty()) continue;
    // The result doubles as the marker for the first entry. Blank names skipped at the start leave
    // it empty, so the first model kept still gets the opening brace and not a comma.
    out += out.empty() ? "{ " : ", ";
    // Model names are quoted even when they could stand bare, so a dot in a name does not open a
    // nested table.
    out += tomlQuote(model) + " = " + renderPricingInline(&price);
  }
  return out.empty() ? "{}" : out + " }";
}

// The enabled key has to come before the server tables, or it would belong to the last of them.
// Both ways out leave a blank line at the end.
void renderLSPConfig(std::string& out, const LSPConfig& lsp) {
  out += "[lsp]\n";
  out += std::string("enabled = ") + (lsp.Enabled ? "true" : "false") +
         "   # language server tools; servers launch lazily when used\n";
  if (lsp.Servers.empty()) {
    out += "# [lsp.servers.go]\n# command = \"gopls\"\n# args = []\n# extensions = [\".go\"]\n\n";
    return;
  }
  out += "\n";
  for (const auto& [name, s] : lsp.Servers) {
    // The header is written even if all fields below are empty, so the entry still exists when
    // read back. An empty field gets no line.
    out += "[lsp.servers." + renderTOMLKeyPart(name) + "]\n";
    if (!s.Command.empty()) out += "command = " + tomlQuote(s.Command) + "\n";
    if (!s.Args.empty()) out += "args = " + renderStringArray(s.Args) + "\n";
    if (!s.Env.empty()) out += "env = " + renderStringMap(s.Env) + "\n";
    if (!s.LanguageID.empty()) out += "language_id = " + tomlQuote(s.LanguageID) + "\n";
    if (!s.Extensions.empty()) out += "extensions = " + renderStringArray(s.Extensions) + "\n";
    if (!s.InstallHint.empty()) out += "install_hint = " + tomlQuote(s.InstallHint) + "\n";
    out += "\n";
  }
}

// Going through a map fixes the order by key name, whatever the order of the tests here. When
// nothing is set the result is an empty string and not "{}", which tells RenderConnection to leave
// the key out.
std::string renderBotCredential(const BotConnectionCredential& credential) {
  StringMap m;
  if (!credential.AppID.empty()) m["app_id"] = credential.AppID;
  if (!credential.AppSecretEnv.empty()) m["app_secret_env"] = credential.AppSecretEnv;
  if (!credential.AccountID.empty()) m["account_id"] = credential.AccountID;
  if (!credential.TokenEnv.empty()) m["token_env"] = credential.TokenEnv;
  return m.empty() ? std::string() : renderStringMap(m);
}

std::string renderBotSessionMappings(const std::vector<BotConnectionSessionMapping>& mappings) {
  std::string out = "[";
  for (size_t i = 0; i < mappings.size(); ++i) {
    const BotConnectionSessionMapping& m = mappings[i];
    // These two keys are present even when empty, so a blank mapping gives { remote_id = "",
    // session_id = "" } and keeps its place in the array. The others are added only when set.
    StringMap fields{{"remote_id", m.RemoteID}, {"session_id", m.SessionID}};
    auto put = [&](const char* key, const std::string& value) {
      if (!value.empty()) fields[key] = value;
    };
    put("session_source", m.SessionSource);
    put("chat_type", m.ChatType);
    put("user_id", m.UserID);
    put("thread_id", m.ThreadID);
    put("scope", m.Scope);
    put("workspace_root", m.WorkspaceRoot);
    put("updated_at", m.UpdatedAt);
    if (i > 0) out += ", ";
    out += renderStringMap(fields);
  }
  out += "]";
  return out;
}

void renderProviderBlock(std::string& out, const ProviderEntry& p, bool comments) {
  // The project delta writes the same keys without the explanations.
  auto line = [&](std::string_view lhs, const std::string& value, std::string_view comment = {}) {
    out.append(lhs);
    out += value;
    if (comments) out.append(comment);
    out += '\n';
  };
  out += "[[providers]]\n";
  line("name        = ", tomlQuote(p.Name));
  line("kind        = ", tomlQuote(p.Kind));
  line("base_url    = ", tomlQuote(p.BaseURL));
  // A list of models wins over a single one: with both set, Model is not written. Default goes out
  // only beside the list, so it is dropped for a provider that has just Model.
  if (!p.Models.empty()) {
    line("models      = ", renderStringArray(p.Models));
    if (!p.Default.empty()) line("default     = ", tomlQuote(p.Default));
  } else if (!p.Model.empty()) {
    line("model       = ", tomlQuote(p.Model));
  }
  if (!p.ModelsURL.empty()) {
    line("models_url  = ", tomlQuote(p.ModelsURL), "   # auto-fetch models from this URL on startup");
  }
  line("api_key_env = ", tomlQuote(p.APIKeyEnv));
  if (!p.BalanceURL.empty()) {
    line("balance_url = ", tomlQuote(p.BalanceURL),
         "   # optional; wallet-balance endpoint shown in the status bar");
  }
  // Zero and negative sizes count as unset and get no line.
  if (p.ContextWindow > 0) {
    line("context_window = ", std::to_string(p.ContextWindow),
         "   # tokens; compaction triggers near this limit");
  }
  if (p.Price) {
    line("price       = ", renderPricingInline(&*p.Price), "   # provider-wide fallback, per 1M tokens");
  }
  // An empty map is left out, but one that holds only blank model names passes this test and is
  // written as {}.
  if (p.Prices && !p.Prices->empty()) {
    line("prices      = ", renderPricingMap(*p.Prices), "   # per-model prices, per 1M tokens");
  }
  if (!p.Thinking.empty()) line("thinking    = ", tomlQuote(p.Thinking));
  if (!p.Effort.empty()) line("effort      = ", tomlQuote(p.Effort));
  // Written only when true; a false value looks the same in the file as one never set. no_proxy
  // below works the same way.
  if (p.Vision) {
    line("vision      = ", "true", "   # provider accepts image input for all listed models");
  }
  // Presence decides here, not content: a list that is set but empty is written as [], while the
  // other lists in this block are left out when empty.
  if (p.VisionModels) {
    line("vision_models = ", renderStringArray(*p.VisionModels),
         "   # models in this provider that accept image input");
  }
  if (!p.VisionDetail.empty()) {
    line("vision_detail = ", tomlQuote(p.VisionDetail),
         "   # openai image detail hint: low|high; empty = auto");
  }
  if (!p.ReasoningProtocol.empty()) {
    line("reasoning_protocol = ", tomlQuote(p.ReasoningProtocol),
         "   # auto|deepseek|openai|none; overrides model/endpoint reasoning detection");
  }
  if (!p.SupportedEfforts.empty()) {
    line("supported_efforts = ", renderStringArray(p.SupportedEfforts),
         "   # custom /effort levels exposed by this provider; overrides the built-in Kind/BaseURL "
         "default");
  }
  if (!p.DefaultEffort.empty()) {
    line("default_effort    = ", tomlQuote(p.DefaultEffort),
         "   # used when /effort is auto or unset; must be one of supported_efforts");
  }
  if (p.NoProxy) {
    line("no_proxy    = ", "true", "   # reach this base_url directly, never via the proxy");
  }
  out += "\n";
}

// Writes no [[plugins]] header, so the caller must have put one out just before; otherwise the
// keys fall into whichever table came last.
void renderPluginKeys(std::string& out, const PluginEntry& p) {
  out += "name    = " + tomlQuote(p.Name) + "\n";
  if (!p.Type.empty()) out += "type    = " + tomlQuote(p.Type) + "\n";
  if (!p.Command.empty()) out += "command = " + tomlQuote(p.Command) + "\n";
  if (!p.Args.empty()) out += "args    = " + renderStringArray(p.Args) + "\n";
  if (!p.URL.empty()) out += "url     = " + tomlQuote(p.URL) + "\n";
  if (!p.Headers.empty()) out += "headers = " + renderStringMap(p.Headers) + "\n";
  if (!p.Env.empty()) out += "env     = " + renderStringMap(p.Env) + "\n";
  // AutoStart has three states. An explicit false is written, and only an unset value leaves the
  // key out.
  if (p.AutoStart) out += std::string("auto_start = ") + (*p.AutoStart ? "true" : "false") + "\n";
}

namespace {

// Neither argument is escaped: the key must be a valid bare key and the value finished TOML.
void KeyValue(std::string& out, const char* key, const std::string& encoded) {
  out += key;
  out += " = ";
  out += encoded;
  out += "\n";
}

// The fields up to status are written even when empty, the later ones only when set. The leading
// line feed sets the block apart from whatever precedes it.
void RenderConnection(std::string& out, const BotConnectionConfig& c) {
  out += "\n[[bot.connections]]\n";
  KeyValue(out, "id", tomlQuote(c.ID));
  KeyValue(out, "provider", tomlQuote(c.Provider));
  KeyValue(out, "domain", tomlQuote(c.Domain));
  KeyValue(out, "label", tomlQuote(c.Label));
  KeyValue(out, "enabled", renderBool(c.Enabled));
  KeyValue(out, "status", tomlQuote(c.Status));
  auto opt = [&](const char* key, const std::string& value) {
    if (!value.empty()) KeyValue(out, key, tomlQuote(value));
  };
  opt("model", c.Model);
  opt("tool_approval_mode", c.ToolApprovalMode);
  opt("workspace_root", c.WorkspaceRoot);
  opt("last_error", c.LastError);
  opt("created_at", c.CreatedAt);
  opt("updated_at", c.UpdatedAt);
  const std::string credential = renderBotCredential(c.Credential);
  if (!credential.empty()) KeyValue(out, "credential", credential);
  if (!c.SessionMappings.empty()) {
    KeyValue(out, "session_mappings", renderBotSessionMappings(c.SessionMappings));
  }
}

}  // namespace

// The plain [bot] keys must all come before [bot.allowlist], since after that header they would be
// read as part of the allowlist. The platform tables and connections then follow, each opening
// with its own blank line.
void renderBotSections(std::string& out, const BotConfig& bot) {
  out += "# Bot gateway: multi-channel IM bot for QQ, Feishu/Lark, and WeChat.\n";
  out += "[bot]\n";
  KeyValue(out, "enabled", renderBool(bot.Enabled));
  if (!bot.Model.empty()) {
    KeyValue(out, "model", tomlQuote(bot.Model));
  } else {
    // An unset model leaves a commented line, so the option stays visible in the file while a
    // reader finds no key. tool_approval_mode below follows the same pattern.
    out += "# model = \"\"   # empty = default_model\n";
  }
  if (!bot.ToolApprovalMode.empty()) {
    out += "tool_approval_mode = " + tomlQuote(bot.ToolApprovalMode) +
           "   # ask|auto|yolo; yolo skips tool approvals only\n";
  } else {
    out += "# tool_approval_mode = \"ask\"   # ask|auto|yolo; ask and plan decisions still wait\n";
  }
  KeyValue(out, "max_steps", std::to_string(bot.MaxSteps));
  KeyValue(out, "debounce_ms", std::to_string(bot.DebounceMs));

  const BotAllowlist& a = bot.Allowlist;
  out += "\n[bot.allowlist]\n";
  KeyValue(out, "enabled", renderBool(a.Enabled));
  KeyValue(out, "allow_all", renderBool(a.AllowAll));
  KeyValue(out, "qq_users", renderStringArray(a.QQUsers));
  KeyValue(out, "feishu_users", renderStringArray(a.FeishuUsers));
  KeyValue(out, "weixin_users", renderStringArray(a.WeixinUsers));
  KeyValue(out, "qq_groups", renderStringArray(a.QQGroups));
  KeyValue(out, "feishu_groups", renderStringArray(a.FeishuGroups));
  KeyValue(out, "weixin_groups", renderStringArray(a.WeixinGroups));

  out += "\n[bot.qq]\n";
  KeyValue(out, "enabled", renderBool(bot.QQ.Enabled));
  KeyValue(out, "app_id", tomlQuote(bot.QQ.AppID));
  KeyValue(out, "app_secret_env", tomlQuote(bot.QQ.AppSecretEnv));
  KeyValue(out, "sandbox", renderBool(bot.QQ.Sandbox));

  const FeishuBotConfig& f = bot.Feishu;
  out += "\n[bot.feishu]\n";
  KeyValue(out, "enabled", renderBool(f.Enabled));
  KeyValue(out, "app_id", tomlQuote(f.AppID));
  KeyValue(out, "domain", tomlQuote(f.Domain));
  KeyValue(out, "app_secret_env", tomlQuote(f.AppSecretEnv));
  // A token an older file holds stays where it stands until the user saves bot settings.
  if (!f.VerificationToken.empty()) KeyValue(out, "verification_token", tomlQuote(f.VerificationToken));
  KeyValue(out, "verification_token_env", tomlQuote(f.VerificationTokenEnv));
  KeyValue(out, "encrypt_key_env", tomlQuote(f.EncryptKeyEnv));
  KeyValue(out, "mode", tomlQuote(f.Mode));
  KeyValue(out, "webhook_port", std::to_string(f.WebhookPort));
  if (!f.WebhookHost.empty()) KeyValue(out, "webhook_host", tomlQuote(f.WebhookHost));
  KeyValue(out, "require_mention", renderBool(f.RequireMention));

  out += "\n[bot.weixin]\n";
  KeyValue(out, "enabled", renderBool(bot.Weixin.Enabled));
  KeyValue(out, "account_id", tomlQuote(bot.Weixin.AccountID));
  KeyValue(out, "token_env", tomlQuote(bot.Weixin.TokenEnv));
  KeyValue(out, "api_base", tomlQuote(bot.Weixin.APIBase));

  for (const BotConnectionConfig& c : bot.Connections) RenderConnection(out, c);
  // Connections start with a line feed but do not end with a blank line, so this one closes the
  // section whether or not there were any.
  out += "\n";
}

// The ${VAR} references in the comment and the example are plain text here; nothing is expanded
// while writing.
void renderPluginBlocks(std::string& out, const std::vector<PluginEntry>& plugins) {
  out += "# External MCP servers. type: \"stdio\" (default, a subprocess) | \"http\" | \"sse\".\n";
  out += "# ${VAR} / ${VAR:-default} are expanded from the environment in "
         "command/args/env/url/headers.\n";
  if (plugins.empty()) {
    out += "# [[plugins]]\n";
    out += "# name    = \"example\"\n";
    out += "# command = \"vusk-plugin-example\"\n";
    out += "# [[plugins]]" + std::string(34, ' ') + "# a remote server over Streamable HTTP\n";
    out += "# name    = \"stripe\"\n";
    out += "# type    = \"http\"\n";
    out += "# url     = \"https://mcp.stripe.com/\"\n";
    out += "# headers = { Authorization = \"Bearer ${STRIPE_KEY}\" }\n";
    return;
  }
  for (const PluginEntry& p : plugins) {
    // The blank line goes before each block and not after it, which is why the document ends right
    // after the last plugin's keys.
    out += "\n[[plugins]]\n";
    renderPluginKeys(out, p);
  }
}

}  // namespace vusk::config
