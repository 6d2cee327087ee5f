/*
 * Runs the statute tools against local HTTP servers and checks both the requests that arrive and
 * the texts that come back. Most tests set the LEGAL_API_* variables through LegalEnv and go
 * through Call, which also asserts that the tool reported no error. One redirect test calls
 * callLegalAPI directly, because it needs a guard exemption that the tools do not offer. Expected
 * texts are written out in full, so a change of wording in the tools has to be repeated here.
 */
#include "internal/tool/builtin/statute.h"

#include <gtest/gtest.h>

#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace vusk::builtin {
namespace {

using vusk::testing::EnvOverride;
using vusk::testing::HttpResponse;
using vusk::testing::HttpTestServer;

// A separate copy, since the tool's own constant sits in an unnamed namespace and cannot be
// reached from here.
constexpr std::string_view kHeader = "检索后端返回（须据此核对条号与内容一致后方可标 [法律法规库]）：\n";

// The environment of one call: no proxy, the fake database and the given style and key.
struct LegalEnv {
  LegalEnv(const std::string& base, std::optional<std::string> style, std::optional<std::string> key)
      : base_("LEGAL_API_BASE", base), style_("LEGAL_API_STYLE", style), key_("LEGAL_API_KEY", key) {}
  // The catalogue instances take their proxy from the environment, so a proxy set on the
  // developer's machine could otherwise catch the calls to the local server. Both spellings of
  // each name are covered.
  EnvOverride no_proxy_{"NO_PROXY", "*"}, no_proxy_lc_{"no_proxy", "*"};
  EnvOverride http_{"HTTP_PROXY", std::nullopt}, http_lc_{"http_proxy", std::nullopt};
  EnvOverride base_, style_, key_;
};

// Passes a default context and returns the text alone. Failures of the database have to show up in
// that text, as an error result fails the expectation here.
std::string Call(const tool::ToolPtr& t, std::string_view args) {
  tool::CallResult r = t->Execute(tool::CallContext{}, args);
  EXPECT_TRUE(r.ok()) << "statute tools never fail";
  return r.Text;
}

// Each row pairs arguments and style with the exact method, query and body expected. Parameters
// appear in key order, "limit" before "q" and "article" before "law", because the tool keeps them
// in a std::map.
TEST(StatuteTools, RequestFormsOfBothStyles) {
  struct Case {
    const char* name;
    bool article;
    const char* args;
    std::optional<std::string> style;
    const char* base_suffix;
    const char* method;
    const char* query;
    const char* body;
  };
  const Case cases[] = {
      {"search GET default limit", false, R"({"query":"民法典 违约金"})", std::nullopt, "/api", "GET",
       "limit=5&q=%E6%B0%91%E6%B3%95%E5%85%B8+%E8%BF%9D%E7%BA%A6%E9%87%91", ""},
      {"search JSON limit as string", false, R"({"query":" a&b ","limit":3})", "json", "/api", "POST", "",
       R"({"limit":"3","q":" a\u0026b "})"},
      {"JSON in upper case is GET", false, R"({"query":"x","limit":-2})", "JSON", "/api", "GET",
       "limit=5&q=x", ""},
      {"base with a query string", true, R"({"law":"中华人民共和国民法典","article":"第585条"})", "",
       "/api?token=t", "GET",
       "token=t&article=585&law=%E4%B8%AD%E5%8D%8E%E4%BA%BA%E6%B0%91%E5%85%B1%E5%92%8C%E5%9B%BD%E6%B0%91%E6%B3%95%E5%85%B8",
       ""},
      {"Chinese numerals give an empty article", true, R"({"law":"L","article":"第五百八十五条"})", "json",
       "/api", "POST", "", R"({"article":"","law":"L"})"},
      {"invalid JSON still asks", false, "not json", "json", "/api", "POST", "", R"({"limit":"5","q":""})"},
      {"a repeated key keeps its last value", false, R"({"query":"a","query":"b","limit":2,"limit":7})",
       std::nullopt, "/api", "GET", "limit=7&q=b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for every row, so the count of exactly one request below is not disturbed by
    // earlier rows.
    HttpTestServer server;
    // The blanks and newline around the JSON check that the answer is trimmed at its edges and
    // otherwise passed through as it came.
    server.On("*", "/api", HttpResponse::Json("  {\"hits\":[1]}\n"));
    LegalEnv env(server.Url() + c.base_suffix, c.style, "sekrit");
    const tool::ToolPtr t = c.article ? NewGetArticle() : NewSearchStatute();
    EXPECT_EQ(Call(t, c.args), std::string(kHeader) + "{\"hits\":[1]}");
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].query, c.query);
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sekrit");
    // Content-Type belongs to the POST form; a GET has no body and must not carry the header.
    EXPECT_EQ(reqs[0].Header("Content-Type"), std::string(c.method) == "POST" ? "application/json" : "");
  }
}

