#pragma once
// Camera zoom: the optics JSON API, the settle wait, the cache of each camera's normal
// magnification with its periodic refresh, the per-camera locks and the one optics lock.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/time_text.h"
#include "configs/service_config.h"

namespace cameras {

struct OpticsState {
  std::string OpticsID;
  double Magnification = 0;
  bool ZoomMoving = false;
};

struct OpticsCacheEntry {
  std::string OpticsID;
  double Magnification = 0;
  common::SysTime UpdatedAt{};
};

// Timings of this module; the defaults are the product's, tests and commissioning shorten them.
struct OpticsOptions {
  std::chrono::milliseconds settlePollInterval{400};
  int settlePolls = 5;
  std::chrono::milliseconds settleMinimum{2000};       // before a zoom at rest may end the wait
  std::chrono::milliseconds settleMinimumTotal{2500};  // when the zoom never reported rest
  std::chrono::milliseconds refreshPeriod{std::chrono::minutes(10)};
  // Each optics call.
  std::chrono::milliseconds requestTimeout{5000};
  // Each request of the periodic cache refresh.
  std::chrono::milliseconds refreshTimeout{10000};
  bool tlsInsecure = false;
};
// A fresh context with the optics request time-out, not tied to any caller's context: a
// zoom restore must still run after a polling context has ended. Cancel it when done.
common::ContextPtr opticsRequestContext(const OpticsOptions& o);

struct CameraJSONAnswer {
  std::string body;
  long status = 0;
};

// POST of a JSON payload with the camera's authentication; a status of 300 or more is
// logged and returned, not turned into an error.
common::Result<CameraJSONAnswer> doCameraJSONRequest(const common::ContextPtr& ctx, const common::http::Client& client,
                                                     const configs::CameraConfig& cam, const std::string& endpoint,
                                                     const std::string& payload);
common::Result<CameraJSONAnswer> doCameraJSONRequestWithDigest(const common::ContextPtr& ctx,
                                                               const common::http::Client& client,
                                                               const common::http::Request& req,
                                                               const std::string& username,
                                                               const std::string& password,
                                                               const std::string& payload);

// The two request bodies, compact, members in the API's order.
std::string encodeGetOpticsRequest();
common::Result<std::string> encodeSetMagnificationRequest(const std::string& opticsId, double level);

common::Result<OpticsState> getOpticsState(const common::http::Client& client, const configs::CameraConfig& cam,
                                           const OpticsOptions& o);
common::Status setMagnification(const common::http::Client& client, const configs::CameraConfig& cam,
                                const std::string& opticsId, double level, const OpticsOptions& o);
// Returns once the zoom reports rest (after the settle minimum) or the polls are used up.
void waitForMagnificationSettled(const common::http::Client& client, const configs::CameraConfig& cam,
                                 const std::string& opticsId, const OpticsOptions& o);

void cacheOptics(const configs::CameraConfig& cam, const std::string& opticsId, double magnification);
// The entry and true, or an empty entry and false.
std::pair<OpticsCacheEntry, bool> getCachedOptics(const configs::CameraConfig& cam);

// The lock of the physical camera (by cameraKey), created on first use and never removed.
std::shared_ptr<std::mutex> cameraLock(const configs::CameraConfig& cam);
// Held by a cache refresh and by a plate sequence while it overrides a camera's zoom.
std::mutex& opticsPollingMu();

// One refresh of the cache for every camera with a zoom level (takes the optics lock).
void refreshOpticsCache(const OpticsOptions& o);

// The periodic refresh task; stops and joins on destruction or when its context ends.
class OpticsPolling {
 public:
  OpticsPolling(common::ContextPtr ctx, const OpticsOptions& o);
  ~OpticsPolling();
  OpticsPolling(const OpticsPolling&) = delete;
  OpticsPolling& operator=(const OpticsPolling&) = delete;
  // Blocks until the task has ended (after its context was cancelled).
  void Wait();

 private:
  common::ContextPtr ctx_;
  std::thread thread_;
};

// Refreshes once on the caller's thread, then every refreshPeriod until ctx is cancelled.
std::unique_ptr<OpticsPolling> StartOpticsPolling(const common::ContextPtr& ctx, const OpticsOptions& o);

}  // namespace cameras
