// The status reader: one status notification per configured service, "Available" when its
// scale accepts a connection, "Faulted" otherwise.
#include <random>

#include "common/metrics.h"
#include "configs/service_config.h"
#include "gateway/gateway.h"
#include "logging/error_report.h"
#include "logging/log.h"
#include "scales/registry.h"

namespace gateway {

namespace {

// Uniform from zero to max, both ends included. The early return also keeps a negative max away
// from the distribution, which requires its lower bound not to exceed the upper. Each thread has
// its own generator, so no lock is needed.
Duration randomDelay(Duration max) {
  if (max <= Duration::zero()) return Duration::zero();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<Duration::rep> d(0, max.count());
  return Duration(d(rng));
}

}  // namespace

// Runs until the ticker stops or the context is done. The random delay follows the tick and
// doesn't move the next one: with a 30 s period and a 20 s maximum, passes start 30 to 50 s, then
// 60 to 80 s after the ticker was set.
void statusIntervalReader(QelvoGatewayHandler& h) {
  while (h.statusReadTicker.Wait(h.Context)) {
    if (!h.Context->WaitFor(randomDelay(h.Settings().statusDelayMax))) break;
    if (h.IsConnectedToCS()) {
      readStatus(h);
    } else {
      logging::Log().Debug("status reading skipped: not connected to the central system");
    }
  }
  h.statusReadTicker.Stop();
  h.Wg.Done();
}

// A bad entry or unreachable scale never ends the pass; the remaining services are still reported.
// The link isn't checked here, statusIntervalReader does that before calling.
void readStatus(QelvoGatewayHandler& h) {
  auto log = logging::Log().WithField("message", "readStatus");
  for (const auto& service : configs::ServiceConfigInstance().Services) {
    auto id = service.is_object() ? service.find("identifier") : service.end();
    // The type is tested first, so id is dereferenced only when it points to a found member.
    if (!service.is_object() || id == service.end() || !id->is_string()) {
      log.Error("error while reading identifier");
      continue;
    }
    const std::string identifier = id->get<std::string>();
    auto svc = scales::NewService(identifier, h.Settings().scaleDrivers);
    if (!svc) {
      log.Errorf("error while getting service: {}", svc.error().Text());
      continue;
    }
    if ((*svc)->CheckConnection()) {
      (void)updateStatus(h, identifier, core::QelvoGatewayStatusAvailable);
      continue;
    }
    logging::ReportError(common::Error("connection to service " + identifier + " is not available"));
    logging::Log().WithField("message", "connection").Warn("error while checking connection");
    // A lost notification is sent again by the next pass.
    (void)updateStatus(h, identifier, core::QelvoGatewayStatusFaulted);
  }
}

// The metric and the log line follow a successful send only, so they never show a status whose
// notification failed. An empty serviceId is logged as meaning all connectors.
common::Status updateStatus(QelvoGatewayHandler& h, const std::string& serviceId,
                            const core::QelvoGatewayStatus& status,
                            const pakto10::Options<core::StatusNotificationRequest>& options) {
  auto conf = h.Endpoint()->StatusNotification(serviceId, h.errorCode, status, options);
  if (!conf) return common::Fail(conf.error());
  auto log = logging::Log().WithField("message", "StatusNotification");
  common::metrics::Note("service", serviceId, {{"status", status}});
  if (serviceId.empty()) {
    log.Infof("status for all connectors updated to {}", status);
  } else {
    log.Infof("status for connector {} updated to {}", serviceId, status);
  }
  return {};
}

}  // namespace gateway
