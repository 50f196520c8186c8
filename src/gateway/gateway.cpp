/*
 * Keeps the gateway's link to the central system alive. InitQelvoGateway builds the plain or TLS
 * endpoint, registers the handler and starts the watchdog and connect tasks; after an accepted
 * boot notification it adds the heartbeat task and, if enabled, the status reader. The tasks meet
 * in the handler's connected flag, last heartbeat time and tickers: a failed heartbeat clears the
 * flag, which makes the connect task try again, and too long a silence makes the watchdog stop the
 * endpoint. Shutdown cancels the shared context, stops the endpoint and joins the tasks before
 * detaching the handler.
 */
#include "gateway/gateway.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "cameras/evidence.h"
#include "common/ascii.h"
#include "common/files.h"
#include "common/url.h"
#include "configs/global_config.h"
#include "gateway/capture_process.h"
#include "logging/log.h"

// Declared outside the namespace on purpose: inside it, the name would mean a different variable
// from the C library's.
extern char** environ;

namespace gateway {

namespace {

// Guards processGateway, which InitQelvoGateway sets, ProcessGateway reads and Shutdown clears,
// possibly from different threads.
std::mutex processGatewayMu;
std::shared_ptr<pakto10::QelvoGateway> processGateway;

// For the local status view: the last boot answer, and when the central system last answered.
void noteBoot(const std::string& text) { common::metrics::Note("link", "", {{"boot", text}}); }
void noteAnswer(const char* call) {
  common::metrics::Set("central_answer_timestamp_seconds", {{"call", call}}, common::metrics::EpochSeconds(common::Now()));
}

}  // namespace

// Overwrites only the fields that come from the settings file; others, such as the time-outs and
// the firmware target, keep what s already held.
void ApplySettingsFile(GatewaySettings& s, const configs::GlobalConfig& c) {
  s.gatewayId = c.GatewayId;
  s.gatewayPassword = c.GatewayPassword;
  s.gatewayModel = c.GatewayModel;
  s.firmwareVersion = c.FirmwareVersion;
  s.tlsEnabled = c.TlsEnabled;
  s.caCertificate = c.CaCertificate;
  s.clientCertificate = c.ClientCertificate;
  s.clientCertificateKey = c.ClientCertificateKey;
  s.statusNotification = !c.DisableStatusNotification;
  // A period below one second's worth falls back to the default: 0 gives 30 s, while 1 gives 1 s
  // and 10 gives 10 s.
  s.statusReadPeriod = c.StatusReadIntervalSec < 1 ? Duration(30s) : Duration(std::chrono::seconds(c.StatusReadIntervalSec));
  s.cameras = cameras::CaptureSettingsOf(c);
}

// --- the handler ---

QelvoGatewayHandler::QelvoGatewayHandler(std::shared_ptr<pakto10::QelvoGateway> endpoint, GatewaySettings settings)
    : configuration(GetDefaultConfig()),
      heartbeatInterval(settings.initialHeartbeatInterval.count()),
      heartbeatTicker(settings.initialHeartbeatInterval),
      lastHeartbeat(common::Now().time_since_epoch().count()),
      watchDogInterval(settings.initialWatchdogPeriod),
      statusReadTicker(settings.statusReadPeriod),
      Context(common::Context::WithCancel(common::Context::Background())),
      endpoint_(std::move(endpoint)),
      settings_(std::move(settings)) {
  // Reads the member settings_, since the parameter settings has been moved from by the time the
  // body runs.
  SetHeartbeatInterval(settings_.initialHeartbeatInterval);
}

// Tasks hold raw pointers to the handler, so they must be joined before its members go. After an
// explicit Shutdown this call does nothing.
QelvoGatewayHandler::~QelvoGatewayHandler() { Shutdown(); }

// Returns a copy made under the lock, so the caller can walk through it while the table is being
// changed.
ConfigurationTable QelvoGatewayHandler::Configuration() const {
  std::lock_guard lk(configMu_);
  return configuration;
}

// Raises Wg here, but lowering it is the job of fn: the connect, heartbeat and watchdog functions
// each call Wg.Done() when their loop ends. A new task must do the same, or the count never
// returns to zero.
void QelvoGatewayHandler::StartTask(std::function<void()> fn) {
  Wg.Add(1);
  longRunning_.Start([fn = std::move(fn)] {
    fn();
  });
}

// Each Reserve is matched by exactly one StartReserved or Unreserve, depending on whether the
// reply was written. A path that did neither would leave the count raised for a task that never
// runs.
void QelvoGatewayHandler::afterReply(std::function<void()> fn) {
  // Counted at once, so that WaitBackground also waits for a task whose reply is still
  // on its way out.
  background_.Reserve();
  pakto10::AfterReply([this, fn = std::move(fn)](bool written) mutable {
    // A reply that never reached the central system announced nothing to follow.
    if (written) {
      background_.StartReserved(std::move(fn));
    } else {
      background_.Unreserve();
    }
  });
}

void QelvoGatewayHandler::Register(const std::shared_ptr<QelvoGatewayHandler>& self) {
  endpoint_->SetCoreHandler(self);
  endpoint_->SetFirmwareManagementHandler(self);
  endpoint_->SetRemoteTriggerHandler(self);
  registered_ = true;
}

void QelvoGatewayHandler::Shutdown() {
  // Runs once however often it is called, as both an explicit caller and the destructor come here.
  // The order matters: the context and tickers release tasks that wait for a period, the
  // endpoint's stop releases those inside a call, and only then can the joins finish.
  std::call_once(shutdown_, [this] {
    Context->Cancel();
    heartbeatTicker.Stop();
    watchDogInterval.Stop();
    statusReadTicker.Stop();
    // A handler that was never registered does not stop or detach an endpoint it was merely given.
    const bool owner = registered_ && endpoint_;
    // Stop releases callers waiting for answers, so tasks blocked in a call can end.
    if (owner) endpoint_->Stop();
    longRunning_.Join();
    background_.Join();
    if (owner) {
      endpoint_->SetCoreHandler(nullptr);
      endpoint_->SetFirmwareManagementHandler(nullptr);
      endpoint_->SetRemoteTriggerHandler(nullptr);
      std::lock_guard lk(processGatewayMu);
      // Compared first because a later InitQelvoGateway may already have put its own endpoint
      // here.
      if (processGateway == endpoint_) processGateway.reset();
    }
  });
}

pakto10::Reply<core::CaptureProcessConfirmation> QelvoGatewayHandler::OnCaptureProcess(
    const core::CaptureProcessRequest& request) {
  CaptureDeps deps;
  deps.scaleDrivers = settings_.scaleDrivers;
  // The settings are captured by value, so the function does not depend on the handler. The
  // dispatcher in deps stays empty, which selects the registry lookup.
  deps.captureCameraArtifacts = [cameraSettings = settings_.cameras](
                                    const scales::Service& service, const std::string& serviceId,
                                    const scales::Measurement& value, common::SysTime requestTime) {
    return cameras::CaptureCameraArtifacts(&service, serviceId, value, requestTime, cameraSettings);
  };
  // The namespace must be spelled out: the bare name would find this member function, which takes
  // a single argument.
  return std::make_shared<core::CaptureProcessConfirmation>(gateway::OnCaptureProcess(request, deps));
}

std::shared_ptr<pakto10::QelvoGateway> ProcessGateway() {
  std::lock_guard lk(processGatewayMu);
  return processGateway;
}

// --- endpoint set-up ---

std::shared_ptr<pakto10::QelvoGateway> setupQelvoGateway(const std::string& gatewayId,
                                                          const GatewaySettings& settings) {
  auto client = ws::NewClient();
  client->SetTimeoutConfig(settings.wsTimeouts);
  client->SetBasicAuth(settings.gatewayId, settings.gatewayPassword);
  return pakto10::NewQelvoGateway(gatewayId, nullptr, client);
}

std::shared_ptr<pakto10::QelvoGateway> setupTlsQelvoGateway(const std::string& gatewayId,
                                                             const GatewaySettings& settings) {
  ws::TLSConfig tls;
  // The configured CA file adds to the system's certificates and does not replace them.
  tls.UseSystemRoots = true;
  if (auto st = ws::CheckTLSConfig(tls); !st) logging::Log().Fatal(st.error().Text());

  bool extraRoots = false;
  if (!settings.caCertificate.empty()) {
    auto pem = common::ReadFile(settings.caCertificate);
    if (!pem) {
      logging::Log().Warn(pem.error().Text());
      extraRoots = true;  // the read failure is the message; the system pool is used alone
    } else if (ws::CountPEMCertificates(*pem) > 0) {
      // Reached only if the file holds at least one certificate. A readable file without one is
      // left out, and the line about system certificates is logged as if no file were set.
      tls.RootCAsPEM.push_back(*pem);
      extraRoots = true;
    }
  }
  if (!extraRoots) logging::Log().Info("no ca.cert file found, will use system CA certificates");

  if (!settings.clientCertificate.empty() && !settings.clientCertificateKey.empty()) {
    auto load = [&]() -> common::Status {
      auto cert = common::ReadFile(settings.clientCertificate);
      if (!cert) return common::Fail(cert.error());
      auto key = common::ReadFile(settings.clientCertificateKey);
      if (!key) return common::Fail(key.error());
      // The pair is tried on a copy, and tls receives it only after both files were read and the
      // check passed. A failure therefore leaves tls without half a pair, and the endpoint is set
      // up without a client certificate.
      ws::TLSConfig check = tls;
      check.ClientCertPEM = *cert;
      check.ClientKeyPEM = *key;
      if (auto st = ws::CheckTLSConfig(check); !st) return common::Fail(st.error());
      tls.ClientCertPEM = std::move(*cert);
      tls.ClientKeyPEM = std::move(*key);
      return {};
    };
    if (auto st = load(); !st) logging::Log().Infof("couldn't load client TLS certificate: {}", st.error().Text());
  }

  auto client = ws::NewTLSClient(tls);
  client->SetTimeoutConfig(settings.wsTimeouts);
  logging::Log().Infof("Setup Secured QelvoGateway with ID: {}", gatewayId);
  return pakto10::NewQelvoGateway(gatewayId, nullptr, client);
}

std::shared_ptr<QelvoGatewayHandler> InitQelvoGateway(const std::string& gatewayId, const std::string& csURL,
                                                      const GatewaySettings& settings) {
  std::shared_ptr<pakto10::QelvoGateway> gw;
  if (!settings.tlsEnabled) {
    logging::Log().Infof("Setup QelvoGateway with ID: {}", gatewayId);
    gw = setupQelvoGateway(gatewayId, settings);
  } else {
    gw = setupTlsQelvoGateway(gatewayId, settings);
  }
  {
    std::lock_guard lk(processGatewayMu);
    processGateway = gw;
  }

  auto handler = std::make_shared<QelvoGatewayHandler>(gw, settings);
  // Done before the connect task starts, because the central system can send requests as soon as
  // the link is up.
  handler->Register(handler);

  // Carries the first boot outcome from the connect task to this function. A failed connection
  // attempt does not signal it, so the wait below spans the retries until a boot notification was
  // answered or failed.
  auto first = std::make_shared<OneShot>();
  QelvoGatewayHandler* h = handler.get();
  // Can start before there is a link: the watchdog skips its check while the connected flag is
  // off.
  h->StartTask([h] { watchDog(*h); });
  h->StartTask([h, csURL, first] { qelvoGatewayConnect(csURL, *h, first); });

  if (!first->Wait()) return handler;  // no heartbeat task and no status reader in this process

  h->StartTask([h] { HeartbeatReq(*h->Endpoint(), *h); });
  if (settings.statusNotification) {
    h->StartTask([h] { statusIntervalReader(*h); });
  }
  return handler;
}

// --- connect task ---

void qelvoGatewayConnect(const std::string& csURL, QelvoGatewayHandler& h, std::shared_ptr<OneShot> first) {
  auto& gw = *h.Endpoint();
  int attempts = 0;
  // One try, skipped while the link is up. The retry ticker calls it for the whole life of the
  // task, so a link that the heartbeat task marked as lost is picked up at the next tick.
  auto attempt = [&] {
    if (h.IsConnectedToCS()) return;
    // The first try is not counted; each later one is, including a retry after a first connection
    // that failed.
    if (attempts++ > 0) common::metrics::Add("reconnects_total");
    logging::Log().Info("Connecting to Central System");
    auto st = gw.Start(csURL);
    // Set before the connected flag, as the watchdog starts to measure once that is on; an old
    // time from before an outage would count as silence.
    h.SetLastHeartbeat(common::Now());
    if (!st) {
      logging::Log().Debug(common::http::RedactURLsIn(st.error().Text()));
      return;
    }
    h.SetConnectedToCS(true);
    logging::Log().Infof("connected to central system: {}", common::http::RedactURL(csURL));
    if (auto boot = BootNotificationRequest(gw, h); !boot) {
      // Clearing the flag makes the next tick connect and send the boot notification again,
      // whether the request failed or was not accepted.
      h.SetConnectedToCS(false);
      first->Signal(false);
      return;
    }
    // Taken anew because the boot notification may have set the system clock; the time stored
    // before a jump would make the elapsed time far too long.
    h.SetLastHeartbeat(common::Now());
    first->Signal(true);
  };

  // An empty URL can never connect; without this the gateway would retry in silence.
  const bool noURL = common::IsBlank(csURL);
  // Empty until the first warning, so that one is logged at once; later ones keep at least
  // emptyURLWarnEvery apart. The steady clock is used because setting the system date does not
  // move it.
  std::optional<std::chrono::steady_clock::time_point> lastWarn;
  auto warnNoURL = [&] {
    if (!noURL || h.IsConnectedToCS()) return;
    const auto now = std::chrono::steady_clock::now();
    if (lastWarn && now - *lastWarn < h.Settings().emptyURLWarnEvery) return;
    lastWarn = now;
    logging::Log()
        .WithField("message", "connection")
        .Warn("control_centre_url is empty: the gateway cannot reach the central system; set control_centre_url "
              "in pakto-scale-config.yaml or CONTROL_CENTRE_URL");
  };

  Ticker retry(h.Settings().connectRetry);
  warnNoURL();
  // The first try does not wait for a full retry period.
  if (!h.Context->Done()) attempt();
  while (retry.Wait(h.Context)) {
    attempt();
    warnNoURL();
  }
  logging::Log().Info("qelvoGateway connect done");
  retry.Stop();
  h.Wg.Done();
}

// --- boot notification and clock ---

namespace {

std::string formatBootConfirmation(const core::BootNotificationConfirmation& c) {
  return fmt::format("{{CurrentTime:{} Interval:{} Status:{}}}",
                     c.CurrentTime ? c.CurrentTime->FormatTimestamp() : std::string("<nil>"), c.Interval, c.Status);
}

}  // namespace

common::Status BootNotificationRequest(pakto10::QelvoGateway& gw, QelvoGatewayHandler& h) {
  const auto& s = h.Settings();
  logging::Log().Infof("Sending BootNotification-Request: {}", s.gatewayModel);
  const std::string model = s.gatewayModel;
  const std::string version = s.firmwareVersion;
  // The callback captures copies of the two texts, so it does not depend on the settings while the
  // request is being built.
  auto conf = gw.BootNotification(model, {[model, version](core::BootNotificationRequest& r) {
                                    r.QelvoGatewayModel = model;
                                    r.FirmwareVersion = version;
                                  }});
  if (!conf) {
    logging::Log().Infof("BootNotification-Request failed: {}", conf.error().Text());
    noteBoot("failed: " + conf.error().Text());
    return common::Fail(conf.error());
  }
  const auto& c = **conf;
  // Any status but accepted counts as a failure: neither the intervals nor the clock is touched,
  // and the caller tries again later.
  if (c.Status != core::RegistrationStatusAccepted) {
    noteBoot(std::string(c.Status));
    return common::Fail("not accepted");
  }
  noteAnswer("BootNotification");
  noteBoot(formatBootConfirmation(c));
  logging::Log().Infof("BootNotification-Request successful: {}", formatBootConfirmation(c));

  // An interval of 0 cannot drive a periodic timer: the link keeps the interval it has.
  if (c.Interval > 0) {
    h.SetHeartbeatInterval(std::chrono::seconds(static_cast<int64_t>(c.Interval)));
  } else {
    logging::Log().Infof("BootNotification-Request: heartbeat interval 0 ignored, keeping {}",
                         common::FormatDuration(h.HeartbeatInterval()));
  }
  // Read back from the handler, so an ignored 0 leads to the interval kept. An interval of 300 s
  // gives a heartbeat every 300 s and a watchdog check every 600 s.
  Duration interval = h.HeartbeatInterval();
  h.heartbeatTicker.Reset(interval);
  h.watchDogInterval.Reset(2 * interval);

  if (c.CurrentTime) {
    // A clock that could not be set is only logged; the boot notification still counts as
    // successful.
    if (auto st = setSystemDate(*c.CurrentTime, h.Settings().dateProgram); !st) {
      logging::Log().Infof("Failed to set system date: {}", st.error().Text());
    }
  }
  return {};
}

// Adds the offset to the UTC seconds and then splits the sum as if it were UTC, which yields the
// wall-clock time of the sender's zone. 2024-03-05 11:05:09 UTC with an offset of 7200 gives
// "2024-03-5 13:5:9"; day, minute and second carry no leading zero. The offset is not in the text,
// so setSystemDate passes it separately through TZ.
std::string FormatSystemDate(const pakto10::types::DateTime& t) {
  auto local = common::SysTime(std::chrono::seconds(t.UnixSeconds() + t.OffsetSeconds()));
  auto c = common::ToUTC(local);
  return fmt::format("{:04d}-{:02d}-{} {:02d}:{}:{}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

namespace {

// The executable the name stands for: itself when it holds a slash, else the first match
// on the search path.
common::Result<std::string> lookPath(const std::string& name) {
  // The regular-file test is needed because directories usually carry the execute bit as well and
  // would pass access().
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return common::Fail(common::Errorf("exec: {:?}: no executable file at this path", name));
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  // For "/usr/bin:/bin", 13 characters long, the first entry ends at 8 and the search goes on at
  // 9; the second ends at 13, which moves start to 14 and ends the loop.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
    start = end + 1;
  }
  return common::Fail(common::Errorf("exec: {:?}: executable file not found in $PATH", name));
}

// A POSIX TZ text for a fixed offset east of UTC, so that `date` reads the wall-clock text
// in the zone it was written in rather than in the box's own zone.
std::string fixedZone(int offsetSeconds) {
  // An offset of 7200 gives west = -7200 and "QCS-02:00:00"; -12600 gives "QCS+03:30:00". The sign
  // is split off first, so that the divisions and remainders work on a positive number.
  int west = -offsetSeconds;  // POSIX counts west of UTC as positive
  char sign = west < 0 ? '-' : '+';
  int a = west < 0 ? -west : west;
  return fmt::format("QCS{}{:02d}:{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60, a % 60);
}

}  // namespace

// Runs the program directly, without a shell, and blocks until it has ended. Success means exit
// status 0; a missing program, a failed fork or wait, another exit status and death by a signal
// each come back as an error.
common::Status setSystemDate(const pakto10::types::DateTime& t, const std::string& program) {
  auto path = lookPath(program);
  if (!path) {
    logging::Log().Infof("Date binary not found, cannot set system date: {}\n", path.error().Text());
    return common::Fail(path.error());
  }
  std::string text = FormatSystemDate(t);
  logging::Log().Infof("Setting system date to: {}\n", text);

  // Everything the child needs is prepared before fork: after it only exec and _exit.
  std::vector<std::string> env;
  // An inherited TZ is left out because the one added below must be the only one; with two entries
  // the child could pick up the wrong zone.
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "TZ=", 3) != 0) env.emplace_back(*e);
  }
  env.push_back("TZ=" + fixedZone(t.OffsetSeconds()));
  // Collected only once env is complete: another push_back could move the strings and leave these
  // pointers dangling. execve needs the closing null pointer.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program, arg1 = "--set";
  std::vector<char*> argv{arg0.data(), arg1.data(), text.data(), nullptr};

