#include "desktop/redteam/red_team_runner.h"

#include <gtest/gtest.h>

#include "desktop/redteam/red_team_materials.h"

#include <atomic>

#include "internal/boot/provider_build.h"
#include "internal/provider/chunk_stream.h"
#include "internal/provider/openai/client.h"
#include "internal/redteam/domain.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"

namespace vusk::desktop {
namespace {

namespace fake = vusk::testing::fake;
using vusk::testing::HttpTestServer;

config::Config OneProvider(std::string kind, std::string base_url, std::string proxy_mode = "off",
                           std::string proxy_url = "") {
  config::Config cfg;
  config::ProviderEntry e;
  e.Name = "fake";
  e.Kind = std::move(kind);
  e.BaseURL = std::move(base_url);
  e.Model = "m-red";
  e.APIKeyEnv = "FAKE_KEY";
  e.resolvedAPIKey = "sk-test";
  cfg.Providers.push_back(e);
  cfg.DefaultModel = "fake";
  cfg.Network.ProxyMode = std::move(proxy_mode);
  cfg.Network.ProxyURL = std::move(proxy_url);
  return cfg;
}

std::string Endpoint(const Result<RedTeamRoute>& r) {
  if (!r.ok()) return r.error().Text();
  return r->Endpoint.Origin + " " + r->Endpoint.Path + " " + r->Endpoint.VUSKGatewayStatus;
}

// A material is named as the case's materials list names it, read back from its locator; what
// does not have the locator's form keeps the provider name.
TEST(RedTeamMaterialNames, TheImportedFileNameFromTheLocator) {
  struct Case {
    const char* version;
    const char* locator;
    const char* want;
  } cases[] = {
      {"parsed-markdown-v1", "借款合同.pdf.md", "借款合同.pdf"},
      {"redaction-audit-v1", "借款合同.pdf.redacted.md", "借款合同.pdf"},
      {"redaction-audit-v1", "借款合同.pdf.redacted-12.md", "借款合同.pdf"},
      {"redaction-audit-v1", "借款合同.pdf.redacted-x.md", "材料-001"},
      {"redaction-audit-v1", "借款合同.pdf.md", "材料-001"},
      {"parsed-markdown-v1", "notes.txt", "材料-001"},
      {"parsed-markdown-v1", ".md", "材料-001"},
      {"another-v1", "借款合同.pdf.md", "材料-001"},
  };
  for (const auto& c : cases) {
    redteam::FrozenMaterialSource s{.ProviderName = "材料-001", .PrivateLocator = c.locator, .LocatorVersion = c.version};
    EXPECT_EQ(RedTeamMaterialName(s), c.want) << c.locator;
  }
}

TEST(RedTeamRoute, EndpointsAsATable) {
  struct Case {
    const char* kind;
    const char* base;
    const char* want;
  };
  const Case cases[] = {
      {"openai", "http://127.0.0.1:8080/v1", "http://127.0.0.1:8080 /v1/chat/completions not_vusk"},
      {"openai", "http://LocalHost:8080/v1", "http://localhost:8080 /v1/chat/completions not_vusk"},
      {"openai", "http://[::1]:9/v1", "http://[::1]:9 /v1/chat/completions not_vusk"},
      {"anthropic", "https://api.example.com/v1", "https://api.example.com /v1/messages unknown"},
      {"anthropic", "https://api.example.com", "https://api.example.com /v1/messages unknown"},
      {"openai", "https://api.example.com", "https://api.example.com /chat/completions unknown"},
      {"openai", "https://api.example.com:443/v1", "https://api.example.com /v1/chat/completions unknown"},
      {"openai", "https://api.deepseek.com", "https://api.deepseek.com /chat/completions not_vusk"},
      {"openai", "http://10.0.0.5:8080/v1", "远程模型服务端点必须使用 HTTPS"},
      {"openai", "http://my-box.local/v1", "远程模型服务端点必须使用 HTTPS"},
      {"openai", "https://api.example.com/v1/", "模型服务端点路径必须为规范路径"},
      {"openai", "https://api.example.com/v1/./x", "模型服务端点路径必须为规范路径"},
      {"openai", "https://api.example.com/a/../v1", "模型服务端点路径必须为规范路径"},
      {"openai", "https://api.example.com/v1?", "模型服务端点不符合红队披露要求"},
      {"openai", "https://api.example.com/v1#x", "模型服务端点不符合红队披露要求"},
      {"openai", "https://user:pw@api.example.com/v1", "模型服务端点不符合红队披露要求"},
      {"openai", "ftp://api.example.com/v1", "模型服务端点必须使用 HTTP(S)"},
      {"gemini", "https://api.example.com/v1", "该模型类型尚未通过独立红队 HTTP 边界验证"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Endpoint(ResolveRedTeamRoute(OneProvider(c.kind, c.base), "")), c.want) << c.base;
  }
  EXPECT_EQ(Endpoint(ResolveRedTeamRoute(OneProvider("openai", "https://a.example"), "other/x")), "请选择已配置的模型");
}

// The disclosure names the model as the composer does; the ids stay what the run records.
TEST(RedTeamRoute, TheModelIsShownByTheProvidersDisplayName) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> providers;  // id, model; the first is the default
    const char* want;
  };
  const Case cases[] = {
      {{{"deepseek", "deepseek-chat"}}, "DeepSeek / deepseek-chat"},
      {{{"my-gateway", "qwen-max"}}, "my-gateway / qwen-max"},
      // Two entries of one family with one model: the id tells them apart.
      {{{"deepseek-work", "deepseek-chat"}, {"deepseek", "deepseek-chat"}}, "DeepSeek / deepseek-chat（deepseek-work）"},
  };
  const config::Config base = OneProvider("openai", "https://api.example.com/v1");
  for (const auto& c : cases) {
    config::Config cfg = base;
    cfg.Providers.clear();
    for (const auto& [id, model] : c.providers) {
      config::ProviderEntry e = base.Providers[0];
      e.Name = id;
      e.Model = model;
      cfg.Providers.push_back(e);
    }
    cfg.DefaultModel = c.providers[0].first;
    auto route = ResolveRedTeamRoute(cfg, "");
    ASSERT_TRUE(route.ok()) << route.error().Text();
    EXPECT_EQ(route->ModelLabel, c.want);
    EXPECT_EQ(route->Endpoint.Name, c.providers[0].first) << "the disclosed id";
  }
}

