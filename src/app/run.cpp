#include "app/run.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "app/check.h"
#include "common/context.h"
#include "common/flags.h"
#include "configs/config_path.h"
#include "configs/global_config.h"
#include "configs/service_config.h"
#include "gateway/gateway.h"
#include "logging/log.h"
#include "logging/setup.h"
#include "scales/service.h"
#include "store/init.h"

namespace app {

std::optional<int> parseCommandLine(const std::string& program, const std::vector<std::string>& args,
                                    CommandLine& out) {
  common::FlagSet flags(program);
  flags.String(&out.configPath, "config-path", "config directory or config file path");
  flags.String(&out.opcua.cert, "cert", "Path to cert.pem. Required for security mode/policy != None");
  flags.String(&out.opcua.key, "key", "Path to private key.pem. Required for security mode/policy != None");
  flags.Bool(&out.opcua.genCert, "gen-cert", "Generate a new certificate");
  flags.String(&out.opcua.appUri, "app-uri", "Application URI");
  flags.Bool(&out.version, "version", "Print name and version and exit");
  flags.Bool(&out.check, "check", "Try every configured scale, camera and the central system once, print a table and exit");
  auto st = flags.Parse(args);
  if (st) return std::nullopt;
  std::string text;
  if (st.error().As<common::FlagHelpRequested>()) {
    text = flags.Usage();
  } else {
    text = st.error().Text() + "\n" + flags.Usage();
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return st.error().As<common::FlagHelpRequested>() ? 0 : 2;
}

int runGuarded(const std::function<int()>& body) {
  std::string failure;
  try {
    return body();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  logging::Log().Fatal("Something goes totally wrong:" + failure);
}

namespace {

// Ends the process on the first SIGINT, without waiting for anything.
void watchInterrupt(sigset_t set, common::ContextPtr root) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0 || sig != SIGINT) {
  }
  logging::Log().Info("Shutting down...");
  root->Cancel();
  std::fflush(nullptr);
  std::_Exit(0);
}

int runMain(int argc, char** argv) {
  // 1. Command line.
  std::string program = argc > 0 ? argv[0] : "qelvo-scale-reader";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine cl;
  if (auto code = parseCommandLine(program, args, cl)) return *code;
  if (cl.version) {
    std::printf("%s %s\n", common::kProductName, kVersion);
    return 0;
  }
  configs::GetOpcuaCertOptions() = cl.opcua;
  if (cl.check) return RunCheck(cl.configPath);

  // 2.
  configs::SetConfigPath(cl.configPath);

  // 3. The interrupt queue: SIGINT is blocked in every thread (threads inherit the mask) and
  // taken only by the watcher. Other signals keep their default action.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // 4.
  auto root = common::Context::WithCancel(common::Context::Background());

  // 5.
  std::thread(watchInterrupt, set, root).detach();

  // 6.
  configs::SetupGlobalConfig();
  const auto& cfg = configs::GlobalConfigInstance();

  // 7.
  configs::SetupServiceConfig();

  // 8.
  logging::LoggerSettings ls;
  ls.debugMode = cfg.DebugMode;
  ls.sentryOrganisation = cfg.SentryOrganisation;
  if (const char* dsn = std::getenv(logging::kSentryDSNEnv)) ls.sentryDSN = dsn;
  auto setup = logging::SetupLogger(ls);
  logging::Log()
      .WithField("logfile", setup.logFile)
      .WithField("error_reporting", setup.reporter ? "on" : "off")
      .Infof("qelvo-scale-reader {} started", kVersion);
  logging::Log().Debug("Debug logging is on");

  // 9.
  store::InitStore();
  // 10. The licence-plate matcher joins here, with the root context.
  // 11. The optics polling joins here, with the root context.
  // 12. The uploader joins here, with the root context.
  // 13. Returns once the first connection attempt that reached the central system is over.
  auto gwSettings = gateway::GatewaySettingsFromEnv();
  scales::SetDefaultTimeouts(gwSettings.scaleTimeouts);
  auto handler = gateway::InitQelvoGateway(cfg.GatewayId, cfg.ControlCentrerURL, gwSettings);
  // 14. The link's tasks run for the life of the process.
  handler->Wg.Wait();
  return 0;
}

}  // namespace

int RunMainService(int argc, char** argv) {
  return runGuarded([&] { return runMain(argc, argv); });
}

}  // namespace app
