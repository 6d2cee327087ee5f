/*
 * Table tests for both functions: accepted and refused spellings for normalising, and pairs of
 * canonical versions for ordering.
 */
#include "internal/semver/semver.h"

#include <gtest/gtest.h>

namespace vusk::semver {
namespace {

TEST(SemverTest, Normalises) {
  struct Case {
    const char* in;
    const char* want;  // "" for not a version
  } cases[] = {
      {"1.2.3", "v1.2.3"}, {" v1.2.3 ", "v1.2.3"}, {"v1.2", "v1.2.0"}, {"1.2", "v1.2.0"}, {"v1", "v1.0.0"},
      {"v1.2.3-rc.1+build.7", "v1.2.3-rc.1"}, {"v1.2.3+build.7", "v1.2.3"}, {"dev", ""}, {"", ""},
      {"latest", ""}, {"v01.2.3", ""}, {"v1.2.3.4", ""}, {"desktop-v2.0.0", ""}, {"v1.2.3-", ""},
      {"v1-rc", ""}, {"vx", ""}, {"v1.2.3+", ""}, {"v1.2.3-a..b", ""}, {"v1.2.3-01", ""},
      {"v1.2.3/../x", ""}, {"v1.2.3 x", ""},
  };
  // A refused version becomes "" through value_or, which cannot hide a success because canonical
  // text starts with "v".
  for (const Case& c : cases) EXPECT_EQ(normalizeVersion(c.in).value_or(""), c.want) << c.in;
}

TEST(SemverTest, OrdersByPrecedence) {
  struct Order {
    const char *a, *b;
    int want;
  } orders[] = {
      {"v1.10.0", "v1.9.0", 1}, {"v1.2.3", "v1.2.3", 0}, {"v1.2.3-rc.1", "v1.2.3", -1},
      {"v1.2.3-rc.2", "v1.2.3-rc.10", -1}, {"v1.2.3-alpha", "v1.2.3-1", 1}, {"v2.0.0", "v10.0.0", -1},
      {"v1.2.3-alpha", "v1.2.3-alpha.1", -1}, {"v0.11.31", "v0.11.30", 1},
  };
  // Each pair is also compared the other way round and must give the negated result, so a
  // comparison that favours one side fails even where the listed order passes.
  for (const Order& o : orders) {
    EXPECT_EQ(compareVersions(o.a, o.b), o.want) << o.a << " " << o.b;
    EXPECT_EQ(compareVersions(o.b, o.a), -o.want) << o.b << " " << o.a;
  }
}

}  // namespace
}  // namespace vusk::semver
