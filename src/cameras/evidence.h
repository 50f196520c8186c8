#pragma once
// The camera evidence of one weighing: the camera weighing row with its plate window, the
// snapshots of every camera of the service (in parallel, in the background), the licence-plate
// sequences started after them, and the wake-ups of the matcher and the uploader.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cameras/optics.h"
#include "cameras/plate_polling.h"
#include "common/context.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/time_text.h"
#include "configs/global_config.h"
#include "configs/service_config.h"
#include "scales/service.h"
#include "store/weighings.h"

namespace cameras {

// Everything the camera step of a capture uses; start-up builds it from the settings file and
// the tuning, tests set what they need.
struct CaptureSettings {
  // Where the images go; a capture with cameras fails without it.
  std::string storagePath;
  // Deadline of the snapshot stage and per-request limit.
  std::chrono::nanoseconds requestTimeout{std::chrono::seconds(10)};
  // The plate window around the weighing.
  std::chrono::nanoseconds lprWindowBefore{std::chrono::seconds(configs::DefaultCameraLPRWindowBeforeSec)};
  std::chrono::nanoseconds lprWindowAfter{std::chrono::seconds(configs::DefaultCameraLPRWindowAfterSec)};
  bool tlsInsecure = false;
  // Rows kept by the prune after each insert; 0 keeps every row.
  std::int64_t weighingsMaxRows = 10000;
  // With uploads on, the prune keeps rows not yet uploaded.
  bool uploadsEnabled = false;
  OpticsOptions optics;
  PlatePollingOptions plates;
};

// The settings file's part of the capture settings (storage, camera time-outs, plate window and
// validation, row limit); the timings of optics and plate polling keep their defaults.
CaptureSettings CaptureSettingsOf(const configs::GlobalConfig& c);

// Stores the camera weighing of the service and starts the background capture; returns its
// ULID. Empty ULID without error for a service without cameras, or when the row could not
// be stored (logged; then no images are taken either). Errors only for storage_path.
// The row's weight is the measurement's weight as the central system receives it
// (scales::WeightAsSent), its sequence number the measurement's.
common::Result<std::string> CaptureCameraArtifacts(const scales::Service* service, const std::string& serviceId,
                                                   const scales::Measurement& measurement,
                                                   common::SysTime requestTime, const CaptureSettings& settings);

// "%s_%s_slot%d_%d.jpg": service identifier, position lower-cased, slot, base time in
// nanoseconds. Path separators, "|" and control characters of the two name parts become "-".
std::string buildImageName(const std::string& serviceId, const configs::CameraConfig& cam, common::SysTime baseTime);

// The file names stored by the cameras of one capture, and the joined errors of the others.
struct FetchOutcome {
  std::vector<std::string> files;
  std::optional<common::Error> err;
};

// Runs every camera of one capture in parallel and waits for their snapshots (not for the
// licence-plate sequences they start). Each stored image is appended to the row at once.
FetchOutcome fetchAndStoreCameras(const common::ContextPtr& ctx, std::chrono::nanoseconds timeout,
                                  const std::string& storagePath, const std::string& serviceId,
                                  common::SysTime baseTime, const std::vector<configs::CameraConfig>& cams,
                                  const store::Weighings& weighings, const std::string& ulid,
                                  const CaptureSettings& settings);

// Fetches one snapshot and stores it durably under its final name; returns that name.
common::Result<std::string> captureSnapshot(const common::ContextPtr& ctx, const common::http::Client& client,
                                            const std::string& storagePath, const std::string& serviceId,
                                            common::SysTime baseTime, const configs::CameraConfig& cam);
common::Result<std::string> fetchSnapshot(const common::ContextPtr& ctx, const common::http::Client& client,
                                          const configs::CameraConfig& cam);

// Writes data as dir/name: a temporary file in dir, flushed to disk, then renamed; an
// existing dir/name is never replaced. Mode 0644 narrowed by the umask.
common::Status writeFileDurably(const std::string& dir, const std::string& name, const std::string& data);

// Start-up: closes the camera phase of every weighing whose capture was cut short (stop,
// kill, power loss), after recording the complete images of it found in storage_path
// that are not yet on its row. Needs the open database; run before any capture.
common::Status RecoverInterruptedCaptures(const std::string& storagePath);

// Waits until every background task of every capture so far (snapshots, licence-plate
// sequences, their watchers) has ended; false after the time-out.
bool WaitCaptureTasks(std::chrono::milliseconds timeout);

}  // namespace cameras
