#include "configs/global_config.h"
#include "configs/tuning.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "configs/config_path.h"

namespace fs = std::filesystem;
using configs::GlobalConfig;

namespace {

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// A temporary working directory, a clean environment for every key and no location overrides.
class GlobalConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/global_config_test.XXXXXX";
    dir = ::mkdtemp(tmpl);
    for (const auto& k : configs::GlobalConfigKeys()) saveAndUnset(upper(k));
    saveAndUnset("QELVO_TEST_FROM_DOTENV");
    configs::ResetConfigLocation();
    opts.envFile = path(".env");
    opts.systemConfigDir = path("etc-qelvo/");
    opts.workingDir = dir;
  }
  void TearDown() override {
    for (const auto& [k, v] : saved) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    configs::ResetConfigLocation();
    fs::remove_all(dir);
  }
  void saveAndUnset(const std::string& k) {
    const char* v = ::getenv(k.c_str());
    saved[k] = v ? std::optional<std::string>(v) : std::nullopt;
    ::unsetenv(k.c_str());
  }
  void setenv(const std::string& k, const std::string& v) {
    if (!saved.count(k)) saveAndUnset(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  std::string path(const std::string& n) const { return (fs::path(dir) / n).string(); }
  void write(const std::string& n, const std::string& text) {
    fs::create_directories(fs::path(path(n)).parent_path());
    std::ofstream(path(n)) << text;
  }
  // Loads and returns what the plain logger printed.
  common::Result<GlobalConfig> load(std::string* printed = nullptr) {
    testing::internal::CaptureStderr();
    auto r = configs::LoadGlobalConfig(opts);
    std::string err = testing::internal::GetCapturedStderr();
    if (printed) *printed = err;
    return r;
  }

  std::string dir;
  configs::GlobalConfigLoadOptions opts;
  std::map<std::string, std::optional<std::string>> saved;
};

const char* kDefaultFile = R"(ca_certificate: ""
camera_lpr_allowed_countries:
  - "DE"
  - "DK"
  - "NL"
  - "PL"
  - "SE"
camera_lpr_max_length: 8
camera_lpr_min_length: 3
camera_lpr_validation_enabled: true
camera_lpr_wait_ms: 1000
camera_lpr_window_after_seconds: 60
camera_lpr_window_before_seconds: 300
camera_request_timeout_seconds: 10
camera_storage_max_mb: 50
camera_tls_insecure: false
camera_upload_interval_seconds: 30
camera_upload_timeout_seconds: 10
client_certificate: ""
client_certificate_key: ""
client_ipaddress: ""
control_centre_url: ""
core_api_password: ""
core_api_remember: false
core_api_url: ""
core_api_username: ""
debug_mode: false
disable_statusnotification: false
firmware_version: ""
gateway_identifier: ""
gateway_model: ""
gateway_password: ""
sentry_organisation: ""
status_read_interval_seconds: 30
storage_path: ""
tls_enabled: false
weighings_max_rows: 10000
)";

TEST_F(GlobalConfigTest, NothingAnywhereGivesDefaultsAndWritesThemOnce) {
  std::string printed;
  auto c = load(&printed);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(configs::FormatGlobalConfig(*c), configs::FormatGlobalConfig(GlobalConfig{}));
  EXPECT_EQ(c->StatusReadIntervalSec, 30);
  EXPECT_EQ(c->CameraLPRAllowedCountries, configs::DefaultCameraLPRAllowedCountries);
  EXPECT_TRUE(c->CameraLPRValidationEnabled);
  auto at = [&](const char* s) { return printed.find(s); };
  ASSERT_NE(at("Use System-Environment Configuration!\n"), std::string::npos) << printed;
  ASSERT_NE(at("No pakto-scale-config.yaml file found!\n"), std::string::npos) << printed;
  ASSERT_NE(at("Write default config file\n"), std::string::npos) << printed;
  EXPECT_LT(at("No pakto"), at("Write default"));
  EXPECT_EQ(configs::SearchDirectory(), dir);

  std::string file = path("pakto-scale-config.yaml");
  EXPECT_EQ(readFile(file), kDefaultFile);
  struct stat st{};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The second start reads that file.
  write("pakto-scale-config.yaml", std::string(kDefaultFile) + "gateway_identifier: \"gw-7\"\n");
  c = load(&printed);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->GatewayId, "gw-7");
  EXPECT_EQ(printed.find("No pakto"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("Write default"), std::string::npos) << printed;
}

