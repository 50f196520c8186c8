// Start-up, command line, configuration, log file and interrupt through the real binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "e2e/harness.h"

using namespace std::chrono_literals;
using e2e::Harness;

namespace {

// Runs the real binary through Harness objects and judges it from outside, by its exit status, its
// two output streams and the files it leaves. Cases that must end by themselves go through Run,
// which hands back the exit status. The others use Start or StartProgram, wait for the start line,
// send a signal and collect the exit with WaitExit. That order matters: a check made before the
// start line appears may see output that is still being written, while text read after the exit
// includes the shutdown lines.
constexpr auto kStartTimeout = 30s;  // sanitizer builds on a busy machine start slowly
// Serves both as the sign that start-up is complete and as the text looked for in the log. A new
// version number has to be changed here and in the escaped regular expression further down.
const char* kStarted = "qelvo-scale-reader 1.0.0 started";

// Counts a line as a key when it is not empty and starts with neither a space nor a dash.
// "weighings_max_rows: 10000" gives weighings_max_rows, while the indented list entry "  - "DE""
// is skipped. A line without a colon is kept whole, because find then returns npos.
std::vector<std::string> topLevelKeys(const std::string& yaml) {
  std::vector<std::string> keys;
  std::istringstream in(yaml);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ' && line[0] != '-') keys.push_back(line.substr(0, line.find(':')));
  }
  return keys;
}

// Help and misuse print the same option list on standard error and nothing on standard output; the
// exit code tells them apart, 0 for help and 2 for an error.
TEST(Startup, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"--config-path"}, 2, "flag needs an argument: -config-path"},
      {{"-gen-cert=perhaps"}, 2, "invalid boolean value \"perhaps\" for -gen-cert"},
      {{"-h"}, 0, "Usage of "},
      {{"-help"}, 0, "Usage of "},
      // "false" is no value of a boolean: left over, it must not drop -config-path silently.
      {{"-gen-cert", "false", "-config-path", "/x"}, 2, "unexpected argument: false"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto s = h.Run(c.args);
    // The code means something only for a process that ended by itself, so this stops the test
    // before the code is compared.
    ASSERT_TRUE(s.exited) << h.Describe();
    EXPECT_EQ(s.code, c.code) << h.Describe();
    std::string err = h.Stderr();
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    // The two spaces put in front of each option match the indentation of the usage list. An error
    // such as "flag needs an argument: -config-path" has just one space there, so it cannot
    // satisfy this check by itself.
    for (const char* opt : {"-config-path string", "-cert string", "-key string", "-gen-cert", "-app-uri string"}) {
      EXPECT_NE(err.find(std::string("  ") + opt), std::string::npos) << opt << "\n" << err;
    }
    // Ends before any configuration is read.
    EXPECT_FALSE(h.Exists("pakto-scale-config.yaml"));
    EXPECT_EQ(h.Stdout(), "");
  }
}

