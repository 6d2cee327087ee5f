/*
 * Pins the behaviour of the legal-source functions through their public header, from reading a
 * configured name or address to the finished policy text and the check of error texts. The route
 * tests build tool servers with a small helper and pass them through Resolve; the policy tests
 * feed that result to BuildPolicy, so they also depend on address detection and route order. The
 * expected policy wording is held here as separate constants and compared by content, which makes
 * a change of wording in the implementation fail here until both agree.
 */
#include "internal/legalrouting/legalrouting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vusk::legalrouting {
namespace {

TEST(LegalSourceTest, NormalizesAcceptedNames) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"  PKU-Law ", "pkulaw"},
      {"pkulaw", "pkulaw"},
      {"北大法宝", "pkulaw"},
      {"\u3000法宝\u3000", "pkulaw"},
      {"Yuan-Dian", "yuandian"},
      {"元典", "yuandian"},
      {"WKInfo", "wk"},
      {"威科先行", "wk"},
      {"威科", "wk"},
      {"lexis", ""},
      {"pku law", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeSource(c.name), c.want) << c.name;
}

TEST(LegalSourceTest, Labels) {
  EXPECT_EQ(Label("pkulaw"), "北大法宝(PKULaw)");
  EXPECT_EQ(Label("yuandian"), "元典(Yuandian)");
  EXPECT_EQ(Label("wk"), "威科先行(WK)");
  // An unknown source is returned unchanged, so a label lookup has no failure case.
  EXPECT_EQ(Label("other"), "other");
  EXPECT_EQ(Label(""), "");
}

TEST(LegalSourceTest, DetectsHttpsHostsOnTheServicesDomains) {
  struct Case {
    std::string url;
    std::optional<Source> want;
  };
  const std::string pku(kPkulawDomain);
  // A host must equal a service's domain or end in a dot plus that domain: "evil" glued to the
  // front and ".example.org" added behind both fail. Upper case, a port, one trailing dot and user
  // information leave the match intact. A blank is accepted in the path but not in the host.
  const Case cases[] = {
      {"http://" + pku + "/mcp", std::nullopt},
      {"https://" + pku + "/mcp", "pkulaw"},
      {"HTTPS://MCP." + pku + ".:8443/sse", "pkulaw"},
      {"  https://a.b." + pku + "/x?k=v  ", "pkulaw"},
      {"https://evil" + pku, std::nullopt},
      {"https://" + pku + ".example.org", std::nullopt},
      {"ftp://" + pku, std::nullopt},
      {"https://mcp." + std::string(kYuandianDomain) + "/mcp", "yuandian"},
      {"https://law." + std::string(kWKDomain) + "/sse", "wk"},
      {"https://" + pku + "/a b", "pkulaw"},
      {"https://pku law.com", std::nullopt},
      {"https:/" + pku, std::nullopt},
      {"https:///" + pku, std::nullopt},
      {"https://evil.com\\@" + pku + "/", std::nullopt},
      {"https://user:pw@" + pku + "/", "pkulaw"},
      {"HTTPS://" + pku, "pkulaw"},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectSource("any name", c.url), c.want) << c.url;
}

// Puts the server on the "mcp." subdomain of `domain`, so route tests go through the subdomain
// match, not the exact one.
Plugin Server(std::string name, std::string_view domain, bool enabled = true) {
  return Plugin{std::move(name), "https://mcp." + std::string(domain) + "/sse", enabled};
}

TEST(LegalRouteTest, CollectsEnabledServersOncePerSource) {
  // Three entries must leave no trace: "x" is on an unknown domain, "c" is disabled, and "  a  "
  // trims to the "a" already listed.
  std::vector<Plugin> plugins = {
      Server("a", kPkulawDomain), Server("x", "example.org"),        Server("w", kWKDomain),
      Server("b", kPkulawDomain), Server("c", kPkulawDomain, false), Server("  a  ", kPkulawDomain),
  };
  std::optional<Route> route = Resolve("pkulaw", plugins);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->Primary, "pkulaw");
  EXPECT_EQ(route->Fallbacks, std::vector<Source>{"wk"});
  EXPECT_EQ(route->Servers["pkulaw"], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(route->Servers["wk"], std::vector<std::string>{"w"});
}

