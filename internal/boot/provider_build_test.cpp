/*
 * Covers the step from a configured entry to a working client at three depths: the settings map
 * alone, the registry's refusal of kinds it does not know, and real requests to a local HTTP
 * server. The request tests read the Authorization header the server recorded, which shows which
 * of the possible keys was really sent. The client kinds must be registered before a client is
 * built, so those tests start with that call.
 */
#include "internal/boot/provider_build.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/format.h"
#include "internal/config/paths.h"
#include "internal/config/test_home.h"
#include "internal/provider/anthropic/client.h"
#include "internal/provider/openai/client.h"
#include "internal/provider/stream_test_util.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"

namespace vusk::boot {
namespace {

namespace fake = vusk::testing::fake;

config::ProviderEntry Entry() {
  config::ProviderEntry e;
  e.Name = "ds";
  e.Kind = "openai";
  e.BaseURL = "https://gateway.example/v1";
  e.Model = "m1";
  // The stray spaces here and in the vision detail make any trimming on the way visible to the
  // tests.
  e.Thinking = "Enabled ";
  e.VisionDetail = " high";
  e.Vision = true;
  return e;
}

TEST(ProviderConfigTest, ExtraHoldsEveryKeyTypedWithTheTransportOnlyWhenGiven) {
  netclient::ProxySpec proxy{.Mode = "custom", .URL = "http://127.0.0.1:9"};
  auto transport = netclient::NewHTTPClient(netclient::ProxySpec{.Mode = "off"}, {});
  ASSERT_TRUE(transport.ok()) << transport.error().Text();

  struct Case {
    const char* name;
    std::shared_ptr<netclient::HttpClient> transport;
    size_t keys;
  };
  // The eight are the six text keys listed below plus `vision` and `proxy_spec`; `http_transport`
  // makes nine.
  const Case cases[] = {{"without transport", nullptr, 8}, {"with transport", *transport, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ProviderEntry e = Entry();
    provider::Config got = ProviderConfig(e, proxy, c.transport, "/ws");
    EXPECT_EQ(got.Name, "ds");
    EXPECT_EQ(got.BaseURL, "https://gateway.example/v1");
    EXPECT_EQ(got.Model, "m1");
    EXPECT_EQ(got.Extra.size(), c.keys);
    // These six must be stored as std::string; the other two fixed keys have types of their own
    // and are checked separately.
    for (const char* key : {"api_key_env", "api_key_source", "thinking", "effort",
                            "reasoning_protocol", "vision_detail"}) {
      EXPECT_NE(provider::ExtraValue<std::string>(got, key), nullptr) << key;
    }
    // Fields the entry gives are passed as written, untrimmed.
    EXPECT_EQ(provider::ExtraText(got, "thinking"), "Enabled ");
    EXPECT_EQ(provider::ExtraText(got, "vision_detail"), " high");
    // Fatal assertion, because the next line dereferences the pointer.
    ASSERT_NE(provider::ExtraValue<bool>(got, "vision"), nullptr);
    EXPECT_TRUE(*provider::ExtraValue<bool>(got, "vision"));
    const auto* spec = provider::ExtraValue<netclient::ProxySpec>(got, "proxy_spec");
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->URL, proxy.URL);
    const auto* held = provider::ExtraValue<std::shared_ptr<netclient::HttpClient>>(got, "http_transport");
    if (c.transport) {
      ASSERT_NE(held, nullptr);
      // Same address, so the client shares the given transport and does not get one of its own.
      EXPECT_EQ(held->get(), c.transport.get());
    } else {
      EXPECT_EQ(got.Extra.count("http_transport"), 0u);
    }
    EXPECT_TRUE(static_cast<bool>(got.Credentials));
  }
}

TEST(ProviderConfigTest, EntryWithoutKeyVariableOrEffortGivesEmptyTexts) {
  // Both settings must come out as an empty effort text, not as the word itself.
  for (const char* effort : {"auto", "off"}) {
    config::ProviderEntry e = Entry();
    e.Effort = effort;
    provider::Config got = ProviderConfig(e, {}, nullptr, "");
    EXPECT_EQ(provider::ExtraText(got, "api_key_env"), "");
    EXPECT_EQ(provider::ExtraText(got, "api_key_source"), "");
    EXPECT_EQ(provider::ExtraText(got, "effort"), "") << effort;
  }
}

TEST(ProviderBuildTest, UnknownKindIsRefusedByTheRegistryAsStored) {
  // Both kinds are registered because the expected message lists them; it names them
  // alphabetically, not in the order of these calls.
  openai::Register();
  anthropic::Register();
  // Besides a kind that is not registered, a padded and a differently cased spelling of a
  // registered one must fail too, as the kind is matched exactly as stored.
  for (const char* kind : {"gemini", " openai", "OpenAI"}) {
    config::ProviderEntry e = Entry();
    e.Kind = kind;
    auto p = NewProviderWithProxy(e, {}, "");
    ASSERT_FALSE(p.ok()) << kind;
    EXPECT_EQ(p.error().Text(), "provider: unknown kind " + Quote(kind) +
                                    " (registered: [anthropic openai])");
  }
}

// A real client built here streams from a local endpoint with the entry's resolved key.
TEST(ProviderBuildTest, BuiltClientStreamsWithTheEntrysKey) {
  openai::Register();
  vusk::testing::HttpTestServer server;
  // The base address ends in /v1 and the client appends /chat/completions, so the route has to
  // spell out both parts.
  server.On("POST", "/v1/chat/completions",
            fake::SseReply({fake::ChatContent("ok"), std::string(fake::kDone)}));
  config::ProviderEntry e = Entry();
  e.BaseURL = server.Url() + "/v1";
  // Setting the resolved key directly makes the test independent of environment variables and
  // stored credentials; the entry names no key variable.
  e.resolvedAPIKey = "sk-entry";
  auto p = NewProviderWithProxy(e, netclient::ProxySpec{.Mode = "off"}, "");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  provider::Request req;
  req.Messages = {{.Role = "user", .Content = "hi"}};
  auto stream = (*p)->Stream(Context::Background(), req);
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  // One text chunk followed by the end marker is the whole stream.
  EXPECT_EQ(provider::testing::Drain(*stream), (std::vector<std::string>{"T:ok", "done"}));
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Bearer sk-entry");
}

// Each request asks the credentials store for the key named by the entry, and gets it only for
// the origin the user's own file binds the key to; otherwise the key from construction is used.
TEST(ProviderBuildTest, RequestsTakeTheStoredKeyOnlyForItsBoundOrigin) {
  openai::Register();
  config::testing_support::TestHome home;
  vusk::testing::HttpTestServer server;
  server.OnPrefix("POST", "/", fake::SseReply({fake::ChatContent("ok"), std::string(fake::kDone)}));
  // The port is part of the origin and is known only once the server exists, so the config file
  // has to be written after this.
  const std::string bound = server.Url() + "/v1";
  const std::string user = config::UserConfigPath();
  std::filesystem::create_directories(std::filesystem::path(user).parent_path());
  // This provider table ties the key variable to the server's origin. The temporary stream closes
  // at the end of the statement, so the content is on disk before a client is built.
  std::ofstream(user) << "[[providers]]\nname = \"ds\"\nkind = \"openai\"\nbase_url = \""
                      << bound << "\"\nmodel = \"m1\"\napi_key_env = \"VUSK_TEST_CASE_KEY\"\n";
  const std::string store = config::UserCredentialsPath();
  std::filesystem::create_directories(std::filesystem::path(store).parent_path());
  std::ofstream(store) << "VUSK_TEST_CASE_KEY=sk-stored\n";

  struct Case {
    std::string base_url;
    std::string want;
  };
  const Case cases[] = {
      {bound, "Bearer sk-stored"},
      // Same server under another host name: another origin, so the stored key stays home.
      {"http://localhost:" + std::to_string(server.Port()) + "/v1", "Bearer sk-at-construction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url);
    // Both cases share one server; without clearing, the second would count two requests and read
    // the first one's header.
    server.ClearRequests();
    config::ProviderEntry e = Entry();
    e.BaseURL = c.base_url;
    e.APIKeyEnv = "VUSK_TEST_CASE_KEY";
    // It differs from the stored key, so the header alone tells which source was used.
    e.resolvedAPIKey = "sk-at-construction";
    auto p = NewProviderWithProxy(e, netclient::ProxySpec{.Mode = "off"}, home.work());
    ASSERT_TRUE(p.ok()) << p.error().Text();
    provider::Request req;
    req.Messages = {{.Role = "user", .Content = "hi"}};
    auto stream = (*p)->Stream(Context::Background(), req);
    ASSERT_TRUE(stream.ok()) << stream.error().Text();
    // Reading the stream to its end completes the exchange before the recorded requests are
    // examined.
    provider::testing::Drain(*stream);
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].Header("Authorization"), c.want);
  }
}

TEST(ProviderNamesTest, JoinsNamesInOrderWithSlashes) {
  config::Config cfg;
  // No providers gives an empty text, without a stray slash.
  EXPECT_EQ(ProviderNames(cfg), "");
  cfg.Providers.push_back({.Name = "a"});
  cfg.Providers.push_back({.Name = "b"});
  EXPECT_EQ(ProviderNames(cfg), "a/b");
}

}  // namespace
}  // namespace vusk::boot
