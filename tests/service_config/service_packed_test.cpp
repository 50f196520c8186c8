/*
 * Tests the packed form of a service list, which is JSON, gzipped and then base64-encoded, and the
 * update call that unpacks such a text, replaces the list in memory and saves it. Round trips are
 * backed by texts packed with the test helpers, so the format is not checked only against itself.
 * The update tests use the fixture's scratch directory and global reset; the packing tests touch
 * no files. The last test runs readers on threads while the list is being replaced.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "support/packed.h"
#include "configs/service_config.h"
#include "service_fixture.h"

using configs::ServiceConfig;
using nlohmann::json;
using testing::HasSubstr;

namespace {

using testsupport::Base64Of;
using testsupport::GzipOf;
std::string gzipOf(const std::string& s) { return GzipOf(s); }
std::string base64Of(const std::string& s) { return Base64Of(s); }
// Takes any text, even broken JSON, so that tests can get past the base64 and gzip layers and
// reach the errors behind them.
std::string packRaw(const std::string& jsonText) { return testsupport::PackText(jsonText); }

ServiceConfig twoServices() {
  return ServiceConfig{{
      {{"identifier", "s1"},
       {"protocol", "tcp"},
       {"ip_address", "192.168.10.20"},
       {"port", 4001},
       {"cameras", json::array({{{"position", "front"},
                                 {"slot", 1},
                                 {"auth", {{"username", "u"}, {"password", "p"}, {"digest_auth", true}}},
                                 {"optics", {{"magnificationLevel", 2.5}}}}})}},
      {{"identifier", "o1"}, {"protocol", "opcua_ptm"}, {"nodes", {{"ActualValue", "ns=3;s=W"}}}, {"tls_enabled", false}},
  }};
}

TEST(PackedServiceList, RoundTripAndWireForm) {
  auto cfg = twoServices();
  std::string packed = configs::CompressServiceConfig(cfg);
  auto back = configs::UnCompressServiceConfig(packed);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, cfg);

  // a peer packs the same way: member "Services" (any letter case), gzip, standard base64
  auto peer = configs::UnCompressServiceConfig(packRaw(R"({"services":[{"identifier":"x","protocol":"rlws"}]})"));
  ASSERT_TRUE(peer) << peer.error().Text();
  ASSERT_EQ(peer->Services.size(), 1u);
  EXPECT_EQ(peer->Services[0]["protocol"], "rlws");
  // An empty list is a valid message and not an error; the update test below depends on that.
  EXPECT_TRUE(configs::UnCompressServiceConfig(configs::CompressServiceConfig({}))->Services.empty());
}

// The rows fail at successive layers: base64, gzip, JSON syntax, then the shape of the decoded
// value. QUJD is already a complete group of four, so the extra = is illegal, while QUJDRA==
// decodes properly but yields bytes without a gzip header.
TEST(PackedServiceList, BadTexts) {
  struct Case {
    std::string text;
    const char* errPart;
  } cases[] = {
      {"not base64!", "illegal base64 data"},
      {"QUJD=", "illegal base64 data"},
      {"QUJDRA==", "gzip"},  // "ABCD"
      {packRaw("{\"Services\": [1, 2]}"), "not an object"},
      {packRaw("{\"Services\": {\"a\": 1}}"), "not a list"},
      {packRaw("[]"), "not an object"},
      {packRaw("{oops"), "json"},
      {packRaw("{}").substr(0, 24), "gzip"},  // cut off
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto r = configs::UnCompressServiceConfig(c.text);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.errPart)) << c.text;
    // Only base64 failures are also required to leave a message on stderr.
    if (std::string(c.errPart) == "illegal base64 data") {
      EXPECT_THAT(err, HasSubstr("Error decoding base64: "));
    }
  }
}

std::string base64Of(const std::string& in);

TEST(PackedServiceList, RefusesAnInflationBomb) {
  // 10 concatenated members of 1 MiB each: small to send, large once unpacked
  std::string member = gzipOf(std::string(1u << 20, ' ')), bomb;
  // Gzip members placed one after another unpack to their joined content, here 10 MiB. A limit
  // applied to each member alone would see just 1 MiB at a time, so the size has to be counted
  // across members.
  for (int i = 0; i < 10; ++i) bomb += member;
  auto r = configs::UnCompressServiceConfig(base64Of(bomb));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("larger than"));
}

class UpdateServiceList : public testutil::ServiceFiles {};

TEST_F(UpdateServiceList, ReplacesListAndFileInOrder) {
  configs::SetConfigPath(conf_.string());
  configs::SetServiceConfigInstance(ServiceConfig{{{{"identifier", "old"}, {"protocol", "tcp"}}}});
  // The identifiers are out of alphabetical order, so a list sorted on the way would fail the
  // comparisons. The entry old must disappear, because an update replaces the list and does not
  // merge.
  ServiceConfig next{{{{"identifier", "z"}, {"protocol", "tcp"}}, {{"identifier", "a"}, {"protocol", "toledo"}}}};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(configs::UpdateServiceConfig(configs::CompressServiceConfig(next)));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(configs::ServiceConfigInstance(), next);

  configs::SetServiceConfigInstance({});
  configs::SetupServiceConfig();
  EXPECT_EQ(configs::ServiceConfigInstance(), next);

  // an empty list empties memory and leaves the file alone
  std::string before = testutil::ReadFile(conf_ / "scale-config.yaml");
  ASSERT_TRUE(configs::UpdateServiceConfig(configs::CompressServiceConfig({})));
  EXPECT_TRUE(configs::ServiceConfigInstance().Services.empty());
  EXPECT_EQ(testutil::ReadFile(conf_ / "scale-config.yaml"), before);
  // Lookups go by the list in memory: z is still in the file but is no longer found.
  auto r = configs::GetServiceByIdentifier("z");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "service with ID z not found");
}

TEST_F(UpdateServiceList, BadTextLeavesListAndFileUntouched) {
  configs::SetConfigPath(conf_.string());
  testing::internal::CaptureStderr();
  // Puts one entry into both memory and file, so there is something to lose if a bad update
  // touched either.
  ASSERT_TRUE(configs::WriteServiceConfig(json{{"identifier", "keep"}, {"protocol", "tcp"}}));
  testing::internal::GetCapturedStderr();
  auto before = configs::ServiceConfigInstance();
  std::string file = testutil::ReadFile(conf_ / "scale-config.yaml");
  // The first text fails at base64 and the second at gzip; neither may get as far as changing the
  // list.
  for (const std::string& bad : {std::string("%%%"), std::string("QUJDRA==")}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(configs::UpdateServiceConfig(bad));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(configs::ServiceConfigInstance(), before);
    EXPECT_EQ(testutil::ReadFile(conf_ / "scale-config.yaml"), file);
  }
}

// Readers must see either the old or the new list, never one being rebuilt.
TEST_F(UpdateServiceList, ReadersNeverSeeAHalfReplacedList) {
  configs::SetConfigPath(conf_.string());
  auto list = [](const char* p) {
    ServiceConfig c;
    for (int i = 0; i < 4; ++i) c.Services.push_back({{"identifier", fmt::format("{}{}", p, i)}, {"protocol", "tcp"}});
    return c;
  };
  // The lists share no identifier, so a mixture of them, or a partly filled list, equals neither
  // and counts as torn.
  const ServiceConfig a = list("a"), b = list("b");
  auto ids = [](const ServiceConfig& c) {
    std::vector<std::string> v;
    for (const auto& s : c.Services) v.push_back(s["identifier"]);
    return v;
  };
  const auto idsA = ids(a), idsB = ids(b);
  const std::string packedA = configs::CompressServiceConfig(a), packedB = configs::CompressServiceConfig(b);
  testing::internal::CaptureStderr();
  // Has to happen before the readers start, since the empty list left by SetUp would count as
  // torn.
  ASSERT_TRUE(configs::UpdateServiceConfig(packedA));

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto seen = configs::ListServiceIdentifiers();
        if (seen != idsA && seen != idsB) ++torn;
        // A second, separate read: an update may fall between the two, so each is compared by
        // itself and not with the other.
        auto snap = configs::ServiceConfigInstance();
        if (snap != a && snap != b) ++torn;
        ++reads;
      }
    });
  }
  // List a is already installed, so the even rounds bring in b and the odd ones a, and each update
  // really changes the list.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(configs::UpdateServiceConfig(i % 2 ? packedA : packedB));
  stop = true;
  for (auto& t : readers) t.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  // Without any reads, a torn count of zero would prove nothing.
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