TEST(LegalRouteTest, PreferredSourceWithoutEnabledServerIsNotPrimary) {
  // The disabled pkulaw server does not count as configured, which leaves yuandian, then wk. The
  // first of them becomes primary when the preference can't be met.
  std::vector<Plugin> plugins = {Server("y", kYuandianDomain), Server("p", kPkulawDomain, false),
                                 Server("w", kWKDomain)};
  std::optional<Route> route = Resolve("pkulaw", plugins);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->Primary, "yuandian");
  EXPECT_EQ(route->Fallbacks, std::vector<Source>{"wk"});
  EXPECT_EQ(route->Servers.count("pkulaw"), 0u);

  // Choosing wk moves it ahead of yuandian, although yuandian comes first in the configuration;
  // the rest keep their order as fallbacks.
  route = Resolve("wk", plugins);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->Primary, "wk");
  EXPECT_EQ(route->Fallbacks, std::vector<Source>{"yuandian"});
}

TEST(LegalRouteTest, NoKnownEnabledSourceGivesNoRoute) {
  EXPECT_FALSE(Resolve("pkulaw", {}));
  EXPECT_FALSE(Resolve("pkulaw", {Server("p", kPkulawDomain, false), Server("x", "example.org")}));
}

// A source counts as configured because of its address; a name that trims to nothing just adds no
// entry to the server list.
TEST(LegalRouteTest, BlankNameStillConfiguresItsSource) {
  std::optional<Route> route = Resolve("", {Server("   ", kWKDomain)});
  ASSERT_TRUE(route);
  EXPECT_EQ(route->Primary, "wk");
  // operator[] adds an empty list when the key is absent, so this holds whether Resolve left out
  // the key or stored an empty list.
  EXPECT_TRUE(route->Servers["wk"].empty());
}

// From here to kLastLine stand the fixed parts of the policy, cut where BuildPolicy inserts text.
// They must match the implementation byte for byte, while the points at which the literals are
// split don't matter.
constexpr const char* kHeader = "【运行时法律调研来源策略（权威配置）】";
constexpr const char* kPrimaryRest =
    "。此顺序来自当前插件配置，优先于长期记忆、历史会话或用户旧偏好中的任何来源选择；不得为了遵循旧"
    "记忆而先查其他来源或重复检索。";
constexpr const char* kDefaultRule =
    "若当前会话未暴露首要来源的连接器工具，或连接器已被用户在本会话停用，应立即使用下一已配置来源；"
    "不得调用不存在的工具，也不得把“工具未启用”伪装成检索结果。";
constexpr const char* kFailureLead =
    "只有当首要来源明确返回鉴权/配额类确定性失败（HTTP "
    "401/403/429、unauthorized/forbidden、invalid token/credential、90001、remaining "
    "points、额度/余额/积分不足或 quota/balance/credit/funds exhausted）时，才立即切换到 ";
constexpr const char* kFailureRest = "。不得重试已经确定失败的来源，不得触发浏览器自动化。";
constexpr const char* kLastLine =
    "若所有已配置法律数据库都发生上述确定性失败，先检索本地知识库；如 web_fetch 已启用，或可通过 "
    "connect_tool_source "
    "启用，可用它读取官方公开网页，并明确标注“经公开网页检索，未经权威数据库核实”。普通无结果、网络"
    "瞬断或内容不匹配不等同于鉴权/配额失败，应如实说明，不得伪造来源或 URL。";

TEST(LegalPolicyTest, OneSourceFallsBackToTheLocalKnowledgeBase) {
  // Two servers on one source give one primary and no fallback, so the switch-over line names the
  // local knowledge base alone.
  Route route = *Resolve("pkulaw", {Server("a", kPkulawDomain), Server("b", kPkulawDomain)});
  std::string want = std::string(kHeader) + "\n" +
                     "法律调研必须首先使用 北大法宝(PKULaw)（已启用连接器：a、b）" + kPrimaryRest +
                     "\n" + kDefaultRule + "\n" + kFailureLead + "本地知识库" + kFailureRest +
                     "\n" + kLastLine;
  EXPECT_EQ(BuildPolicy(route), want);
}

