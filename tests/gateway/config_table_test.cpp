/*
 * Checks the gateway's configuration table from both sides: reading it as the default set of keys,
 * and applying a record to the running process. The table is built from the process-wide settings
 * and service list, so each test installs a list first and then asks for the table. The service
 * list travels as one packed text value, which is unpacked or packed here to compare it with the
 * list in memory. An applied list must show up in memory and in the service file, while a refused
 * one must leave memory as it was.
 */
#include "gateway/config_table.h"

#include "gateway_fixture.h"

namespace gwtest {
namespace {

using ConfigTableTest = GatewayTest;

TEST_F(ConfigTableTest, NineEntriesWithFixedValuesAndReadOnlyFlags) {
  configs::SetServiceConfigInstance({{RhewaService("s1", "4001")}});
  auto t = gateway::GetDefaultConfig();
  struct Want {
    const char* key;
    const char* value;  // nullptr: checked separately
    bool readonly;
  };
  const Want want[] = {
      {"ConnectionTimeOut", "60", false},
      {"GetConfigurationMaxKeys", "50", true},
      {"HeartbeatInterval", "86400", false},
      {"ResetRetries", "10", false},
      {"SupportedFeatureProfiles", "Core,FirmwareManagement,RemoteTrigger", true},
      {"UnlockConnectorOnEVSideDisconnect", "true", false},
      {"WebSocketPingInterval", "54", false},
      {"ClientIpAddress", "10.1.2.3", true},
      {"scale-services", nullptr, false},
  };
  // Together with the lookup of each wanted key this rules out additional entries.
  ASSERT_EQ(t.size(), std::size(want));
  for (const auto& w : want) {
    SCOPED_TRACE(w.key);
    ASSERT_TRUE(t.count(w.key));
    const auto& e = t.at(w.key);
    EXPECT_EQ(e.Key, w.key);
    EXPECT_EQ(e.Readonly, w.readonly);
    ASSERT_TRUE(e.Value.has_value());
    if (w.value) {
      EXPECT_EQ(*e.Value, w.value);
    }
  }
  // The packed list is the one in memory at the time of the call.
  auto unpacked = configs::UnCompressServiceConfig(*t.at("scale-services").Value);
  ASSERT_TRUE(unpacked) << unpacked.error().Text();
  EXPECT_EQ(*unpacked, configs::ServiceConfigInstance());
}

TEST_F(ConfigTableTest, OnlyScaleServicesCanBeApplied) {
  configs::SetServiceConfigInstance({{RhewaService("old", "4001")}});
  auto t = gateway::GetDefaultConfig();
  // HeartbeatInterval and ConnectionTimeOut are not marked read-only, yet they are refused as
  // well: the flag does not tell whether a key can be applied.
  for (const char* key : {"HeartbeatInterval", "ConnectionTimeOut", "ClientIpAddress"}) {
    auto st = gateway::SetConfigs(key, t.at(key));
    ASSERT_FALSE(st) << key;
    EXPECT_EQ(st.error().Text(), std::string("unknown configuration key: ") + key);
  }

  configs::ServiceConfig next{{RhewaService("new-1", "4002"), RhewaService("new-2", "4003")}};
  auto record = t.at("scale-services");
  record.Value = configs::CompressServiceConfig(next);
  ASSERT_TRUE(gateway::SetConfigs("scale-services", record));
  EXPECT_EQ(configs::ServiceConfigInstance(), next);
  // The service file is rewritten with the new list.
  std::string file = ReadFile(dir_ / "scale-config.yaml");
  EXPECT_NE(file.find("new-2"), std::string::npos) << file;
  // The old identifier must be gone, so the file is replaced and not appended to.
  EXPECT_EQ(file.find("old"), std::string::npos) << file;
}

TEST_F(ConfigTableTest, UndecodableServiceListLeavesTheOldOne) {
  configs::ServiceConfig old{{RhewaService("old", "4001")}};
  configs::SetServiceConfigInstance(old);
  gateway::ConfigurationKey record{"scale-services", false, std::nullopt};
  // The values fail at different stages of unpacking, and the list is compared after each one, so
  // a partly applied value would be noticed.
  for (const char* bad : {"not base64 at all!", "aGVsbG8gd29ybGQ=" /* base64 of text, not gzip */, ""}) {
    record.Value = bad;
    EXPECT_FALSE(gateway::SetConfigs("scale-services", record)) << bad;
    EXPECT_EQ(configs::ServiceConfigInstance(), old) << bad;
  }
}

}  // namespace
}  // namespace gwtest