TEST_F(GlobalConfigTest, LayersDefaultsFileEnvironmentAndDotenv) {
  write("pakto-scale-config.yaml",
        "Gateway_Identifier: from-file\n"
        "STATUS_READ_INTERVAL_SECONDS: 45\n"
        "debug_mode: true\n"
        "camera_lpr_allowed_countries: [SE, DE]\n"
        "core_api_url: https://core.example\n"
        "storage_path:\n"
        "not_a_key: 1\n"
        "services: [{identifier: s1}]\n");
  setenv("GATEWAY_IDENTIFIER", "from-env");
  setenv("CORE_API_URL", "");  // set but empty: ignored
  setenv("CAMERA_LPR_ALLOWED_COUNTRIES", "DE, NL");
  setenv("CAMERA_UPLOAD_TIMEOUT_SECONDS", "25");
  write(".env",
        "# deployment settings\n"
        "CAMERA_UPLOAD_TIMEOUT_SECONDS=99\n"  // already set: the environment wins
        "export GATEWAY_PASSWORD='p#ss $word'\n"
        "TLS_ENABLED=1\n");
  std::string printed;
  auto c = load(&printed);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(printed.find("Use System-Environment"), std::string::npos);
  EXPECT_EQ(c->GatewayId, "from-env");
  EXPECT_EQ(c->StatusReadIntervalSec, 45);
  EXPECT_TRUE(c->DebugMode);
  EXPECT_EQ(c->CameraLPRAllowedCountries, (std::vector<std::string>{"DE", "NL"}));
  EXPECT_EQ(c->CoreAPIURL, "https://core.example");
  EXPECT_EQ(c->StoragePath, "");
  EXPECT_EQ(c->CameraUploadTimeoutSec, 25);
  EXPECT_EQ(c->GatewayPassword, "p#ss $word");
  EXPECT_TRUE(c->TlsEnabled);
  EXPECT_FALSE(fs::exists(path("pakto-scale-config.yml")));

  // Blanks around list items are dropped, in a text list as in a YAML list.
  write("pakto-scale-config.yaml", "camera_lpr_allowed_countries: SE ,\tPL\n");
  ::unsetenv("CAMERA_LPR_ALLOWED_COUNTRIES");
  c = load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->CameraLPRAllowedCountries, (std::vector<std::string>{"SE", "PL"}));
  write("pakto-scale-config.yaml", "camera_lpr_allowed_countries: [\" NL\", \"DK \"]\n");
  c = load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->CameraLPRAllowedCountries, (std::vector<std::string>{"NL", "DK"}));
}

// Anyone who can write the working directory must not choose what the service runs.
TEST_F(GlobalConfigTest, DotenvCannotSetTuningVariables) {
  for (const char* k : {"QELVO_DATE_PROGRAM", "QELVO_FIRMWARE_TARGET", "QELVO_SCALE_READ_TIMEOUT_MS"}) saveAndUnset(k);
  write(".env",
        "QELVO_DATE_PROGRAM=/tmp/evil\n"
        "export QELVO_FIRMWARE_TARGET=/etc/passwd\n"
        "QELVO_SCALE_READ_TIMEOUT_MS=1\n"
        "GATEWAY_MODEL=from-dotenv\n");
  std::string printed;
  auto c = load(&printed);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->GatewayModel, "from-dotenv");
  for (const char* k : {"QELVO_DATE_PROGRAM", "QELVO_FIRMWARE_TARGET", "QELVO_SCALE_READ_TIMEOUT_MS"}) {
    EXPECT_EQ(::getenv(k), nullptr) << k;
    EXPECT_NE(printed.find(std::string("Ignoring ") + k + " in "), std::string::npos) << printed;
  }
}