TEST(RedTeamRoute, FingerprintsCoverThePortAndMatchTheRequestURL) {
  auto with_port = ResolveRedTeamRoute(OneProvider("openai", "https://api.example.com:443/v1"), "");
  auto without = ResolveRedTeamRoute(OneProvider("openai", "https://api.example.com/v1"), "");
  ASSERT_TRUE(with_port.ok() && without.ok());
  EXPECT_EQ(with_port->Endpoint.Fingerprint, without->Endpoint.Fingerprint);
  EXPECT_EQ(with_port->Endpoint.Fingerprint, redteam::SHA256Text("https://api.example.com:443/v1/chat/completions"));
  EXPECT_EQ(*RedTeamRequestFingerprint("https://api.example.com/v1/chat/completions"), with_port->Endpoint.Fingerprint);

  // Direct route with mode off: the fingerprint's parts in their order.
  const std::string parts[] = {"https://api.example.com:443/v1/chat/completions", "off", "direct", "", "direct", "false"};
  std::string joined;
  for (size_t i = 0; i < 6; ++i) joined += (i ? std::string(1, '\0') : "") + parts[i];
  EXPECT_EQ(without->Route.Decision, "direct");
  EXPECT_EQ(without->Route.Fingerprint, redteam::SHA256Text(joined));

  struct Case {
    const char* url;
    const char* want;
  };
  const Case refused[] = {
      {"https://api.example.com/v1/chat/completions?x=1", "red-team HTTP URL is invalid"},
      {"https://api.example.com/v1/chat/completions?", "red-team HTTP URL is invalid"},
      {"https://api.example.com/v1/chat/completions#f", "red-team HTTP URL is invalid"},
      {"https://u@api.example.com/v1/chat/completions", "red-team HTTP URL is invalid"},
      {"ws://api.example.com/v1/chat/completions", "red-team HTTP URL is invalid"},
      {"https://api.example.com", "red-team HTTP URL path is not canonical"},
      {"https://api.example.com/v1//chat/completions", "red-team HTTP URL path is not canonical"},
      {"https://api.example.com/v1/../v1/chat/completions", "red-team HTTP URL path is not canonical"},
  };
  for (const auto& c : refused) {
    auto got = RedTeamRequestFingerprint(c.url);
    ASSERT_FALSE(got.ok()) << c.url;
    EXPECT_EQ(got.error().Text(), c.want) << c.url;
  }
}

