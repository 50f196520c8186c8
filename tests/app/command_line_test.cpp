#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include "app/run.h"
#include "common/flags.h"
#include "logging/log.h"

namespace {

TEST(Flags, ValueFormsDashesAndBooleans) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    bool gen;
    int64_t n;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", true, 7, {}},
      {{"-path", "/etc/x"}, "/etc/x", true, 7, {}},
      {{"--path=/etc/x"}, "/etc/x", true, 7, {}},
      {{"-path", "-looks-like-a-flag"}, "-looks-like-a-flag", true, 7, {}},
      {{"-gen=false"}, "", false, 7, {}},
      {{"--gen=0", "-gen"}, "", true, 7, {}},
      {{"-n", "-3"}, "", true, -3, {}},
      {{"-gen", "false"}, "", true, 7, {"false"}},  // a bare boolean takes no value
      {{"-n=1", "rest", "-path", "x"}, "", true, 1, {"rest", "-path", "x"}},
      {{"--", "-path", "x"}, "", true, 7, {"-path", "x"}},
  };
  for (const auto& c : cases) {
    std::string path;
    bool gen = true;
    int64_t n = 7;
    common::FlagSet fs("prog");
    fs.String(&path, "path", "a path");
    fs.Bool(&gen, "gen", "generate");
    fs.Int(&n, "n", "count");
    auto st = fs.Parse(c.args);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(gen, c.gen);
    EXPECT_EQ(n, c.n);
    EXPECT_EQ(fs.Args(), c.rest);
  }
}

TEST(Flags, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-path"}, "flag needs an argument: -path"},
      {{"-gen=maybe"}, "invalid boolean value \"maybe\" for -gen"},
      {{"-n=x"}, "invalid value \"x\" for flag -n: \"x\" is not a decimal integer"},
      {{"---path=x"}, "bad flag syntax: ---path=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::string path;
    bool gen = true;
    int64_t n = 0;
    common::FlagSet fs("prog");
    fs.String(&path, "path", "a path");
    fs.Bool(&gen, "gen", "generate");
    fs.Int(&n, "n", "count");
    auto st = fs.Parse(c.args);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(st.error().As<common::FlagHelpRequested>(), nullptr);
  }
}

TEST(CommandLine, AllFiveOptionsAndTheirDefaults) {
  app::CommandLine cl;
  auto code = app::parseCommandLine("qelvo-scale-reader",
                                    {"--config-path", "/opt/gw", "-gen-cert=false", "-cert=c.pem", "-key", "k.pem",
                                     "-app-uri=urn:site"},
                                    cl);
  EXPECT_FALSE(code.has_value());
  EXPECT_EQ(cl.configPath, "/opt/gw");
  EXPECT_FALSE(cl.opcua.genCert);
  EXPECT_EQ(cl.opcua.cert, "c.pem");
  EXPECT_EQ(cl.opcua.key, "k.pem");
  EXPECT_EQ(cl.opcua.appUri, "urn:site");

  app::CommandLine defaults;
  EXPECT_FALSE(app::parseCommandLine("qelvo-scale-reader", {}, defaults).has_value());
  EXPECT_EQ(defaults.opcua.cert, "cert.pem");
  EXPECT_EQ(defaults.opcua.key, "key.pem");
  EXPECT_TRUE(defaults.opcua.genCert);
  EXPECT_EQ(defaults.opcua.appUri, configs::kDefaultOpcuaAppURI);
  // The form controllers see in the session and the certificate: urn:<client name>:client.
  EXPECT_TRUE(std::regex_match(defaults.opcua.appUri, std::regex("urn:[^:]+:client"))) << defaults.opcua.appUri;
  EXPECT_TRUE(defaults.opcua.trustList.empty()) << "trusting what the controller presents stays the default";
}