  // SIGINT is blocked in every thread for the interrupt watcher; the child must not keep that.
  sigset_t unblocked;
  sigemptyset(&unblocked);
  pid_t pid = ::fork();
  if (pid < 0) return common::Fail(common::Errorf("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    ::sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    ::execve(path->c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal may interrupt the wait without the child having ended, so EINTR waits again; giving
  // up there would leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return common::Fail(common::Errorf("wait: {}", std::strerror(errno)));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    // Status 127 is also what the child returns when execve itself fails.
    return common::Fail(common::Errorf("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return common::Fail(common::Errorf("signal: {}", strsignal(WTERMSIG(status))));
  return common::Fail("date ended abnormally");
}

// --- heartbeat and watchdog ---

void HeartbeatReq(pakto10::QelvoGateway& gw, QelvoGatewayHandler& h) {
  // Ticks without a link are skipped, as reconnecting is the connect task's work. A failed request
  // clears the connected flag and thereby hands over to that task; this loop goes on and sends
  // again once the flag is back.
  while (h.heartbeatTicker.Wait(h.Context)) {
    if (!h.IsConnectedToCS()) continue;
    logging::Log().Debugf("Sending heartbeat to centralstation to CS: {}", common::FormatRFC3339Nano(common::Now()));
    auto conf = gw.Heartbeat();
    if (!conf) {
      logging::Log().Error("Error sending heartbeat: " + conf.error().Text());
      h.SetConnectedToCS(false);
      continue;
    }
    const auto& t = (*conf)->CurrentTime;
    logging::Log().Debugf("Heartbeat received from CS: {}", t ? t->FormatTimestamp() : std::string("<nil>"));
    h.SetConnectedToCS(true);
    noteAnswer("Heartbeat");
    // The central system's clock, not ours: the same clock the boot notification set.
    if (t) h.SetLastHeartbeat(t->Time());
  }
  h.Wg.Done();
  h.heartbeatTicker.Stop();
}

void watchDog(QelvoGatewayHandler& h) {
  while (h.watchDogInterval.Wait(h.Context)) {
    if (!h.IsConnectedToCS()) continue;
    Duration elapsed = common::Now() - h.LastHeartbeat();
    // With an interval of 60 s the limit is 240 s. The ticker runs at 120 s after a boot
    // notification, so a silence is caught at the first check past the limit, at about 360 s at
    // the latest.
    if (elapsed > 4 * h.HeartbeatInterval()) {
      h.Endpoint()->Stop();
      h.SetConnectedToCS(false);
      logging::Log().Fatalf("Connection was broken -> watchdog: no heartbeat received for {}",
                            common::FormatDuration(elapsed));
    }
  }
  logging::Log().Info("watchdog gone");
  h.watchDogInterval.Stop();
  h.Wg.Done();
}

// Joins with single spaces and no quotes: the items a and b give "[a b]", and an empty list gives
// "[]".
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace gateway
