/*
 * Checks that the three language sets of the message catalogue stay complete, consistent and
 * exactly worded. Several tests walk a table of member pointers, so one entry reads the same field
 * from each set and a new field is covered without new test code. The table itself is checked
 * against the record's layout, since those tests see just the fields it lists. The rest pin
 * selected texts, the help and usage bodies, and the message chosen for an HTTP status.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/i18n/messages.h"

namespace vusk::i18n {
namespace {

// Pairs a set with the name that failure messages print. The set is held by reference, so copying
// a NamedSet copies no texts, and the set must outlive it.
struct NamedSet {
  const char* name;
  const Messages& set;
};

std::vector<NamedSet> AllSets() {
  return {
      {"English", English()}, {"Chinese", Chinese()}, {"ChineseTraditional", ChineseTraditional()}};
}

// The length test comes first because the unsigned subtraction would wrap for a shorter text and
// substr would throw. For "GoalSetFmt" and "Fmt", 10 - 3 = 7 and the tail from 7 is "Fmt".
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Texts that take arguments although their names do not end in "Fmt".
const std::set<std::string> kFormatTextsWithoutSuffix = {
    "ToolApprovalChoices",        "BashPrefixChoices",     "SelectModelsLabel",
    "AnthropicSelectModelsLabel", "ProviderPickLabel",     "UpgradeFetchFailed",
    "UpgradeDownloadFailed",      "UpgradeChecksumFailed", "UpgradeExtractFailed",
    "UpgradeApplyFailed"};

TEST(I18nCatalogTest, FieldTableCoversTheRecordOnceInOrder) {
  const MessageField* fields = MessageFields();
  std::set<std::string> names;
  for (int i = 0; i < kMessageFieldCount; ++i) names.insert(fields[i].name);
  EXPECT_EQ(names.size(), static_cast<size_t>(kMessageFieldCount));
  EXPECT_STREQ(fields[0].name, "Subtitle");
  // In the record's order: each member lies after the one before it.
  const Messages& en = English();
  // Both member pointers are applied to one record, which makes the addresses comparable; a
  // swapped pair in the table breaks the rise.
  for (int i = 1; i < kMessageFieldCount; ++i)
    EXPECT_LT(&(en.*fields[i - 1].member), &(en.*fields[i].member)) << fields[i].name;
  EXPECT_STREQ(fields[kMessageFieldCount - 1].name, "UsageBody");
  // Every member appears in the table: the table's members are distinct, and a record whose
  // size is that of kMessageFieldCount strings has no other field.
  std::set<const std::string*> members;
  for (int i = 0; i < kMessageFieldCount; ++i) members.insert(&(English().*fields[i].member));
  EXPECT_EQ(members.size(), static_cast<size_t>(kMessageFieldCount));
  // Distinct string members already fill this many bytes, so a string added to Messages but not to
  // the table makes the record larger and fails here.
  EXPECT_EQ(sizeof(Messages), kMessageFieldCount * sizeof(std::string));
}

TEST(I18nCatalogTest, EverySetFillsEveryField) {
  for (const NamedSet& s : AllSets()) {
    for (int i = 0; i < kMessageFieldCount; ++i) {
      const MessageField& f = MessageFields()[i];
      // A std::string that was given no value is empty, so this catches a field added to the
      // record but not filled in one of the sets.
      EXPECT_FALSE((s.set.*f.member).empty()) << s.name << "." << f.name << " is empty";
    }
  }
}

// Format hands out arguments by position, so a translation must keep the English verbs in the
// English order. PermissionSaveFailedFmt gives "sv" in each set; a translation with %v before %s
// would give "vs" and fail.
TEST(I18nCatalogTest, PlaceholdersAgreeAcrossSets) {
  for (int i = 0; i < kMessageFieldCount; ++i) {
    const MessageField& f = MessageFields()[i];
    std::string want = Placeholders(English().*f.member);
    for (const NamedSet& s : AllSets()) {
      std::string got = Placeholders(s.set.*f.member);
      EXPECT_EQ(got, want) << s.name << "." << f.name;
      // Only verbs that FormatArg::Render knows may appear. A stray percent sign is caught too:
      // "50% off" would yield a space as its verb.
      EXPECT_EQ(got.find_first_not_of("sdvq"), std::string::npos) << s.name << "." << f.name;
    }
    bool is_format = EndsWith(f.name, "Fmt") || kFormatTextsWithoutSuffix.count(f.name) > 0;
    // Checked both ways: a name that promises arguments must have placeholders, and a text with
    // placeholders must end in "Fmt" or be listed as an exception.
    EXPECT_EQ(!want.empty(), is_format) << f.name << " placeholders \"" << want << "\"";
  }
}

TEST(I18nCatalogTest, GivenTextsAreExact) {
  struct Case {
    std::string Messages::*member;
    const char* en;
    const char* zh;
    const char* zh_tw;
  };
  // The sets are not word-for-word parallel, so each text is spelled out. LanguageHint offers
  // zh-TW in the Traditional set alone, and ChatStatusCycleHint there names just shift+tab.
  const Case cases[] = {
      {&Messages::Subtitle, "config + plugin driven coding agent", "配置与插件驱动的 coding agent",
       "設定與插件驅動的 coding agent"},
      {&Messages::ArgLanguageAuto, "auto-detect from BRIMLOW_LANG / locale",
       "从 BRIMLOW_LANG / 系统 locale 自动检测", "從 BRIMLOW_LANG / 系統 locale 自動偵測"},
      {&Messages::ArgLanguageEn, "English", "English", "English"},
      {&Messages::ProjectSettingsUntrustedFmt,
       "this project's settings %s wait until the project is trusted — run /hooks trust to "
       "enable them",
       "本项目的设置 %s 需在信任本项目后才会生效 — 运行 /hooks trust 即可启用",
       "本專案的設定 %s 需在信任本專案後才會生效 — 執行 /hooks trust 即可啟用"},
      {&Messages::ArgLanguageZh, "中文", "中文", "中文"},
      {&Messages::ProviderErrBadRequest,
       "Malformed request (HTTP 400): the request body was rejected. This is likely a bug — "
       "please report it if it persists.",
       "请求格式错误 (HTTP 400)：请求体被拒绝，通常是程序缺陷。若持续出现请反馈。",
       "請求格式錯誤 (HTTP 400)：請求體被拒絕，通常是程式缺陷。若持續出現請回報。"},
      {&Messages::ProviderErrAuth,
       "Authentication failed (HTTP 401): your API key is missing or unset. Add it to .env or "
       "run `vusk setup`.",
       "认证失败 (HTTP 401)：未读到 API key（缺失或未设置）。请在 .env 中配置密钥，或运行 `vusk "
       "setup`。",
       "認證失敗 (HTTP 401)：API key 缺失、錯誤或已過期。請檢查 .env 中的金鑰，或執行 `vusk "
       "setup`。"},
      {&Messages::ProviderErrAuthRejected,
       "Authentication failed (HTTP 401): the server rejected your API key. It may be wrong or "
       "expired, or the provider hit a transient auth/quota issue — retried with backoff and "
       "still failed. Try again shortly, or check the key in .env / run `vusk setup`.",
       "认证失败 (HTTP 401)：服务端拒绝了你的 API key。可能是 key 错误或已过期，也可能是服务端出现"
       "瞬时鉴权/额度问题——已退避重试仍失败。请稍后再试，或检查 .env 中的密钥 / 运行 `vusk "
       "setup`。",
       "認證失敗 (HTTP 401)：服務端拒絕了你的 API key。可能是 key 錯誤或已過期，也可能是服務端出現"
       "瞬時鑑權/額度問題——已退避重試仍失敗。請稍後再試，或檢查 .env 中的金鑰 / 執行 `vusk "
       "setup`。"},
      {&Messages::ProviderErrInsufficientBalance,
       "Insufficient balance (HTTP 402): your account is out of credit. Top up your account, "
       "then retry.",
       "余额不足 (HTTP 402)：账户余额不足，请前往充值后重试。",
       "餘額不足 (HTTP 402)：帳戶餘額不足，請前往儲值後重試。"},
      {&Messages::ProviderErrUnprocessable,
       "Invalid parameters (HTTP 422): a request parameter was rejected. This is likely a bug — "
       "please report it if it persists.",
       "参数错误 (HTTP 422)：某个请求参数被拒绝，通常是程序缺陷。若持续出现请反馈。",
       "參數錯誤 (HTTP 422)：某個請求參數被拒絕，通常是程式缺陷。若持續出現請回報。"},
      {&Messages::ProviderErrRateLimited,
       "Rate limit reached (HTTP 429): too many requests (TPM/RPM). Retried with backoff — slow "
       "down or try again shortly.",
       "请求速率达到上限 (HTTP 429)：请求过于频繁 (TPM/RPM)。已退避重试，请放慢速率或稍后再试。",
       "請求速率達到上限 (HTTP 429)：請求過於頻繁 (TPM/RPM)。已退避重試，請放慢速率或稍後再試。"},
      {&Messages::ProviderErrServer,
       "Server error (HTTP 500): the provider hit an internal fault. Retried with backoff; if "
       "it keeps failing, try again later.",
       "服务器故障 (HTTP 500)：服务端内部错误。已退避重试；若持续失败请稍后再试。",
       "伺服器故障 (HTTP 500)：服務端內部錯誤。已退避重試；若持續失敗請稍後再試。"},
      {&Messages::ProviderErrServerBusy,
       "Server busy (HTTP 503): the provider is overloaded. Retried with backoff; please try "
       "again shortly.",
       "服务器繁忙 (HTTP 503)：服务端负载过高。已退避重试，请稍后再试。",
       "伺服器繁忙 (HTTP 503)：服務端負載過高。已退避重試，請稍後再試。"},
      {&Messages::LanguageHint, "switch with /language <auto|en|zh>",
       "使用 /language <auto|en|zh> 切换", "使用 /language <auto|en|zh|zh-TW> 切換"},
      {&Messages::ChatStatusCycleHint, "shift+tab toggles plan · ctrl+y yolo",
       "shift+tab 切换计划 · ctrl+y yolo", "shift+tab 循環切換"},
      {&Messages::ToolApprovalPromptFmt, "Permission required\n\nWill call tool %s%s.\n%s\n%s",
       "需要你的许可\n\n将调用工具 %s%s。\n%s\n%s", "需要你的許可\n\n將呼叫工具 %s%s。\n%s\n%s"},
      {&Messages::GoalSetFmt, "goal set → %s", "目标已设置 → %s", "目標已設定 → %s"},
      {&Messages::PermissionSaveFailedFmt, "permission save failed for %s: %v",
       "保存授权 %s 失败：%v", "儲存授權 %s 失敗：%v"},
      {&Messages::SkillPickerDeleteTitleFmt, "Delete skill /%s?", "删除 skill /%s？",
       "刪除 skill /%s？"},
      {&Messages::ErrorPrefix, "error:", "错误：", "錯誤："},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(English().*c.member, c.en);
    EXPECT_EQ(Chinese().*c.member, c.zh);
    EXPECT_EQ(ChineseTraditional().*c.member, c.zh_tw);
  }
}

// Checks the difference from both sides: the Traditional help has the joined entry and no /goal,
// the other two the reverse. The brackets are full-width, so an ASCII pair would not match.
TEST(I18nCatalogTest, TraditionalHelpFoldsNewAndClearAndHasNoGoal) {
  EXPECT_NE(ChineseTraditional().SlashHelp.find("/new（/clear）"), std::string::npos);
  EXPECT_EQ(ChineseTraditional().SlashHelp.find("/goal"), std::string::npos);
  for (const Messages* set : {&English(), &Chinese()}) {
    EXPECT_NE(set->SlashHelp.find("/goal"), std::string::npos);
    EXPECT_EQ(set->SlashHelp.find("/new（/clear）"), std::string::npos);
  }
}

TEST(I18nCatalogTest, UsageTextsShareTheCommandSynopses) {
  // Spaces and newlines at the ends are part of the match. Trailing spaces keep a synopsis apart
  // from what follows it, and a newline requires the line to stop there, as after "vusk version".
  const char* synopses[] = {
      "  vusk [--model NAME] [-c|--continue] [--resume] [--yolo] [--dir PATH]   ",
      "  vusk run  [--model NAME] [--max-steps N] [-c|--continue] [--resume PATH] <task>   ",
      "  vusk review [--base BRANCH] [--commit SHA] [--model NAME]  ",
      "  vusk serve [--model NAME] [--addr HOST:PORT] [--auth none|token|password] [--token STR] "
      "[--password STR] [--hash-password]  ",
      "  vusk acp [--model NAME]  ",
      "  vusk setup [path]  ",
      "  vusk config auto-plan [off|on]  ",
      "  vusk config reasoning-language [auto|zh|en]  ",
      "  vusk mcp <add|remove|list|import>  ",
      "  vusk init  ",
      "  vusk doctor [--json]  ",
      "  vusk bot start|doctor|weixin-login  ",
      "  vusk upgrade [--check] [--force]  ",
      "  vusk version\n",
      "  vusk help\n",
      "  vusk --continue\n",
      " | vusk run\n",
      "(also: vusk update)",
  };
  for (const NamedSet& s : AllSets()) {
    const std::string& usage = s.set.UsageBody;
    for (const char* synopsis : synopses) {
      std::string want = synopsis;
      // The string_view compares characters, where two plain pointers would compare addresses.
      // Outside English just the tail with its full-width bracket is required, so the wording
      // before it is free.
      if (std::string_view(s.name) != "English" && want == "(also: vusk update)") {
        want = "vusk update）";
      }
      EXPECT_NE(usage.find(want), std::string::npos) << s.name << " lacks " << want;
    }
    EXPECT_TRUE(EndsWith(usage, "\n")) << s.name;
    EXPECT_EQ(usage.find("\n\n\n"), std::string::npos) << s.name;
  }
  // With position 0, rfind can match at the start alone, which makes this a starts-with test; find
  // would accept the heading anywhere.
  EXPECT_EQ(English().UsageBody.rfind(
                "vusk — a config- and plugin-driven coding agent (multi-model)\n\nUsage:\n", 0),
            0u);
  // Keys are read from the credentials file, never from the environment alone.
  for (const NamedSet& s : AllSets()) {
    EXPECT_NE(s.set.UsageBody.find("~/.vusk/.env"), std::string::npos) << s.name;
    EXPECT_EQ(s.set.UsageBody.find("from the environment via"), std::string::npos) << s.name;
  }
}

TEST(I18nCatalogTest, ProviderStatusMessageByStatus) {
  struct Case {
    int status;
    std::string Messages::*want;  // nullptr: no explanation
  };
  // 401 and 403 share one text. 502 gets none although 500 and 503 do, so the lookup must go by
  // exact status and not by the 5xx range.
  const Case cases[] = {
      {400, &Messages::ProviderErrBadRequest},
      {401, &Messages::ProviderErrAuth},
      {403, &Messages::ProviderErrAuth},
      {402, &Messages::ProviderErrInsufficientBalance},
      {422, &Messages::ProviderErrUnprocessable},
      {429, &Messages::ProviderErrRateLimited},
      {500, &Messages::ProviderErrServer},
      {503, &Messages::ProviderErrServerBusy},
      {404, nullptr},
      {502, nullptr},
      {0, nullptr},
  };
  for (const NamedSet& s : AllSets()) {
    for (const Case& c : cases) {
      // A null member pointer must not be applied to a set, so it becomes the empty string first.
      std::string want = c.want == nullptr ? "" : s.set.*c.want;
      EXPECT_EQ(s.set.ProviderStatusMessage(c.status), want) << s.name << " " << c.status;
      // None of these statuses yields the rejected-key text; a bare 401 gives ProviderErrAuth.
      EXPECT_NE(s.set.ProviderStatusMessage(c.status), s.set.ProviderErrAuthRejected);
    }
  }
}

}  // namespace
}  // namespace vusk::i18n