TEST(RedTeamRoute, AProxyPasswordNeverReachesTheFingerprintButChangesTheBinding) {
  auto first = ResolveRedTeamRoute(
      OneProvider("openai", "https://api.example.com/v1", "custom", "http://alice:s3cret@proxy.example:3128"), "");
  auto second = ResolveRedTeamRoute(
      OneProvider("openai", "https://api.example.com/v1", "custom", "http://alice:other@proxy.example:3128"), "");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->Route.Decision, "proxy");
  EXPECT_EQ(first->Route.ProxyOrigin, "http://proxy.example:3128");
  EXPECT_EQ(first->Route.Fingerprint, second->Route.Fingerprint);
  const std::string shown = RouteDisclosureJSON(first->Route).dump();
  EXPECT_EQ(shown.find("s3cret"), std::string::npos);
  EXPECT_EQ(shown.find(redteam::SHA256Text(first->PrivateProxyURL)), std::string::npos);
  EXPECT_NE(first->Route.Fingerprint, redteam::SHA256Text(first->PrivateProxyURL));
  const std::string nonce = "process-0123456789abcdef0123456789abcdef";
  EXPECT_NE(RedTeamCredentialBinding(nonce, first->Entry, first->PrivateProxyURL),
            RedTeamCredentialBinding(nonce, second->Entry, second->PrivateProxyURL));
  EXPECT_EQ(RedTeamCredentialBinding(nonce, first->Entry, first->PrivateProxyURL),
            RedTeamCredentialBinding(nonce, first->Entry, first->PrivateProxyURL));
}

// The guarded transport in front of the real client, against a fake OpenAI-compatible server.
class GuardedTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    openai::Register();
    server_.On("POST", "/v1/chat/completions",
               fake::Round({fake::ChatContent("好"), fake::ChatDelta("{}", "stop"), std::string(fake::kDone)}));
    auto route = ResolveRedTeamRoute(OneProvider("openai", server_.Url() + "/v1"), "");
    ASSERT_TRUE(route.ok()) << route.error().Text();
    route_ = *route;
    auto inner = netclient::NewHTTPClient(route_.ProxySpec, {.Timeout = std::chrono::seconds(10)});
    ASSERT_TRUE(inner.ok());
    inner_ = *inner;
  }
  std::shared_ptr<RedTeamGuardedTransport> Guarded(int64_t max_bytes) {
    return std::make_shared<RedTeamGuardedTransport>(route_.Endpoint.Fingerprint, max_bytes,
                                                     [this](const Context&) {
                                                       ++guard_calls_;
                                                       return Ok();
                                                     },
                                                     inner_);
  }
  std::string Send(netclient::HttpClient& t, netclient::HttpRequest req) {
    auto resp = t.Do(Context::Background(), req);
    if (!resp.ok()) return resp.error().Text();
    return "HTTP " + std::to_string((*resp)->Status());
  }

  HttpTestServer server_;
  RedTeamRoute route_;
  std::shared_ptr<netclient::HttpClient> inner_;
  std::atomic<int> guard_calls_ = 0;
};

