#include <gtest/gtest.h>

#include "scales/opcua/ua_types.h"

namespace {
TEST(NodeIdText, Placeholder) { EXPECT_TRUE(scales::opcua::ParseNodeId("i=2258").has_value()); }
}  // namespace
