/*
 * Checks the factory's config state against a TOML configuration written into a temporary home
 * directory. A table of cases varies the working directory, model and effort, and each case
 * expects either an exact error text or a full description of the model and effort options.
 * Further checks cover the session directory, the flag's model and the small helpers, which are
 * called directly without any configuration.
 */
#include "internal/cli/acp_command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vusk::cli {
namespace {

using vusk::testing::EnvOverride;
using vusk::testing::TempDir;

// Flattens each option to "value=name", so that a whole list, order included, is compared in one
// expectation. The provider name in the third field is not compared.
std::vector<std::string> Values(const std::vector<acp::ConfigSelectOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.Value + "=" + o.Name);
  return out;
}

TEST(AcpFactory, ConfigStateFollowsTheConfiguration) {
  TempDir dir;
  std::filesystem::create_directories(dir / "home/.vusk");
  std::filesystem::create_directories(dir / "work");
  dir.Write("home/.vusk/config.toml",
            "default_model = \"tuned\"\n"
            "[[providers]]\nname = \"tuned\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9\"\n"
            "models = [\"m1\", \"m2\"]\napi_key_env = \"TUNED_KEY\"\nsupported_efforts = [\"low\", \"medium\", \"high\"]\n"
            "[[providers]]\nname = \"plain\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9\"\n"
            "model = \"p1\"\napi_key_env = \"PLAIN_KEY\"\n"
            "[[providers]]\nname = \"nokey\"\nkind = \"openai\"\nbase_url = \"https://llm.example.invalid/v1\"\n"
            "model = \"n1\"\napi_key_env = \"NOKEY_KEY\"\n");
  // Must be in place before the factory is called: both the configuration and the session
  // directory checked at the end are found through it.
  EnvOverride home("HOME", (dir / "home").string());
  // A local endpoint needs no key; the remote one has none anywhere.
  EnvOverride k3("NOKEY_KEY", std::nullopt);
  const std::string work = (dir / "work").string();

  // Failure cases leave the last three fields empty, since the loop moves on after comparing the
  // error text. For effort, none means that no override was asked, while "" asks for auto.
  struct Case {
    const char* name;
    std::string cwd, model;
    std::optional<std::string> effort;
    std::string error;  // expected failure text; "" for success
    std::string current_model;
    std::optional<std::string> current_effort;  // none: no effort option
    std::optional<std::string> override_out;
  };
  const Case cases[] = {
      {"defaults", work, "", std::nullopt, "", "tuned/m1", "auto", std::nullopt},
      {"level in blanks and capitals", work, "", " HIGH ", "", "tuned/m1", "high", "high"},
      {"blank asks for auto", work, "", "", "", "tuned/m1", "auto", ""},
      {"level the entry refuses", work, "", "extreme", "", "tuned/m1", "auto", ""},
      {"no effort support", work, "plain", "high", "", "plain/p1", std::nullopt, ""},
      {"no effort support, no override", work, "plain", std::nullopt, "", "plain/p1", std::nullopt, std::nullopt},
      {"second model of a list", work, "tuned/m2", std::nullopt, "", "tuned/m2", "auto", std::nullopt},
      {"provider without its key", work, "nokey", std::nullopt, "model \"nokey\" is not configured", "", {}, {}},
      {"unknown model", work, "nosuch", std::nullopt, "unknown model \"nosuch\"", "", {}, {}},
      {"relative cwd", "rel", "", std::nullopt, "session cwd must be an absolute path: rel", "", {}, {}},
  };
  // A blank flag lets the "defaults" case fall through to default_model: "tuned" names just the
  // provider and resolves to "tuned/m1".
  AcpFactory factory("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = factory.ConfigState(Context::Background(), {.Cwd = c.cwd, .Model = c.model, .EffortOverride = c.effort});
    if (!c.error.empty()) {
      ASSERT_FALSE(state.ok());
      EXPECT_EQ(state.error().Text(), c.error);
      continue;
    }
    // An ASSERT leaves the whole test, not just this case, so a failed state is never dereferenced
    // below.
    ASSERT_TRUE(state.ok()) << state.error().Text();
    EXPECT_EQ(state->Model, c.current_model);
    EXPECT_EQ(state->EffortOverride, c.override_out);
    ASSERT_FALSE(state->ConfigOptions.empty());
    const acp::SessionConfigOption& model = state->ConfigOptions[0];
    EXPECT_EQ(model.ID, "model");
    EXPECT_EQ(model.Category, "model");
    EXPECT_EQ(model.CurrentValue, c.current_model);
    // Usable providers only, in configuration order.
    EXPECT_EQ(Values(model.Options),
              (std::vector<std::string>{"tuned/m1=tuned/m1", "tuned/m2=tuned/m2", "plain/p1=plain/p1"}));
    ASSERT_TRUE(state->Models);
    EXPECT_EQ(state->Models->CurrentModelID, c.current_model);
    // Two models of "tuned" and one of "plain". Each successful case picks one already listed, so
    // the current model is not added a second time.
    EXPECT_EQ(state->Models->AvailableModels.size(), 3u);
    // Asserted before index 1 is read: a model without effort support has the model option alone.
    ASSERT_EQ(state->ConfigOptions.size(), c.current_effort ? 2u : 1u);
    if (c.current_effort) {
      const acp::SessionConfigOption& effort = state->ConfigOptions[1];
      EXPECT_EQ(effort.ID, "effort");
      EXPECT_EQ(effort.Category, "thought_level");
      EXPECT_EQ(effort.CurrentValue, *c.current_effort);
      // The configuration names low, medium and high; the capability's levels put "auto" ahead of
      // them.
      EXPECT_EQ(Values(effort.Options),
                (std::vector<std::string>{"auto=Auto", "low=Low", "medium=Medium", "high=High"}));
    }
  }
  EXPECT_EQ(factory.SessionDir(), (dir / "home/.vusk/sessions").string());

  // The --model value stands in when a session asks for none; the session's choice wins.
  AcpFactory chosen("plain");
  EXPECT_EQ(chosen.ConfigState(Context::Background(), {.Cwd = work})->Model, "plain/p1");
  // The provider named alone gives the first model of its list, here m1.
  EXPECT_EQ(chosen.ConfigState(Context::Background(), {.Cwd = work, .Model = "tuned"})->Model, "tuned/m1");
}

TEST(AcpFactory, EffortNamesAndFirstNonEmpty) {
  // "max" takes the general capital-letter rule, "xhigh" its own spelling, and an empty level
  // stays empty on both sides of the "=".
  EXPECT_EQ(Values(acpEffortOptions({"auto", "xhigh", "max", ""})),
            (std::vector<std::string>{"auto=Auto", "xhigh=XHigh", "max=Max", "="}));
  EXPECT_EQ(firstNonEmpty({" ", "\t", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
  EXPECT_TRUE(acpModelOptions(nullptr).first.empty());
}

}  // namespace
}  // namespace vusk::cli