TEST(CommandLine, UsageExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* first;
  } cases[] = {
      {{"-h"}, 0, "Usage of qelvo-scale-reader:"},
      {{"--help"}, 0, "Usage of qelvo-scale-reader:"},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-gen-cert=nah"}, 2, "invalid boolean value \"nah\" for -gen-cert"},
      // A boolean takes no separate value: "false" is left over, and -config-path after it
      // must not be dropped silently.
      {{"-gen-cert", "false", "-config-path", "/x"}, 2, "unexpected argument: false"},
      {{"-config-path", "/x", "extra"}, 2, "unexpected argument: extra"},
      {{"--", "-config-path", "/x"}, 2, "unexpected argument: -config-path"},
  };
  for (const auto& c : cases) {
    app::CommandLine cl;
    testing::internal::CaptureStderr();
    auto code = app::parseCommandLine("qelvo-scale-reader", c.args, cl);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.code);
    EXPECT_EQ(err.rfind(c.first, 0), 0u) << err;
    EXPECT_NE(err.find("  -app-uri string\n    \tApplication URI (default \"urn:"), std::string::npos) << err;
    EXPECT_NE(err.find("  -config-path string\n    \tconfig directory or config file path\n"), std::string::npos);
    EXPECT_NE(err.find("  -gen-cert\n    \tGenerate a new certificate (default true)\n"), std::string::npos);
    EXPECT_NE(err.find("  -cert string\n"), std::string::npos);
    EXPECT_NE(err.find("  -key string\n"), std::string::npos);
  }
}

// An error-reporting hook that holds a fatal exit in its flush until told to stop.
struct SlowFlush : logging::Hook {
  std::atomic<bool> flushing{false};
  void Fire(const logging::Record&) override {}
  void Flush(std::chrono::milliseconds max) override {
    flushing = true;
    std::this_thread::sleep_for(max);
  }
};

TEST(InterruptDeathTest, InterruptDuringAFatalExitKeepsExitCodeOne) {
  EXPECT_EXIT(
      {
        auto hook = std::make_shared<SlowFlush>();
        logging::Log().AddHook(hook);
        logging::Log().SetExitFlushTimeout(std::chrono::seconds(60));
        app::StartInterruptWatcher(common::Context::WithCancel(common::Context::Background()));
        std::thread([hook] {
          while (!hook->flushing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          ::kill(::getpid(), SIGINT);
        }).detach();
        logging::Log().Fatal("Invalid configuration: broken");
      },
      testing::ExitedWithCode(1), "level=fatal msg=\"Invalid configuration: broken\"");
}

TEST(InterruptDeathTest, InterruptAloneEndsWithZero) {
  EXPECT_EXIT(
      {
        app::StartInterruptWatcher(common::Context::WithCancel(common::Context::Background()));
        ::kill(::getpid(), SIGINT);
        std::this_thread::sleep_for(std::chrono::seconds(60));
      },
      testing::ExitedWithCode(0), "msg=\"Shutting down...\"");
}

// In a child: closes 0 and 2, reopens, and ends with 7 when both are /dev/null and a file
// opened afterwards does not take number 2.
[[noreturn]] void reopenAndCheck() {
  ::close(0);
  ::close(2);
  app::ReopenStandardDescriptors();
  struct stat devNull {};
  struct stat in {};
  struct stat err {};
  bool ok = ::stat("/dev/null", &devNull) == 0 && ::fstat(0, &in) == 0 && ::fstat(2, &err) == 0 &&
            in.st_rdev == devNull.st_rdev && err.st_rdev == devNull.st_rdev && ::fcntl(1, F_GETFD) != -1;
  int fd = ::open("/dev/null", O_RDONLY);
  std::_Exit(ok && fd > 2 ? 7 : 8);
}

TEST(StandardDescriptorsDeathTest, ClosedOnesAreReopenedOnDevNull) {
  EXPECT_EXIT(reopenAndCheck(), testing::ExitedWithCode(7), "");
}

TEST(LastResortDeathTest, EscapingFailureIsFatal) {
  EXPECT_EXIT(app::runGuarded([]() -> int { throw std::runtime_error("bad access"); }), testing::ExitedWithCode(1),
              "level=fatal msg=\"Something goes totally wrong:bad access\"");
  EXPECT_EQ(app::runGuarded([] { return 0; }), 0);
}

}  // namespace