TEST(Tuning, ValuesAreCheckedNotIgnored) {
  using namespace std::chrono_literals;
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;  // 0: an error
    const char* error;
  } cases[] = {
      {"250", 250ms, ""},
      {"10", 10ms, ""},
      {"9", 0ns, "QELVO_T_MS=9: must be at least 10 ms"},
      {"0", 0ns, "QELVO_T_MS=0: must be at least 10 ms"},
      {"-5", 0ns, "QELVO_T_MS=-5: must be at least 10 ms"},
      {"1s", 0ns, "QELVO_T_MS=\"1s\": not a whole number of milliseconds"},
      {"99999999999999", 0ns, "QELVO_T_MS=99999999999999: too large"},
  };
  for (const auto& c : cases) {
    ::setenv("QELVO_T_MS", c.value, 1);
    std::chrono::nanoseconds out = 7s;
    auto st = configs::TuningMillis("QELVO_T_MS", out, 10ms);
    if (c.want.count() != 0) {
      ASSERT_TRUE(st) << c.value << ": " << st.error().Text();
      EXPECT_EQ(out, c.want);
    } else {
      ASSERT_FALSE(st) << c.value;
      EXPECT_EQ(st.error().Text(), c.error);
      EXPECT_EQ(out, 7s) << "left alone";
    }
  }
  ::setenv("QELVO_T_PATH", "date", 1);
  std::string prog = "date";
  auto st = configs::TuningPath("QELVO_T_PATH", prog);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "QELVO_T_PATH=\"date\": must be an absolute path");
  ::setenv("QELVO_T_PATH", "/usr/bin/date", 1);
  EXPECT_TRUE(configs::TuningPath("QELVO_T_PATH", prog));
  EXPECT_EQ(prog, "/usr/bin/date");
  ::unsetenv("QELVO_T_MS");
  ::unsetenv("QELVO_T_PATH");
}

TEST_F(GlobalConfigTest, ConversionFailuresAreFatalMessages) {
  struct Case {
    const char* env;
    const char* envValue;
    const char* file;
    const char* want;
  } cases[] = {
      {"STATUS_READ_INTERVAL_SECONDS", "abc", "",
       "Unable to decode into struct, cannot parse 'status_read_interval_seconds' as integer: \"abc\" is not a "
       "decimal integer"},
      {"DEBUG_MODE", "yes", "", "Unable to decode into struct, cannot parse 'debug_mode' as boolean: \"yes\" is not a boolean"},
      {"WEIGHINGS_MAX_ROWS", "99999999999999999999", "",
       "Unable to decode into struct, cannot parse 'weighings_max_rows' as integer: \"99999999999999999999\" is out of "
       "range"},
      {nullptr, nullptr, "tls_enabled: maybe\n",
       "Unable to decode into struct, cannot parse 'tls_enabled' as boolean: \"maybe\" is not a boolean"},
      {nullptr, nullptr, "gateway_identifier: {a: b}\n", "Unable to decode into struct, 'gateway_identifier': unexpected mapping"},
      {nullptr, nullptr, "camera_lpr_window_after_seconds: -5\n",
       "Invalid configuration: camera_lpr_window_after_seconds must not be negative"},
      {nullptr, nullptr, "camera_lpr_window_before_seconds: -1\ncamera_lpr_window_after_seconds: -5\n",
       "Invalid configuration: camera_lpr_window_before_seconds must not be negative"},
  };
  for (const auto& c : cases) {
    fs::remove(path("pakto-scale-config.yaml"));
    if (*c.file) write("pakto-scale-config.yaml", c.file);
    if (c.env) setenv(c.env, c.envValue);
    auto r = load();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
    if (c.env) ::unsetenv(c.env);
  }
}

TEST_F(GlobalConfigTest, UnreadableFileIsNeverReplaced) {
  std::string broken = "gateway_identifier: [unclosed\n";
  write("pakto-scale-config.yaml", broken);
  std::string printed;
  auto r = load(&printed);
  ASSERT_FALSE(r);
  EXPECT_NE(printed.find("No pakto-scale-config.yaml file found!"), std::string::npos);
  EXPECT_NE(printed.find("Write default config file"), std::string::npos);
  EXPECT_EQ(r.error().Text().rfind("Unable to write config file, ", 0), 0u) << r.error().Text();
  EXPECT_NE(r.error().Text().find("File exists"), std::string::npos) << r.error().Text();
  EXPECT_EQ(readFile(path("pakto-scale-config.yaml")), broken);

  // A file named on the command line leaves no directory to write a default into.
  configs::SetConfigPath(path("conf/pakto-scale-config.yaml"));
  r = load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("Unable to write config file, ", 0), 0u) << r.error().Text();
  EXPECT_FALSE(fs::exists(path("conf")));
}

