#include "app/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "cameras/evidence.h"
#include "cameras/optics.h"
#include "app/check.h"
#include "app/settings.h"
#include "common/context.h"
#include "common/flags.h"
#include "configs/config_path.h"
#include "configs/global_config.h"
#include "configs/service_config.h"
#include "configs/tuning.h"
#include "gateway/gateway.h"
#include "logging/log.h"
#include "logging/setup.h"
#include "plates/matcher.h"
#include "status/server.h"
#include "store/init.h"
#include "upload/uploader.h"

namespace app {

std::optional<int> parseCommandLine(const std::string& program, const std::vector<std::string>& args,
                                    CommandLine& out) {
  common::FlagSet flags(program);
  flags.String(&out.configPath, "config-path", "config directory or config file path");
  flags.String(&out.opcua.cert, "cert", "Path to cert.pem. Required for security mode/policy != None");
  flags.String(&out.opcua.key, "key", "Path to private key.pem. Required for security mode/policy != None");
  flags.Bool(&out.opcua.genCert, "gen-cert", "Generate a new certificate");
  flags.String(&out.opcua.appUri, "app-uri", "Application URI");
  flags.String(&out.opcua.trustList, "trusted-certs",
               "File or directory of trusted OPC UA controller certificates (PEM or DER); empty trusts any");
  flags.Bool(&out.version, "version", "Print name and version and exit");
  flags.Bool(&out.check, "check", "Try every configured scale, camera and the central system once, print a table and exit");
  flags.String(&out.statusListen, "status-listen",
               "Address of the local status page, metrics and health check (host:port), then any host names "
               "it is reached by (host:port,name,...), or off");
  auto st = flags.Parse(args);
  if (st) {
    if (auto addr = status::ParseListen(out.statusListen); !addr) st = common::Fail(addr.error());
  }
  // Every argument is an option: a leftover (e.g. "-gen-cert false") would silently drop
  // whatever follows it.
  if (st && !flags.Args().empty())
    st = common::Fail(common::Errorf("unexpected argument: {}", flags.Args().front()));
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

void ReopenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number, which is this one.
    int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
  logging::RecheckStandardError();
}

namespace {

// Ends the process on the first SIGINT, without waiting for anything. When a fatal record
// is already ending the process, the interrupt only cuts its wait short: the code stays 1.
void watchInterrupt(sigset_t set, common::ContextPtr root) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0 || sig != SIGINT) {
  }
  int code = logging::ClaimExit(0);
  if (code == 0) {
    logging::Log().Info("Shutting down...");
    root->Cancel();
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

void StartInterruptWatcher(common::ContextPtr root) {
  // SIGINT is blocked in every thread (threads inherit the mask) and taken only by the
  // watcher. Other signals keep their default action.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, root] { logging::RunTask("interrupt watcher", [&] { watchInterrupt(set, root); }); }).detach();
}

namespace {

// The local status view. It only reads, so a port in use costs the view, not the gateway.
std::unique_ptr<status::Server> startStatusView(const std::string& listen, const configs::GlobalConfig& cfg,
                                                const configs::Tuning& tuning) {
  if (listen == "off") return nullptr;
  status::ServerOptions o;
  o.listen = listen;
  o.view.dbPath = store::kDefaultDatabasePath;
  o.view.storagePath = cfg.StoragePath;
  o.view.storageMaxMB = cfg.CameraStorageMaxMB;
  configs::Override(o.requestTimeout, tuning.statusRequestTimeout);
  configs::Override(o.view.cacheFor, tuning.statusCache);
  auto server = status::Server::Start(o);
  if (!server) {
    logging::Log().Warnf("status view not started: {}; the gateway runs on without it", server.error().Text());
    return nullptr;
  }
  const auto addr = status::ParseListen(listen);
  const std::string host = (*addr)->host.find(':') != std::string::npos ? "[" + (*addr)->host + "]" : (*addr)->host;
  logging::Log().Infof("status view on http://{}:{}/", host, (*server)->Port());
  return std::move(*server);
}

int runMain(int argc, char** argv) {
  // Command line; -version and -check end here.
  std::string program = argc > 0 ? argv[0] : "qelvo-scale-reader";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine cl;
  if (auto code = parseCommandLine(program, args, cl)) return *code;
  if (cl.version) {
    std::printf("%s %s\n", common::kProductName, kVersion);
    return 0;
  }
  if (cl.check) return RunCheck(cl.configPath, cl.opcua);

  // Where the configuration files are.
  configs::SetConfigPath(cl.configPath);

  // The root context, cancelled by an interrupt.
  auto root = common::Context::WithCancel(common::Context::Background());
  StartInterruptWatcher(root);

  // Global settings.
  configs::SetupGlobalConfig();
  const auto& cfg = configs::GlobalConfigInstance();

  // The service list.
  configs::SetupServiceConfig();

  // Tuning variables (process environment only, .env never sets them) are read once and
  // checked at start, not when a task first needs them; a bad one ends the start once the
  // logger can say so.
  configs::Tuning tuning;
  const auto tuningRead = configs::ReadTuning(tuning);
  // The logger.
  logging::LoggerSettings ls;
  ls.debugMode = cfg.DebugMode;
  ls.sentryOrganisation = cfg.SentryOrganisation;
  if (const char* dsn = std::getenv(logging::kSentryDSNEnv)) ls.sentryDSN = dsn;
  ApplyTuning(ls, tuning);
  auto setup = logging::SetupLogger(ls);
  if (!tuningRead) logging::Log().Fatalf("Invalid tuning variable: {}", tuningRead.error().Text());
  auto gwSettings = GatewaySettingsOf(cfg, tuning);
  gwSettings.scaleDrivers.opcua.cert = cl.opcua;
  logging::Log()
      .WithField("logfile", setup.logFile)
      .WithField("error_reporting", setup.reporter ? "on" : "off")
      .Infof("qelvo-scale-reader {} started", kVersion);
  logging::Log().Debug("Debug logging is on");

  // The database.
  store::InitStore();
  // Before the matcher and the uploader: weighings cut short by the last stop get their
  // images recorded and become uploadable.
  if (auto st = cameras::RecoverInterruptedCaptures(gwSettings.cameras.storagePath); !st) {
    logging::Log().Warnf("camera capture recovery failed: {}", st.error().Text());
  }
  // Plate matching.
  plates::StartLicensePlateMatcher(root, MatcherOptionsOf(tuning));
  // Optics polling: the first cache refresh runs here; start-up waits for it.
  auto optics = cameras::StartOpticsPolling(root, gwSettings.cameras.optics);
  // Uploads to the core API.
  upload::Start(root, cfg, UploadTuningOf(tuning));
  // The status view, up before the first connection attempt, which may take long.
  auto statusView = startStatusView(cl.statusListen, cfg, tuning);
  // The link: returns once the first connection attempt that reached the central system is over.
  auto handler = gateway::InitQelvoGateway(cfg.GatewayId, cfg.ControlCentrerURL, gwSettings);
  if (statusView) {
    statusView->SetLinkProbe([handler] { return handler->Endpoint()->IsConnected(); });
  }
  // The link's tasks run for the life of the process.
  handler->Wg.Wait();
  return 0;
}

}  // namespace

int RunMainService(int argc, char** argv) {
  // Started with 0, 1 or 2 closed, the next file opened would take that number and receive
  // whatever is written to standard output or error.
  ReopenStandardDescriptors();
  return runGuarded([&] { return runMain(argc, argv); });
}

}  // namespace app