TEST(StatuteTools, NoKeyNoAuthorizationAndEmptyBodyGivesHeaderAlone) {
  HttpTestServer server;
  server.On("GET", "/api", HttpResponse::Text("", 200));
  // A key of two blanks trims to nothing and must count as no key, rather than produce a bare
  // "Bearer " header.
  LegalEnv env(server.Url() + "/api", std::nullopt, "  ");
  EXPECT_EQ(Call(NewSearchStatute(), R"({"query":"q"})"), kHeader);
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_FALSE(server.Requests()[0].HasHeader("Authorization"));
}

TEST(StatuteTools, ErrorStatusKeepsCodeAndFirst200Bytes) {
  HttpTestServer server;
  // 300 bytes against a limit of 200: the output must hold exactly 200 and then continue with the
  // advice.
  const std::string body(300, 'x');
  server.On("GET", "/api", HttpResponse::Text(body, 404));
  LegalEnv env(server.Url() + "/api", std::nullopt, "sekrit");
  const std::string out = Call(NewSearchStatute(), R"({"query":"q"})");
  EXPECT_EQ(out, "检索失败：后端 HTTP 404: " + std::string(200, 'x') +
                     "\n请降级为 WebSearch 核对，取不到则标 [模型知识-待核实]。");
  EXPECT_EQ(out.find("sekrit"), std::string::npos);
  // The same failure through the other tool, to see its own opening words; the rest of the text is
  // already covered above.
  const std::string art = Call(NewGetArticle(), R"({"law":"L","article":"1"})");
  EXPECT_EQ(art.rfind("取条失败：后端 HTTP 404: ", 0), 0u) << art;
}

TEST(StatuteTools, OversizedAnswerIsCutAtOneMebibyte) {
  HttpTestServer server;
  // 4096 bytes over the limit plus a marker at the end. The body has no blanks, so trimming
  // removes nothing and the result must be exactly 1048576 characters.
  server.On("GET", "/api", HttpResponse::Text(std::string(1048576 + 4096, 'a') + "TAIL"));
  LegalEnv env(server.Url() + "/api", std::nullopt, std::nullopt);
  const std::string out = Call(NewSearchStatute(), R"({"query":"q"})");
  EXPECT_EQ(out, std::string(kHeader) + std::string(1048576, 'a'));
}

TEST(StatuteTools, TransportFailureAndBadBaseAreOutputs) {
  // Declared outside the block so the number outlives the server; the call then meets a port where
  // the connection is refused.
  int port;
  {
    HttpTestServer server;
    port = server.Port();
  }  // closed: nothing listens there any more
  LegalEnv env("http://127.0.0.1:" + std::to_string(port) + "/api", std::nullopt, "sekrit");
  const std::string out = Call(NewSearchStatute(), R"({"query":"q"})");
  EXPECT_EQ(out.rfind("检索失败：", 0), 0u) << out;
  EXPECT_EQ(out.find("sekrit"), std::string::npos);
  // Overrides the base again while `env` is still in place: an address without a host must also
  // end as output text.
  EnvOverride bad("LEGAL_API_BASE", "http://");
  const std::string art = Call(NewGetArticle(), R"({"law":"L","article":"1"})");
  EXPECT_EQ(art.rfind("取条失败：", 0), 0u) << art;
}

TEST(StatuteTools, RedirectElsewhereDropsTheKey) {
  HttpTestServer other;
  other.On("GET", "/final", HttpResponse::Text("ok"));
  HttpTestServer server;
  HttpResponse moved = HttpResponse::Text("", 302);
  // "localhost" names another origin than 127.0.0.1 for the key check.
  moved.headers = {{"Location", "http://localhost:" + std::to_string(other.Port()) + "/final"}};
  server.On("GET", "/api", moved);
  server.On("GET", "/same", HttpResponse::Text("same"));
  LegalAPIConfig cfg{.Base = server.Url() + "/api", .Key = "sekrit", .Style = ""};
  // callLegalAPI takes its proxy as an argument, so this test switches it off here instead of
  // through the environment.
  netclient::ProxySpec direct;
  direct.Mode = "off";
  // The other server is on this machine, which only a test may exempt.
  const int port = other.Port();
  // Exempts by port alone, so any other blocked target would still be refused. The configured
  // server needs no exemption, as the address rules apply only to redirects that leave its host
  // and port.
  FetchGuard exempt{.allow = [port](const IPAddr&, int p) { return p == port; }};
  auto got = callLegalAPI(Context::Background(), cfg, {{"q", "x"}}, direct, exempt);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "ok");
  ASSERT_EQ(other.RequestCount(), 1u);
  EXPECT_FALSE(other.Requests()[0].HasHeader("Authorization"));
}