TEST_F(GlobalConfigTest, SearchDirectoryOrder) {
  // The working directory when nothing else is there.
  write("pakto-scale-config.yml", "gateway_identifier: from-workdir-yml\n");
  auto c = load();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->GatewayId, "from-workdir-yml");

  // The system directory once it exists.
  write("etc-qelvo/pakto-scale-config.yaml", "gateway_identifier: from-etc\n");
  c = load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GatewayId, "from-etc");
  EXPECT_EQ(configs::SearchDirectory(), path("etc-qelvo/"));

  // The command line's directory before both.
  write("opt/gw/pakto-scale-config.yaml", "gateway_identifier: from-opt\n");
  configs::SetConfigPath(path("opt/gw"));
  c = load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GatewayId, "from-opt");
  EXPECT_EQ(configs::SearchDirectory(), path("opt/gw"));

  // Exactly the named file.
  configs::ResetConfigLocation();
  write("named/pakto-scale-config-site.yaml", "gateway_identifier: from-named\n");
  configs::SetConfigPath(path("named/pakto-scale-config-site.yaml"));
  c = load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GatewayId, "from-named");
}

TEST_F(GlobalConfigTest, PasswordsStayOutOfTheDumpAndTheWrittenFile) {
  setenv("GATEWAY_PASSWORD", "gw-Secret-1");
  setenv("CORE_API_PASSWORD", "core-Secret-2");
  setenv("GATEWAY_IDENTIFIER", "gw-9");
  auto c = load();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->GatewayPassword, "gw-Secret-1");
  std::string line = configs::FormatGlobalConfig(*c);
  EXPECT_EQ(line.find("Secret"), std::string::npos) << line;
  EXPECT_NE(line.find("GatewayId:gw-9 GatewayPassword:REDACTED ClientIpAddress:"), std::string::npos) << line;
  EXPECT_NE(line.find("CoreAPIPassword:REDACTED"), std::string::npos);
  EXPECT_EQ(line.front(), '{');
  EXPECT_NE(line.find("CameraLPRAllowedCountries:[DE DK NL PL SE]"), std::string::npos);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  std::string file = readFile(path("pakto-scale-config.yaml"));
  EXPECT_EQ(file.find("Secret"), std::string::npos) << file;
  EXPECT_NE(file.find("gateway_identifier: \"gw-9\""), std::string::npos) << file;
}

TEST_F(GlobalConfigTest, SetConfigPathRules) {
  fs::create_directories(path("opt/gw"));
  struct Case {
    std::string arg;
    std::string dir, global, service;
  } cases[] = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {path("opt/gw"), path("opt/gw"), "", ""},
      {path("opt/gw/settings.txt"), path("opt/gw"), "", ""},
      {path("opt/gw/other.yaml"), path("opt/gw"), "", ""},
      {path("opt/gw/pakto-scale-config.yaml"), "", path("opt/gw/pakto-scale-config.yaml"), ""},
      {path("opt/gw/scale-config.yml"), "", "", path("opt/gw/scale-config.yml")},
      {"settings.txt", ".", "", ""},
  };
  for (const auto& c : cases) {
    configs::ResetConfigLocation();
    configs::SetConfigPath(c.arg);
    const auto& loc = configs::GetConfigLocation();
    EXPECT_EQ(loc.configDirOverride, c.dir) << c.arg;
    EXPECT_EQ(loc.globalConfigFileOverride, c.global) << c.arg;
    EXPECT_EQ(loc.serviceConfigFileOverride, c.service) << c.arg;
  }
}

TEST_F(GlobalConfigTest, CheckPath) {
  write("readable", "x");
  auto r = configs::checkPath(path("readable"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  r = configs::checkPath(path("missing"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  r = configs::checkPath(path("readable/below"));  // not a directory: a failure other than "missing"
  EXPECT_FALSE(r);
}

}  // namespace