// Two starts share one directory: the first creates the configuration, the second must read it
// back with the edits made in between.
TEST(Startup, FreshDirectoryWritesDefaultsLogsAndStopsOnInterrupt) {
  Harness h;
  // The password comes from the environment alone. The written file must still show an empty
  // gateway_password, and standard output must show REDACTED in its place.
  h.SetEnv("GATEWAY_PASSWORD", "Gw-Secret-77");
  h.Start({"-gen-cert=false"});
  ASSERT_TRUE(h.WaitForOutput(kStarted, kStartTimeout)) << h.Describe();

  std::string err = h.Stderr();
  EXPECT_NE(err.find("Use System-Environment Configuration!"), std::string::npos) << err;
  EXPECT_NE(err.find("No pakto-scale-config.yaml file found!"), std::string::npos) << err;
  EXPECT_NE(err.find("Write default config file"), std::string::npos) << err;
  std::string file = h.ReadFile("pakto-scale-config.yaml");
  auto keys = topLevelKeys(file);
  // Pins the number of top-level settings, so adding or removing a default means changing it here.
  EXPECT_EQ(keys.size(), 32u) << file;
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << file;
  for (const char* want : {"status_read_interval_seconds: 30\n", "camera_lpr_validation_enabled: true\n",
                           "camera_lpr_allowed_countries:\n  - \"DE\"\n  - \"DK\"\n  - \"NL\"\n  - \"PL\"\n  - \"SE\"\n",
                           "weighings_max_rows: 10000\n", "gateway_password: \"\"\n"}) {
    EXPECT_NE(file.find(want), std::string::npos) << want << "\n" << file;
  }
  std::string out = h.Stdout();
  EXPECT_NE(out.find("{GatewayId: GatewayPassword:REDACTED "), std::string::npos) << out;

  EXPECT_NE(err.find("Path doesn't exist"), std::string::npos);
  // Seeing the start line on standard error does not prove that it has reached the file, so the
  // file gets its own wait before it is read.
  ASSERT_TRUE(h.WaitForFile("log/qelvo-scale-reader.log", kStarted, kStartTimeout));
  {
    std::string log = h.ReadFile("log/qelvo-scale-reader.log");
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(^time="\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}" level=info )"
                        R"(msg="qelvo-scale-reader 1\.0\.0 started" error_reporting=off )"
                        R"(logfile=\./log/qelvo-scale-reader\.log\n)")))
        << log;
    // Debug logging is off in the defaults; the second start switches it on and waits for a debug
    // line.
    EXPECT_EQ(log.find("level=debug"), std::string::npos);
  }

  h.Signal(SIGINT);
  auto s = h.WaitExit(10s);
  ASSERT_TRUE(s && s->exited) << h.Describe();
  // An interrupt has to end in an orderly exit with code 0, not in death by the signal.
  EXPECT_EQ(s->code, 0);
  EXPECT_NE(h.Stderr().find("level=info msg=\"Shutting down...\""), std::string::npos) << h.Describe();
  EXPECT_NE(h.ReadFile("log/qelvo-scale-reader.log").find("Shutting down..."), std::string::npos);
  // Includes the generated configuration, since a password taken from the environment must not be
  // saved there either.
  std::string everything = h.Output() + h.ReadFile("log/qelvo-scale-reader.log") + file;
  EXPECT_EQ(everything.find("Gw-Secret-77"), std::string::npos);

  // The second start reads that file; the operator's edit takes effect.
  std::string edited = std::regex_replace(file, std::regex("gateway_identifier: \"\""), "gateway_identifier: gw-second");
  // regex_replace returns its input unchanged when nothing matches. The waits for gw-second and
  // for the debug line below show that those two edits were made and read.
  edited = std::regex_replace(edited, std::regex("debug_mode: false"), "debug_mode: true");
  edited = std::regex_replace(edited, std::regex("core_api_password: \"\""), "core_api_password: Core-Secret-88");
  h.WriteFile("pakto-scale-config.yaml", edited);
  h.Start();
  ASSERT_TRUE(h.WaitForOutput(kStarted, kStartTimeout)) << h.Describe();
  // The first start printed both of these messages, so the checks rely on Stderr covering the
  // current run only.
  EXPECT_EQ(h.Stderr().find("Write default config file"), std::string::npos) << h.Describe();
  EXPECT_EQ(h.Stderr().find("No pakto-scale-config.yaml"), std::string::npos) << h.Describe();
  EXPECT_TRUE(h.WaitForOutput("{GatewayId:gw-second GatewayPassword:REDACTED ", kStartTimeout, Harness::Stream::Out)) << h.Describe();
  // written just after the start line
  EXPECT_TRUE(h.WaitForOutput("level=debug msg=\"Debug logging is on\"", kStartTimeout)) << h.Describe();
  h.Signal(SIGINT);
  s = h.WaitExit(10s);
  ASSERT_TRUE(s && s->exited && s->code == 0) << h.Describe();
  everything = h.Output() + h.ReadFile("log/qelvo-scale-reader.log");
  EXPECT_EQ(everything.find("Core-Secret-88"), std::string::npos);
  EXPECT_EQ(everything.find("Gw-Secret-77"), std::string::npos);
}