TEST(LegalPolicyTest, FallbacksAreListedBeforeTheLocalKnowledgeBase) {
  // The configured order is pkulaw, wk, yuandian; with wk preferred, the fallbacks are pkulaw and
  // then yuandian. The blank-named yuandian server shows as a bare label without the parenthesised
  // connector list.
  Route route = *Resolve(
      "wk", {Server("p", kPkulawDomain), Server("w", kWKDomain), Server(" ", kYuandianDomain)});
  std::string policy = BuildPolicy(route, false);
  EXPECT_NE(policy.find("法律调研必须首先使用 威科先行(WK)（已启用连接器：w）。"),
            std::string::npos);
  EXPECT_NE(
      policy.find(
          "才立即切换到 北大法宝(PKULaw)（已启用连接器：p）、元典(Yuandian)，再使用本地知识库。"),
      std::string::npos);
  // Line breaks stand between the policy's lines, not after the last.
  EXPECT_NE(policy.back(), '\n');
}

TEST(LegalPolicyTest, TokenEconomyNamesTheConnectionOrder) {
  // Covers three rules of the connection order: quotes inside a name are escaped, yuandian is left
  // out because it has no named server, and wk contributes "w" but not its second server "w2".
  Route route = *Resolve("pkulaw", {Server("a \"x\"", kPkulawDomain), Server("  ", kYuandianDomain),
                                    Server("w", kWKDomain), Server("w2", kWKDomain)});
  std::string policy = BuildPolicy(route, true);
  std::string want_rule =
      "当前是节省工具模式：每次准备使用一个配置来源（包括首要和备用来源）而其工具尚未暴露时，必须先"
      "调用 "
      "connect_tool_source（source=\"mcp\"）按需连接对应 "
      "server，再进行检索；连接顺序为：北大法宝(PKULaw) "
      "name=\"a \\\"x\\\"\" → 威科先行(WK) "
      "name=\"w\"。不得因为尚未连接就跳过任何配置来源。只有连接后出现确定性鉴权/配额失败，"
      "或用户已在本会话明确停用该连接器，才切换下一个来源。";
  EXPECT_NE(policy.find("\n" + want_rule + "\n"), std::string::npos) << policy;
  // The economy rule replaces the default one; the two must not appear together.
  EXPECT_EQ(policy.find(kDefaultRule), std::string::npos);
  // The source without a named server stays a fallback.
  EXPECT_NE(policy.find("元典(Yuandian)、威科先行(WK)（已启用连接器：w、w2），再使用本地知识库"),
            std::string::npos);
}

TEST(LegalAuthQuotaTest, RecognisesCertainFailures) {
  struct Case {
    std::string text;
    bool want;
  };
  // Some cases mark the patterns' edges: "code 4010" fails because a word boundary must follow
  // 401, and "quota\nexhausted" fails because the dot between the two words does not match a line
  // break. "Invalid-Bearer token" passes because a hyphen may follow "invalid".
  const Case cases[] = {
      {"HTTP status 429", true},
      {"Error code: 401", true},
      {"response code was 403", true},
      {"429 Too Many Requests", true},
      {"request Unauthorized by upstream", true},
      {"invalid API key", true},
      {"Invalid-Bearer token supplied", true},
      {"the token is invalid", true},
      {"error 90001: no quota", true},
      {"0 remaining  points", true},
      {"API Key 过期", true},
      {"鉴权 失败", true},
      {"积分不足", true},
      {"余额已用完", true},
      {"不足额度", true},
      {"quota has been exhausted", true},
      {"insufficient account balance", true},
      {"no results", false},
      {"timeout", false},
      {"HTTP 500", false},
      {"code 4010", false},
      {"quota\nexhausted", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAuthQuotaErrorText(c.text), c.want) << c.text;
}

TEST(LegalAuthQuotaTest, OnlyTheFirst64KiBAreExamined) {
  std::string text(65536, 'x');
  EXPECT_FALSE(IsAuthQuotaErrorText(text + " unauthorized"));
  // " unauthorized" is 13 bytes long, so it now fills bytes 65523 to 65535, the last ones
  // examined. In the check above, the same word began at byte 65536 and went unseen.
  text.replace(65536 - 13, 13, " unauthorized");
  EXPECT_TRUE(IsAuthQuotaErrorText(text + " more"));
}

}  // namespace
}  // namespace vusk::legalrouting
