/*
 * Exercises the service list in its three forms: YAML file, process-wide list in memory, and typed
 * record. SetupServiceConfig fills the list from the file, lookups decode one entry into a record,
 * and WriteServiceConfig puts a map or record into the list and then saves it. The location and
 * the list are global, so the tests that touch them start from the ServiceFiles fixture or reset
 * both by hand. Where a test checks what was saved, it empties the list before loading again, so
 * that a match can only come from the file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configs/service_config.h"
#include "service_fixture.h"

using configs::ServiceMap;
using testing::HasSubstr;
using testing::Not;
using testutil::ReadFile;
using testutil::WriteFile;
namespace fs = std::filesystem;

namespace {

class ServiceList : public testutil::ServiceFiles {
 protected:
  // Loads a scale-config.yaml with the given content from the configuration directory.
  void Load(const std::string& yaml) {
    // The file and the path must both be in place before the setup call, which reads from whatever
    // location is current.
    WriteFile(conf_ / "scale-config.yaml", yaml);
    configs::SetConfigPath(conf_.string());
    configs::SetupServiceConfig();
  }
};

// Shared by the decoding and the lookup tests, so a changed entry can affect both. Its irregular
// entries matter: ports appear as number and as quoted text, r1 and bad give a boolean as text, m1
// has a protocol outside the known set, np has none, and s1 occurs twice with different protocols.
const char* kFile = R"(services:
  - identifier: s1
    protocol: tcp
    ip_address: 192.168.10.20
    port: 4001
    cameras:
      - position: front
        slot: 1
        snapshot_url: http://cam/snap.jpg
        licenseplate_url: http://cam/lpr
        licenseplate_enabled: true
        vendor: axis
        auth: {username: op, password: s3cret-cam, digest_auth: true}
        optics: {magnificationLevel: 2.0}
  - identifier: s2
    protocol: toledo
    ip_address: 10.0.0.2
    port: "4001"
  - identifier: r1
    protocol: rlws
    port: 10001
    alibi_mode: "true"
    actual_mode: true
  - identifier: r2
    protocol: rlws
    alibi_mode: true
  - identifier: sw
    protocol: opcua_siwarex
    ip_address: plc
    port: 4840
    tls_enabled: true
    username: opc
    password: s3cret-opc
    nodes: {requeststatus: "ns=3;s=Req", IDPROTOCOL: "ns=3;s=Id", Weight: "ns=3;s=W"}
  - identifier: p1
    protocol: opcua_ptm
  - identifier: bad
    protocol: opcua_ptm
    tls_enabled: "yes"
  - identifier: m1
    protocol: modbus
  - identifier: np
  - identifier: s1
    protocol: toledo
)";

TEST_F(ServiceList, DecodesEveryRecordKind) {
  Load(kFile);

  // A lookup prints the decoded record to stdout, so the output is captured and checked further
  // down for the type name and for leaked passwords.
  testing::internal::CaptureStdout();
  auto s1 = configs::GetServiceByIdentifier("s1");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s1) << s1.error().Text();
  // two services with one identifier: the first wins
  ASSERT_TRUE(std::holds_alternative<configs::Rhewa>(*s1));
  const auto& rhewa = std::get<configs::Rhewa>(*s1);
  // The file gives this port as a number, but the record holds ports as text, so 4001 arrives as
  // "4001".
  EXPECT_EQ(rhewa.Port, "4001");
  ASSERT_EQ(rhewa.Cameras.size(), 1u);
  const auto& cam = rhewa.Cameras[0];
  EXPECT_EQ(cam.Slot, 1);
  EXPECT_TRUE(cam.LicenseOn);
  EXPECT_TRUE(cam.Auth.DigestAuth);
  EXPECT_EQ(cam.Auth.Password, "s3cret-cam");
  // one spelling of the magnification key fills both fields
  EXPECT_EQ(cam.Optics.MagnificationLevel, 2.0);
  EXPECT_EQ(cam.Optics.MagnificationLevelLegacy, 2.0);
  EXPECT_THAT(out, HasSubstr("DEBUG: Decoded service: {TCPIPService:{Identifier:s1 "));
  EXPECT_THAT(out, HasSubstr("(Type: configs.Rhewa)\n"));
  EXPECT_THAT(out, Not(HasSubstr("s3cret")));

  auto s2 = configs::GetServiceByIdentifier("s2");
  ASSERT_TRUE(s2 && std::holds_alternative<configs::SystecToledo>(*s2));
  EXPECT_EQ(std::get<configs::SystecToledo>(*s2).Port, "4001");  // quoted text and number agree

  auto r1 = configs::GetServiceByIdentifier("r1");
  ASSERT_TRUE(r1 && std::holds_alternative<configs::RLWS>(*r1));
  // Text in this field leaves the flag false and the lookup still succeeds, whereas text in
  // tls_enabled makes the whole lookup fail, as entry bad shows in LookupErrors.
  EXPECT_FALSE(std::get<configs::RLWS>(*r1).AlibiMode);  // the text "true" is not a boolean
  EXPECT_TRUE(std::get<configs::RLWS>(*r1).ActualMode);
  EXPECT_TRUE(std::get<configs::RLWS>(*configs::GetServiceByIdentifier("r2")).AlibiMode);

  testing::internal::CaptureStdout();
  auto sw = configs::GetServiceByIdentifier("sw");
  out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(sw && std::holds_alternative<configs::OPCUAService>(*sw));
  const auto& opc = std::get<configs::OPCUAService>(*sw);
  EXPECT_TRUE(opc.TLSEnabled);
  // The protocol decides which alternative Nodes holds: opcua_siwarex gives SIWAREX_Nodes and
  // opcua_ptm gives PTM_Nodes. That holds even for p1 below, which has no nodes key and gets a
  // PTM_Nodes with an empty ActualValue.
  ASSERT_TRUE(std::holds_alternative<configs::SIWAREX_Nodes>(opc.Nodes));
  const auto& nodes = std::get<configs::SIWAREX_Nodes>(opc.Nodes);
  // Node keys match regardless of letter case: requeststatus and IDPROTOCOL in the file fill
  // RequestStatus and IdProtocol. A key that is absent, such as the one for ErrorCode, leaves an
  // empty text.
  EXPECT_EQ(nodes.RequestStatus, "ns=3;s=Req");
  EXPECT_EQ(nodes.IdProtocol, "ns=3;s=Id");
  EXPECT_EQ(nodes.Weight, "ns=3;s=W");
  EXPECT_EQ(nodes.ErrorCode, "");
  // The pattern is the common start of both passwords in kFile. The check after it makes sure that
  // the field is still printed, only masked.
  EXPECT_THAT(out, Not(HasSubstr("s3cret")));
  EXPECT_THAT(out, HasSubstr("Password:REDACTED"));

  auto p1 = configs::GetServiceByIdentifier("p1");
  ASSERT_TRUE(p1) << p1.error().Text();
  const auto& ptm = std::get<configs::OPCUAService>(*p1);
  ASSERT_TRUE(std::holds_alternative<configs::PTM_Nodes>(ptm.Nodes));
  EXPECT_EQ(std::get<configs::PTM_Nodes>(ptm.Nodes).ActualValue, "");
}

TEST_F(ServiceList, LookupErrors) {
  // Unusable entries do not stop the load. Their errors appear only when they are looked up: first
  // the identifier must be found, then the protocol must be present and known, then the fields
  // must decode. The messages are compared whole, so rewording one breaks this test.
  Load(kFile);
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"nope", "service with ID nope not found"},
      {"m1", "unknown protocol: modbus"},
      {"np", "protocol not found or invalid"},
      {"bad", "'tls_enabled' expected type 'bool', got unconvertible type 'string', value: 'yes'"},
  };
  for (const auto& c : cases) {
    auto r = configs::GetServiceByIdentifier(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// Decodes single maps without a file or list. Text fields take other scalars, so port 4001.5 and
// type true are accepted, while the numeric and boolean camera fields used here reject text. Nodes
// given as plain text is accepted too.
TEST(ServiceDecode, ValueKindsPerField) {
  using nlohmann::json;
  struct Case {
    json service;
    bool ok;
    // A fragment of the error, looked at only when decoding fails; some rows expect the path to
    // the bad value, others the wanted type. Slot 256 is one past the uint8 maximum of 255 and
    // must be refused, not wrapped to 0.
    std::string errPart;
  } cases[] = {
      {{{"protocol", "tcp"}, {"port", 4001.5}, {"type", true}}, true, ""},
      {{{"protocol", "tcp"}, {"cameras", "front"}}, false, "'cameras' expected type 'list'"},
      {{{"protocol", "tcp"}, {"cameras", json::array({{{"slot", 256}}})}}, false, "cameras[0].slot"},
      {{{"protocol", "tcp"}, {"cameras", json::array({{{"slot", "1"}}})}}, false, "expected type 'uint8'"},
      {{{"protocol", "tcp"}, {"cameras", json::array({{{"auth", {{"digest_auth", "true"}}}}})}}, false,
       "cameras[0].auth.digest_auth"},
      {{{"protocol", "tcp"}, {"cameras", json::array({{{"optics", {{"magnificationLevel", "2"}}}}})}}, false,
       "expected type 'float64'"},
      {{{"protocol", "opcua_siwarex"}, {"nodes", "ns=1;i=1"}}, true, ""},
      {{{"protocol", 7}}, false, "protocol not found or invalid"},
  };
  for (const auto& c : cases) {
    auto r = configs::DecodeService(c.service);
    EXPECT_EQ(r.has_value(), c.ok) << c.service.dump();
    if (!r) {
      EXPECT_THAT(r.error().Text(), HasSubstr(c.errPart)) << c.service.dump();
    }
  }
  // The table checks only whether decoding succeeds, so its first row is decoded again here to see
  // the converted texts.
  auto r = configs::DecodeService({{"protocol", "tcp"}, {"port", 4001.5}, {"type", true}});
  EXPECT_EQ(std::get<configs::Rhewa>(*r).Port, "4001.5");
  EXPECT_EQ(std::get<configs::Rhewa>(*r).Type, "true");
}

// A single spelling fills both fields, but when both keys are present neither overwrites the
// other: magnificationLevel keeps 2.5 and the lower-case key gives 4 to the legacy field.
TEST(ServiceDecode, BothMagnificationSpellingsKeepTheirOwnValue) {
  nlohmann::json m = {{"protocol", "rlws"},
                      {"cameras", nlohmann::json::array({{{"optics", {{"magnificationLevel", 2.5}, {"magnificationlevel", 4}}}}})}};
  auto r = configs::DecodeService(m);
  ASSERT_TRUE(r);
  const auto& o = std::get<configs::RLWS>(*r).Cameras.at(0).Optics;
  EXPECT_EQ(o.MagnificationLevel, 2.5);
  EXPECT_EQ(o.MagnificationLevelLegacy, 4.0);
}

TEST_F(ServiceList, ListsIdentifiersInOrderSkippingUnusable) {
  // Of these five entries only a and b have a non-empty text as identifier. The number 5, the
  // entry without the key and the empty text are passed over without an error.
  configs::SetServiceConfigInstance({{{{"identifier", "a"}}, {{"identifier", 5}}, {{"protocol", "tcp"}},
                                      {{"identifier", ""}}, {{"identifier", "b"}}}});
  EXPECT_EQ(configs::ListServiceIdentifiers(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ServiceList, MissingFileGivesEmptyListOrTheGlobalFilesServices) {
  configs::SetConfigPath(conf_.string());
  testing::internal::CaptureStderr();
  configs::SetupServiceConfig();
  // A missing service file is reported on stderr but is not fatal; the process goes on with an
  // empty list.
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("No scale-config.yaml file found!"));
  EXPECT_TRUE(configs::ServiceConfigInstance().Services.empty());

  // the settings reader still holds the global file, so a `services` key there is used
  WriteFile(conf_ / "pakto-scale-config.yaml", "gateway_identifier: gw\nServices:\n  - identifier: g1\n");
  testing::internal::CaptureStderr();
  // There is still no scale-config.yaml, so g1 can only come from the global file. Its key is
  // spelled Services there, so letter case does not matter.
  configs::SetupServiceConfig();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(configs::ListServiceIdentifiers(), std::vector<std::string>{"g1"});

  // a service file that does not parse counts as missing
  WriteFile(conf_ / "scale-config.yaml", "services: [unclosed\n");
  testing::internal::CaptureStderr();
  // The unclosed bracket makes the text invalid YAML, which ends in the message and the fallback
  // to g1. Valid YAML with the wrong kind under services is treated differently: it ends the
  // process, see ServiceListDeath.
  configs::SetupServiceConfig();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("No scale-config.yaml file found!"));
  EXPECT_EQ(configs::ListServiceIdentifiers(), std::vector<std::string>{"g1"});
}

TEST_F(ServiceList, YmlExtensionAndExactFileOverride) {
  WriteFile(conf_ / "scale-config.yml", "services:\n  - identifier: y1\n");
  // Given a directory, the loader looks for the service file by name and also accepts the .yml
  // ending. Given a file, as further down, it reads exactly that file, whatever its name.
  configs::SetConfigPath(conf_.string());
  configs::SetupServiceConfig();
  EXPECT_EQ(configs::ListServiceIdentifiers(), std::vector<std::string>{"y1"});

  // Drops the directory chosen above, so that the exact file path is the only location in force.
  configs::ResetConfigLocation();
  auto exact = root_ / "scale-config-site.yaml";
  WriteFile(exact, "services:\n  - identifier: x1\n");
  configs::SetConfigPath(exact.string());
  configs::SetupServiceConfig();
  EXPECT_EQ(configs::ListServiceIdentifiers(), std::vector<std::string>{"x1"});
  ASSERT_TRUE(configs::WriteServiceConfig(ServiceMap{{"identifier", "x2"}}));
  EXPECT_THAT(ReadFile(exact), HasSubstr("x2"));
  // With an exact path the write goes back to the file that was read. Only a search directory
  // sends it to the working directory, as ReadFromSearchDirectoryButWrittenToWorkingDirectory
  // shows.
  EXPECT_FALSE(fs::exists(cwd_ / "scale-config.yaml"));
}

using ServiceListDeath = ServiceList;

TEST_F(ServiceListDeath, WrongValueKindForServicesIsFatal) {
  // In this style GoogleTest runs the test binary again for the child process, so SetUp and the
  // file write are repeated there, in a temporary directory of the child's own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    // In turn: a text instead of a list, a list whose element is not a map, and a map where the
    // list belongs. Each must end the process with exit code 1.
    const char* yaml;
  } cases[] = {{"services: text\n"}, {"services:\n  - [1, 2]\n"}, {"services: {a: 1}\n"}};
  for (const auto& c : cases) {
    WriteFile(conf_ / "scale-config.yaml", c.yaml);
    configs::SetConfigPath(conf_.string());
    EXPECT_EXIT(configs::SetupServiceConfig(), testing::ExitedWithCode(1), "Unable to decode into struct, ") << c.yaml;
  }
}

TEST_F(ServiceList, WriteReplacesFirstMatchAndWritesSortedKeys) {
  Load("services:\n  - {identifier: a, protocol: tcp, port: 1}\n  - {identifier: b, protocol: tcp}\n"
       "  - {identifier: a, protocol: toledo}\n");
  // The identifier decides where a write lands. The first a is replaced in its place, the second a
  // stays as it was, and c matches nothing and is appended, which gives a, b, a, c.
  ASSERT_TRUE(configs::WriteServiceConfig(ServiceMap{{"identifier", "a"}, {"protocol", "rlws"}, {"port", "4001"},
                                                     {"ip_address", "10.0.0.9"}, {"alibi_mode", true}}));
  ASSERT_TRUE(configs::WriteServiceConfig(ServiceMap{{"identifier", "c"}, {"protocol", "tcp"}}));
  auto ids = configs::ListServiceIdentifiers();
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "a", "c"}));

  std::string text = ReadFile(conf_ / "scale-config.yaml");
  // Finds the first occurrence, which for these keys lies in the first record, the replaced a. The
  // comparisons below therefore check that its keys come out in alphabetical order.
  auto pos = [&](const char* k) { return text.find(k); };
  EXPECT_LT(pos("alibi_mode"), pos("identifier"));
  EXPECT_LT(pos("identifier"), pos("ip_address"));
  EXPECT_LT(pos("ip_address"), pos("port"));
  EXPECT_LT(pos("port"), pos("protocol"));
  EXPECT_THAT(text, HasSubstr("\"4001\""));  // stays text when read back

  // what was written reads back as the same list
  auto before = configs::ServiceConfigInstance();
  configs::SetServiceConfigInstance({});
  configs::SetupServiceConfig();
  EXPECT_EQ(configs::ServiceConfigInstance(), before);
  // The permission bits must be exactly rw-r--r--; the mask drops special bits such as setuid from
  // the comparison.
  EXPECT_EQ(fs::status(conf_ / "scale-config.yaml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(ServiceList, ReadFromSearchDirectoryButWrittenToWorkingDirectory) {
  // as with /etc/qelvo-gateway/ chosen by the settings loader: read there, write to ./
  WriteFile(conf_ / "scale-config.yaml", "services:\n  - {identifier: a, protocol: tcp}\n");
  // A search directory only says where to read. The write below goes to the working directory,
  // which the fixture has set to cwd_, and the file that was read must keep its content.
  configs::SetSearchDirectory(conf_.string());
  configs::SetupServiceConfig();
  EXPECT_EQ(configs::ListServiceIdentifiers(), std::vector<std::string>{"a"});
  ASSERT_TRUE(configs::WriteServiceConfig(ServiceMap{{"identifier", "b"}, {"protocol", "tcp"}}));
  EXPECT_THAT(ReadFile(cwd_ / "scale-config.yaml"), HasSubstr("identifier: b"));
  EXPECT_THAT(ReadFile(conf_ / "scale-config.yaml"), Not(HasSubstr("identifier: b")));
}

TEST_F(ServiceList, WriteFailureKeepsTheChangeInMemory) {
  // The parent directory does not exist, so saving must fail. The list is changed all the same and
  // is not rolled back: a caller gets an error while a is already visible to lookups.
  configs::SetConfigPath((root_ / "missing-dir" / "scale-config.yaml").string());
  testing::internal::CaptureStderr();
  auto st = configs::WriteServiceConfig(ServiceMap{{"identifier", "a"}});
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("error writing config file: "));
  EXPECT_EQ(configs::ListServiceIdentifiers(), std::vector<std::string>{"a"});
}

TEST_F(ServiceList, RecordsAreWrittenUnderTheFileKeysWithTheirProtocol) {
  configs::SetConfigPath(conf_.string());
  configs::RLWS rlws;
  rlws.Identifier = "r";
  rlws.IpAddress = "127.0.0.1";
  rlws.Port = "10001";
  rlws.AlibiMode = true;
  configs::CameraConfig cam;
  cam.Position = "rear";
  cam.Slot = 2;
  cam.Auth.Password = "pw";
  // Two different values, because a file with only one of the two keys would fill both fields with
  // the same number when read back.
  cam.Optics.MagnificationLevel = 1.5;
  cam.Optics.MagnificationLevelLegacy = 3;
  rlws.Cameras.push_back(cam);
  configs::OPCUAService opc;
  opc.Identifier = "o";
  opc.Nodes = configs::SIWAREX_Nodes{"ns=3;s=R", "", "ns=3;s=W", "", ""};
  // Nothing above sets a protocol, yet the lookups below need one to choose the record type. The
  // write therefore has to supply it from the type of the record and, for OPC UA, one that fits
  // the kind of nodes it holds.
  ASSERT_TRUE(configs::WriteServiceConfig(configs::ServiceRecord(rlws)));
  ASSERT_TRUE(configs::WriteServiceConfig(configs::ServiceRecord(opc)));

  configs::SetServiceConfigInstance({});
  configs::SetupServiceConfig();
  testing::internal::CaptureStdout();
  auto r = configs::GetServiceByIdentifier("r");
  auto o = configs::GetServiceByIdentifier("o");
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(o) << o.error().Text();
  // Compares whole records, so fields left at their defaults must survive the trip through the
  // file as well.
  EXPECT_EQ(std::get<configs::RLWS>(*r), rlws);
  EXPECT_EQ(std::get<configs::OPCUAService>(*o), opc);
}

TEST(ServiceYaml, TextsSurviveTheFile) {
  // texts that look like other kinds or need quoting must read back as the same texts
  std::vector<std::string> texts = {"4001", "true", "", "null", "~", "a: b", "- x", "#x", "0x1F", "1e3", ".inf",
                                    "line1\nline2", "Grüße", " padded ", "'q'", "\"dq\"", "yes", "0o17"};
  configs::ServiceConfig cfg;
  // The identifiers all differ, so each write below appends and the list keeps the order of cfg.
  // The last entry has no identifier and must be appended too, not taken for the one whose
  // identifier is empty.
  for (size_t i = 0; i < texts.size(); ++i) cfg.Services.push_back({{"identifier", texts[i]}, {"n", static_cast<int>(i)}});
  // Covers the kinds that are not text, up to the largest unsigned 64-bit number, and a nested
  // list that mixes numbers with the text "2".
  cfg.Services.push_back({{"f", 2.0}, {"neg", -7}, {"big", 18446744073709551615ull}, {"b", false}, {"z", nullptr},
                          {"nested", {{"list", {1, "2", 3.5}}}}});

  std::string tmpl = (fs::temp_directory_path() / "svcyaml-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  auto dir = fs::path(tmpl);
  // This test has no fixture, so it clears the global location and list itself, here and again at
  // the end, to keep leftovers from reaching other tests in the same process.
  configs::ResetConfigLocation();
  configs::SetConfigPath(dir.string());
  configs::SetServiceConfigInstance({});
  for (const auto& s : cfg.Services) ASSERT_TRUE(configs::WriteServiceConfig(s));
  configs::SetServiceConfigInstance({});
  configs::SetupServiceConfig();
  EXPECT_EQ(configs::ServiceConfigInstance(), cfg) << testutil::ReadFile(dir / "scale-config.yaml");
  configs::ResetConfigLocation();
  configs::SetServiceConfigInstance({});
  fs::remove_all(dir);
}

}  // namespace