TEST(Startup, ConfigurationDirectoryFromTheCommandLine) {
  Harness h;
  h.WriteFile("site/pakto-scale-config.yaml", "gateway_identifier: gw-site\n");
  h.Start({"--config-path", h.Path("site")});
  ASSERT_TRUE(h.WaitForOutput(kStarted, kStartTimeout)) << h.Describe();
  EXPECT_TRUE(h.WaitForOutput("{GatewayId:gw-site ", kStartTimeout, Harness::Stream::Out)) << h.Describe();
  // With the configuration found in site, no default file may appear in the working directory.
  EXPECT_FALSE(h.Exists("pakto-scale-config.yaml"));
  h.Signal(SIGINT);
  auto s = h.WaitExit(10s);
  ASSERT_TRUE(s && s->exited && s->code == 0) << h.Describe();
}

// Each case spoils one input, either the file or one environment variable, and leaves the other
// null.
TEST(Startup, FatalConfigurationEndsWithCodeOne) {
  struct Case {
    const char* name;
    const char* file;
    const char* envName;
    const char* envValue;
    const char* says;
  } cases[] = {
      {"negative window", "camera_lpr_window_after_seconds: -5\n", nullptr, nullptr,
       "Invalid configuration: camera_lpr_window_after_seconds must not be negative"},
      {"bad integer", nullptr, "STATUS_READ_INTERVAL_SECONDS", "abc", "Unable to decode into struct, "},
      {"broken yaml", "gateway_identifier: [oops\n", nullptr, nullptr, "Unable to write config file, "},
      {"bad dsn", nullptr, "SENTRY_DSN", "not-a-dsn", "invalid error-reporting DSN: missing scheme"},
      {"zero time-out", nullptr, "QELVO_SCALE_READ_TIMEOUT_MS", "0",
       "Invalid tuning variable: QELVO_SCALE_READ_TIMEOUT_MS=0: must be at least 10 ms"},
      {"relative date program", nullptr, "QELVO_DATE_PROGRAM", "date",
       "Invalid tuning variable: QELVO_DATE_PROGRAM=\\\"date\\\": must be an absolute path"},  // quoted in the line
      {"matcher period not a number", nullptr, "QELVO_MATCHER_PERIOD_MS", "5s",
       "Invalid tuning variable: QELVO_MATCHER_PERIOD_MS=\\\"5s\\\": not a whole number of milliseconds"},
      {"zero settle poll", nullptr, "QELVO_OPTICS_SETTLE_POLL_MS", "0",
       "Invalid tuning variable: QELVO_OPTICS_SETTLE_POLL_MS=0: must be at least 1 ms"},
      {"zero upload pause", nullptr, "QELVO_UPLOAD_RETRY_PAUSE_MS", "0",
       "Invalid tuning variable: QELVO_UPLOAD_RETRY_PAUSE_MS=0: must be at least 1 ms"},
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.file) h.WriteFile("pakto-scale-config.yaml", c.file);
    if (c.envName) h.SetEnv(c.envName, c.envValue);
    // No arguments are given, so the file written above is picked up from the working directory.
    auto s = h.Run({});
    EXPECT_TRUE(s.exited && s.code == 1) << c.name << "\n" << h.Describe();
    EXPECT_NE(h.Stderr().find(c.says), std::string::npos) << c.name << "\n" << h.Describe();
    // The refusal must come before the service reports itself as started.
    EXPECT_EQ(h.Stderr().find(kStarted), std::string::npos) << c.name;
  }
}

