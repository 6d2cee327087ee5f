/*
 * Checks that a line opening with a colon, ": ping", yields no tab event.
 */
#include <gtest/gtest.h>

#include "desktop/serve_hook.h"

namespace vusk::desktop {
namespace {

TEST(ServeBridgeTest, DataLinesBecomeTheTabsEvents) {
  std::string last;
  EXPECT_FALSE(bridgeEventFromLine(": ping", "tab_a", last));
}

}  // namespace
}  // namespace vusk::desktop
