/*
 * Checks the shown names, then the labels against a list of entries built to clash. The id should
 * appear in a label only where both the shown name and the model coincide with another entry's.
 */
#include "internal/config/provider_names.h"

#include <gtest/gtest.h>

namespace vusk::config {
namespace {

ProviderEntry Entry(std::string name, StringList models = {}) {
  ProviderEntry e;
  e.Name = std::move(name);
  e.Models = std::move(models);
  return e;
}

TEST(ProviderNames, TheFamilysNameElseTheIdAsTyped) {
  struct {
    std::string id, shown;
  } cases[] = {
      {"deepseek-flash", "DeepSeek"},
      {"deepseek-pro", "DeepSeek"},
      {"fake", "fake"},
      {"律所网关", "律所网关"},
      {"custom-localhost-8080", "custom-localhost-8080"},
      // The family is the id as typed, as the set-up wizard groups it.
      {"DeepSeekMirror", "DeepSeekMirror"},
  };
  // Only the id is given, so the shown name cannot depend on models or address.
  for (const auto& c : cases) EXPECT_EQ(ProviderDisplayName(Entry(c.id)), c.shown) << c.id;
}

TEST(ProviderNames, LabelsThatWouldReadAlikeNameTheirIds) {
  // "deepseek-office" lists both models and so clashes with each of the first two entries, which
  // do not clash with each other.
  const std::vector<ProviderEntry> all = {
      Entry("deepseek-flash", {"deepseek-v4-flash"}), Entry("deepseek-pro", {"deepseek-v4-pro"}),
      Entry("deepseek-office", {"deepseek-v4-flash", "deepseek-v4-pro"}), Entry("律所网关", {"deepseek-v4-flash"}),
      Entry("fake", {"m"})};
  struct {
    size_t entry;
    std::string model, label;
  } cases[] = {
      {0, "deepseek-v4-flash", "DeepSeek / deepseek-v4-flash（deepseek-flash）"},
      {2, "deepseek-v4-flash", "DeepSeek / deepseek-v4-flash（deepseek-office）"},
      {1, "deepseek-v4-pro", "DeepSeek / deepseek-v4-pro（deepseek-pro）"},
      {3, "deepseek-v4-flash", "律所网关 / deepseek-v4-flash"},  // another name: it does not read alike
      {4, "m", "fake / m"},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelLabel(all, all[c.entry], c.model), c.label) << c.label;
  // Without the office entry the same choice needs no id: the other entry shares the family but
  // lists a different model.
  EXPECT_EQ(ModelLabel({all[0], all[1]}, all[1], "deepseek-v4-pro"), "DeepSeek / deepseek-v4-pro");
}

}  // namespace
}  // namespace vusk::config