// Whoever can write the working directory must not choose what the service runs, nor
// break its start with a bad time-out.
TEST(Startup, DotenvCannotSetTuningVariables) {
  Harness h;
  // GATEWAY_MODEL is the control: its value on standard output proves that .env was read. A
  // time-out of 0 taken from it would end the start with code 1, as in the table above, so
  // reaching the start line is a check too.
  h.WriteFile(".env", "QELVO_DATE_PROGRAM=./evil\nQELVO_SCALE_READ_TIMEOUT_MS=0\nGATEWAY_MODEL=from-dotenv\n");
  h.Start({"-gen-cert=false"});
  ASSERT_TRUE(h.WaitForOutput(kStarted, kStartTimeout)) << h.Describe();
  EXPECT_TRUE(h.WaitForOutput("GatewayModel:from-dotenv", kStartTimeout, Harness::Stream::Out)) << h.Describe();
  for (const char* k : {"QELVO_DATE_PROGRAM", "QELVO_SCALE_READ_TIMEOUT_MS"}) {
    EXPECT_NE(h.Stderr().find(std::string("Ignoring ") + k + " in .env"), std::string::npos) << h.Describe();
  }
  h.Signal(SIGINT);
  auto s = h.WaitExit(10s);
  ASSERT_TRUE(s && s->exited && s->code == 0) << h.Describe();
}

// Started with standard error closed, the log file still gets every line, once.
TEST(Startup, ClosedStandardErrorStillLogsToTheFile) {
  Harness h;
  // The shell closes descriptor 2 and then replaces itself with the binary, passed as $0, so the
  // later signal reaches the binary and not a shell. The next file opened gets the lowest free
  // descriptor, which could now be 2; a log file there would also receive what is meant for
  // standard error.
  h.StartProgram("/bin/sh", {"-c", "exec 2>&-; exec \"$0\" -gen-cert=false", Harness::BinaryPath()});
  ASSERT_TRUE(h.WaitForFile("log/qelvo-scale-reader.log", kStarted, kStartTimeout)) << h.Describe();
  h.Signal(SIGINT);
  auto s = h.WaitExit(10s);
  ASSERT_TRUE(s && s->exited && s->code == 0) << h.Describe();
  std::string log = h.ReadFile("log/qelvo-scale-reader.log");
  auto first = log.find(kStarted);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching from one past the first hit finds a second copy, if there is one.
  EXPECT_EQ(log.find(kStarted, first + 1), std::string::npos) << "written twice: fd 2 was the log file\n" << log;
  EXPECT_NE(log.find("Shutting down..."), std::string::npos) << log;
  EXPECT_EQ(h.Stderr(), "");
}

// A writable preferred directory takes the log; ./log is not created.
TEST(Startup, PreferredLogDirectoryTakesTheLog) {
  Harness h;
  // Made beforehand, so that the preferred directory exists and can be written when the service
  // looks for it.
  std::filesystem::create_directories(h.Path("var-log"));
  h.SetEnv("QELVO_LOG_DIR", h.Path("var-log"));
  h.Start({"-gen-cert=false"});
  ASSERT_TRUE(h.WaitForFile("var-log/qelvo-scale-reader.log", kStarted, kStartTimeout)) << h.Describe();
  h.Signal(SIGINT);
  auto s = h.WaitExit(10s);
  ASSERT_TRUE(s && s->exited && s->code == 0) << h.Describe();
  EXPECT_EQ(h.Stderr().find("Path doesn't exist"), std::string::npos) << h.Describe();
  EXPECT_NE(h.Stderr().find("logfile=" + h.Path("var-log") + "/qelvo-scale-reader.log"), std::string::npos)
      << h.Describe();
  EXPECT_FALSE(h.Exists("log/qelvo-scale-reader.log"));
}

// Counterpart of the interrupt: SIGTERM must kill the process, so a handler that caught it and
// exited with 0 would fail here.
TEST(Startup, TerminateKeepsItsDefaultAction) {
  Harness h;
  h.Start();
  ASSERT_TRUE(h.WaitForOutput(kStarted, kStartTimeout)) << h.Describe();
  h.Signal(SIGTERM);
  auto s = h.WaitExit(10s);
  ASSERT_TRUE(s.has_value()) << h.Describe();
  EXPECT_TRUE(s->signaled) << h.Describe();
  EXPECT_EQ(s->signal, SIGTERM);
  EXPECT_EQ(h.Stderr().find("Shutting down..."), std::string::npos);
}

}  // namespace