TEST_F(GuardedTransportTest, OnlyADeclaredPostToTheDisclosedEndpointLeaves) {
  auto t = Guarded(64);
  const std::string url = server_.Url() + "/v1/chat/completions";
  const std::string refused = "红队政策或试点授权不可验证，已禁止运行";

  EXPECT_EQ(Send(*t, {.Method = "GET", .URL = url}), "red-team HTTP request rejected");
  EXPECT_EQ(Send(*t, {.Method = "POST", .URL = url, .Body = std::string(65, 'x')}), refused);
  EXPECT_EQ(Send(*t, {.Method = "POST", .URL = url, .Body = ""}), refused);
  auto unknown = std::make_shared<netclient::BodySource>();
  unknown->Size = -1;
  unknown->Open = [] { return netclient::BodySource::Reader([](char*, size_t) { return size_t{0}; }); };
  EXPECT_EQ(Send(*t, {.Method = "POST", .URL = url, .Source = unknown}), refused);
  EXPECT_EQ(Send(*t, {.Method = "POST", .URL = url, .Headers = {{"Transfer-Encoding", "chunked"}}, .Body = "{}"}),
            refused);
  EXPECT_EQ(Send(*t, {.Method = "POST", .URL = url, .Headers = {{"Content-Length", "9"}}, .Body = "{}"}), refused);

  // A query, or another path, drifts from the disclosed endpoint: the run ends revoked.
  auto drifted = t->Do(Context::Background(), {.Method = "POST", .URL = url + "?x=1", .Body = "{}"});
  ASSERT_FALSE(drifted.ok());
  EXPECT_EQ(drifted.error().Text(), "red-team HTTP endpoint drifted");
  EXPECT_EQ(ClassifyRedTeamRunError(drifted.error(), "failed", "provider_error"),
            std::make_pair(std::string("revoked"), std::string("route_changed")));
  EXPECT_EQ(Send(*t, {.Method = "POST", .URL = server_.Url() + "/v2/chat/completions", .Body = "{}"}),
            "red-team HTTP endpoint drifted");
  EXPECT_EQ(guard_calls_, 0) << "nothing refused reaches the guard";
  EXPECT_EQ(server_.RequestCount(), 0u) << "nothing refused leaves the process";

  EXPECT_EQ(Send(*t, {.Method = "POST", .URL = url, .Body = "{}"}), "HTTP 200");
  EXPECT_EQ(guard_calls_, 1);
  EXPECT_EQ(server_.RequestCount(), 1u);

  // A failing guard stops the request before it is sent, with its own error.
  RedTeamGuardedTransport stopped(route_.Endpoint.Fingerprint, 64,
                                  [](const Context&) { return RedTeamGuardError("canceled", "user_canceled"); }, inner_);
  EXPECT_EQ(Send(stopped, {.Method = "POST", .URL = url, .Body = "{}"}), "red-team guard rejected the request");
  RedTeamGuardedTransport no_guard(route_.Endpoint.Fingerprint, 64, nullptr, inner_);
  EXPECT_EQ(Send(no_guard, {.Method = "POST", .URL = url, .Body = "{}"}), "red-team HTTP guard is unavailable");
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(GuardedTransportTest, ARedirectIsNotFollowed) {
  server_.On("POST", "/v1/chat/completions",
             vusk::testing::HttpResponse{.status = 307, .body = "", .headers = {{"Location", server_.Url() + "/elsewhere"}}});
  auto t = Guarded(1 << 20);
  EXPECT_EQ(Send(*t, {.Method = "POST", .URL = server_.Url() + "/v1/chat/completions", .Body = "{}"}),
            "red-team HTTP endpoint drifted");
  EXPECT_EQ(server_.RequestCount(), 1u);
}

// The real OpenAI-compatible client built over the guarded transport: its request declares its
// length and reaches the fake within the limit, and is kept in the process above it.
TEST_F(GuardedTransportTest, TheRealProviderSendsThroughIt) {
  auto stream_once = [&](int64_t max_bytes) -> std::string {
    auto p = boot::NewProviderWithProxyAndTransport(route_.Entry, route_.ProxySpec, Guarded(max_bytes), "");
    if (!p.ok()) return p.error().Text();
    provider::Request req;
    provider::Message m;
    m.Role = provider::kRoleUser;
    m.Content = "你好";
    req.Messages = std::vector<provider::Message>{m};
    auto stream = (*p)->Stream(Context::Background(), req);
    if (!stream.ok()) return stream.error().Text();
    std::string text;
    while (auto chunk = stream->Recv()) {
      if (chunk->Err) return chunk->Err->Text();
      if (chunk->Type == provider::ChunkText) text += chunk->Text;
    }
    return text;
  };
  EXPECT_EQ(stream_once(1 << 20), "好");
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_NE(stream_once(16).find("红队政策或试点授权不可验证，已禁止运行"), std::string::npos);
  EXPECT_EQ(server_.RequestCount(), 1u) << "a body over the limit never leaves";
}

}  // namespace
}  // namespace vusk::desktop