// The database's redirects elsewhere meet web fetch's address rules: not to this machine, the
// local network or a scheme other than http(s).
TEST(StatuteTools, RedirectsElsewhereMeetTheAddressRules) {
  HttpTestServer other;
  other.On("GET", "/final", HttpResponse::Text("internal"));
  HttpTestServer server;
  // The targets cover a name that resolves to this machine, a private IPv4 literal, a bracketed
  // IPv6 loopback and a scheme other than http(s). The first three are refused by address, the
  // last before any lookup.
  for (const std::string& target :
       {"http://localhost:" + std::to_string(other.Port()) + "/final", std::string("http://10.0.0.1/x"),
        std::string("http://[::1]:9/x"), std::string("file:///etc/passwd")}) {
    SCOPED_TRACE(target);
    HttpResponse moved = HttpResponse::Text("", 302);
    moved.headers = {{"Location", target}};
    server.On("GET", "/api", moved);
    LegalEnv env(server.Url() + "/api", std::nullopt, "sekrit");
    const std::string out = Call(NewSearchStatute(), R"({"query":"q"})");
    EXPECT_EQ(out.rfind("检索失败：", 0), 0u) << out;
    EXPECT_EQ(out.find("internal\n"), std::string::npos) << out;
  }
  // Checked after the whole loop: a refused redirect must send nothing at all, not merely hide the
  // answer.
  EXPECT_EQ(other.RequestCount(), 0u);
  // A redirect within the configured database is followed.
  HttpResponse same = HttpResponse::Text("", 302);
  // A path alone resolves to the configured host and port, so the guard is not consulted and the
  // loopback address of the test server is no obstacle.
  same.headers = {{"Location", "/same"}};
  server.On("GET", "/api", same);
  server.On("GET", "/same", HttpResponse::Text("same"));
  LegalEnv env(server.Url() + "/api", std::nullopt, "sekrit");
  EXPECT_EQ(Call(NewSearchStatute(), R"({"query":"q"})"), std::string(kHeader) + "same");
}

TEST(StatuteTools, WorkspaceInstancesAsk) {
  HttpTestServer server;
  server.On("GET", "/api", HttpResponse::Text("direct"));
  LegalEnv env(server.Url() + "/api", std::nullopt, std::nullopt);
  Workspace ws;
  // The bound instances must use the workspace's proxy settings, here none, instead of those of
  // the environment.
  ws.ProxySpec.Mode = "off";
  EXPECT_EQ(Call(BindSearchStatute(ws, {}), R"({"query":"q"})"), std::string(kHeader) + "direct");
  EXPECT_EQ(Call(BindGetArticle(ws, {}), R"({"law":"l","article":"1"})"), std::string(kHeader) + "direct");
}

TEST(StatuteTools, UnconfiguredNotice) {
  // Blanks only, which trimming turns into an unconfigured base.
  EnvOverride base("LEGAL_API_BASE", "   ");
  // The stray blanks sit at the outer ends of the joined label " 民法典 585 ", so trimming the whole
  // leaves "民法典 585".
  EXPECT_EQ(Call(NewGetArticle(), R"({"law":" 民法典","article":"585 "})"),
            "未配置在线法律数据库（LEGAL_API_BASE 为空），无法核实「民法典 585」。\n请改用 WebSearch/WebFetch 检索 "
            "https://flk.npc.gov.cn 核对；若仍取不到原文，引用只能标注 [模型知识-待核实]，严禁标注 [法律法规库]。");
  // Unreadable arguments leave the label empty; the notice must still appear, with nothing between
  // its quotation marks.
  EXPECT_NE(Call(NewSearchStatute(), "{{").find("无法核实「」"), std::string::npos);
}

TEST(StatuteTools, ContractFacts) {
  for (const tool::ToolPtr& t : {NewSearchStatute(), NewGetArticle()}) {
    EXPECT_TRUE(t->ReadOnly());
    EXPECT_NE(t->Schema().find("\"required\""), std::string::npos);
  }
  // Compares the full text, so it fixes the order of the keys as well as their content.
  EXPECT_EQ(NewGetArticle()->Schema(),
            R"({"type":"object","properties":{"law":{"type":"string","description":"法律名称，如 '中华人民共和国民法典'"},"article":{"type":"string","description":"条号，如 '585' 或 '第585条'"}},"required":["law","article"]})");
}

}  // namespace
}  // namespace vusk::builtin
