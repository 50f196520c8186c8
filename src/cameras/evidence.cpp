/*
 * Stores a camera weighing and collects its images and plate readings. CaptureCameraArtifacts
 * writes the row in the caller's thread, then hands the slow work to a task of captureTasks():
 * fetchAndStoreCameras takes the snapshots, and backgroundCapture records the result, ends the
 * camera phase and wakes the uploader. One ULID and one base time tie row, file names and plate
 * sequences together. The order of calls matters: a capture is marked as running before its row
 * exists and unmarked after the attempt to end its phase. RecoverInterruptedCaptures handles
 * phases left open by an earlier run and therefore comes before new captures.
 */
#include "cameras/evidence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "cameras/camera.h"
#include "cameras/digest.h"
#include "cameras/plate_polling.h"
#include "common/files.h"
#include "common/metrics.h"
#include "common/sys_error.h"
#include "common/task_group.h"
#include "common/utf8.h"
#include "logging/log.h"
#include "plates/validation.h"
#include "plates/wakeup.h"
#include "store/ulid.h"
#include "upload/camera_phase.h"
#include "upload/image_names.h"
#include "upload/wakeup.h"

namespace cameras {

namespace {

using namespace std::chrono_literals;

// Background tasks of all captures. Never destroyed: a task may still run while the process
// exits.
common::TaskGroup& captureTasks() {
  static auto* g = new common::TaskGroup(logging::TaskGuard("camera capture"));
  return *g;
}

// mkdir -p with mode 0755 for every directory it creates.
common::Status makeDirs(const std::string& path) {
  // Grows the path one part at a time: "/var/img" gives "", "/var" and "/var/img", and the empty
  // prefix before the leading slash is skipped. An empty path creates nothing and then fails at
  // stat.
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty() || cur == "." || cur == "..") continue;
    // EEXIST is no failure, so existing parents and a directory created by another thread in the
    // meantime are accepted.
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return common::Fail(fmt::format("mkdir {}: {}", cur, common::ErrnoText(errno)));
    }
  }
  // mkdir reports EEXIST for a regular file too, so only this check proves that the result is a
  // directory. stat follows symbolic links, so a link to a directory passes.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return common::Fail(fmt::format("mkdir {}: {}", path, common::ErrnoText(errno)));
  if (!S_ISDIR(st.st_mode)) return common::Fail(fmt::format("mkdir {}: {}", path, common::ErrnoText(ENOTDIR)));
  return common::Ok();
}

// The epoch itself stands for "no time given"; CaptureCameraArtifacts then takes the current time.
bool isZero(common::SysTime t) { return t.time_since_epoch().count() == 0; }

std::string randomSuffix() {
  // One generator per thread needs no lock. The text has a fixed width of 16 hex digits: 255
  // becomes "00000000000000ff".
  thread_local std::mt19937_64 rng(std::random_device{}());
  return fmt::format("{:016x}", rng());
}

// For updates that succeeded but matched no row; a failed update is logged by the caller with its
// own error.
void warnNoRow(const std::string& ulid) {
  logging::Log().Warnf("image files not recorded: no weighing row (ulid={})", ulid);
}

// Runs as a background task, so nobody receives its errors: each failure is logged and the next
// step still runs, because the phase must be ended and the capture unmarked in any case.
void backgroundCapture(std::string storagePath, std::string serviceId, common::SysTime baseTime,
                       std::vector<configs::CameraConfig> cams, store::Weighings weighings, std::string ulid,
                       const CaptureSettings& settings) {
  const auto t = settings.requestTimeout;
  // The deadline counts from the start of this task and does not depend on the caller's request.
  // The same duration limits each single request and the snapshot stage as a whole.
  auto ctx = common::Context::WithTimeout(common::Context::Background(),
                                          std::chrono::duration_cast<common::Context::Clock::duration>(t));
  auto out = fetchAndStoreCameras(ctx, t, storagePath, serviceId, baseTime, cams, weighings, ulid, settings);
  ctx->Cancel();
  if (out.err) logging::Log().Warnf("capturing camera artifacts failed: {}", out.err->Text());
  // Files and an error can come together when only some cameras failed, so the two are handled
  // independently.
  if (!out.files.empty()) {
    // The images were already appended one by one; writing the full list again gives an append
    // that failed a second chance.
    auto changed = weighings.UpdateImageFilesByULID(ulid, out.files);
    if (!changed) {
      logging::Log().Warnf("failed to update image files: {}", changed.error().Text());
    } else if (!*changed) {
      warnNoRow(ulid);
    }
  }
  // Only now may the uploader take the weighing: no later image can be left behind.
  if (auto st = weighings.EndCameraPhase(ulid, common::Now()); !st) {
    // The uploader's next run closes it, once the capture is no longer running.
    logging::Log().Warnf("failed to end camera phase (ulid={}): {}", ulid, st.error().Text());
  }
  // Also reached when ending the phase failed. Without it the capture would count as running and
  // the uploader could not close the phase.
  upload::EndCapture(ulid);
  if (!out.files.empty()) upload::Trigger();
}

}  // namespace

CaptureSettings CaptureSettingsOf(const configs::GlobalConfig& c) {
  CaptureSettings s;
  const auto timeouts = configs::CameraTimeoutsOf(c);
  s.storagePath = c.StoragePath;
  s.requestTimeout = timeouts.request;
  s.lprWindowBefore = std::chrono::seconds(c.CameraLPRWindowBeforeSec);
  s.lprWindowAfter = std::chrono::seconds(c.CameraLPRWindowAfterSec);
  s.tlsInsecure = c.CameraTLSInsecure;
  s.weighingsMaxRows = c.WeighingsMaxRows;
  s.uploadsEnabled = configs::CoreAPIUploadsEnabled(c);
  // Optics calls get their own, separate limit for the request context, while refreshTimeout is
  // set on the HTTP client that refreshOpticsCache builds.
  s.optics.requestTimeout = timeouts.optics;
  s.optics.refreshTimeout = timeouts.request;
  s.optics.tlsInsecure = c.CameraTLSInsecure;
  s.plates.validation = plates::licensePlateValidationConfigFromGlobal(&c);
  return s;
}

// Within one capture baseTime is the same for all cameras, so position and slot must tell them
// apart. Positions "Front" and "front" with the same slot give the same name, and writeFileDurably
// does not replace the first image.
std::string buildImageName(const std::string& serviceId, const configs::CameraConfig& cam, common::SysTime baseTime) {
  return upload::BuildImageName(serviceId, common::utf8::ToLower(cam.Position), static_cast<int>(cam.Slot), baseTime);
}

// Returns as soon as the row is stored and the task started, so a ULID does not mean that images
// exist yet. Storage path errors are returned before anything is written to the database.
common::Result<std::string> CaptureCameraArtifacts(const scales::Service* service, const std::string& serviceId,
                                                   const scales::Measurement& measurement,
                                                   common::SysTime requestTime, const CaptureSettings& settings) {
  if (!service) return std::string();
  const auto cams = configs::CamerasOf(service->Record());
  if (cams.empty()) return std::string();

  const std::string& storagePath = settings.storagePath;
  if (storagePath.empty()) return common::Fail("storage_path is not configured");
  if (auto st = makeDirs(storagePath); !st) return common::Fail(common::Error::Wrap("unable to create storage_path", st.error()));

  // One instant for the ULID, the row's times and the file names.
  const common::SysTime baseTime = isZero(requestTime) ? common::Now() : requestTime;
  const auto before = settings.lprWindowBefore, after = settings.lprWindowAfter;
  // A measurement without a sequence number is stored with an empty text, which keeps it apart
  // from number 0.
  const std::string seqText = measurement.seqNumber ? std::to_string(*measurement.seqNumber) : "";

  const double weight = scales::WeightAsSent(measurement);

  const std::string ulid = store::GenerateULID(baseTime);
  store::WeighingsItem row;
  row.Datetime = baseTime;
  row.Weight = weight;
  row.ULID = ulid;
  row.ServiceID = serviceId;
  row.ServiceType = std::string(service->Kind());
  row.SeqNumber = seqText;
  row.LPRWindowStart = baseTime - before;
  row.LPRWindowEnd = baseTime + after;
  // The deadline lies one further "before" span after the window's end. With before 10 s, after 20
  // s and a weighing at 12:00:00, the window runs from 11:59:50 to 12:00:20 and the deadline is
  // 12:00:30.
  row.LPRFinalizationDeadline = baseTime + after + before;

  store::Weighings weighings{"weighings"};
  bool stored = false;
  // Running before its row exists, so that the uploader never closes the phase under it.
  upload::BeginCapture(ulid);
  if (auto st = weighings.CreateIfNotExists(); !st) {
    // Without its row the weighing cannot be referenced or uploaded: no ULID, no images.
    logging::Log().Errorf("failed to ensure weighings table: {}", st.error().Text());
  } else if (auto id = weighings.InsertOne(row); !id) {
    logging::Log().Errorf("failed to persist image job: {}", id.error().Text());
  } else {
    stored = true;
    logging::Log().Debugf(
        "camera weighing persisted (ulid={}, serviceId={}, weight={:.2f}, seqNumber={}, requestTime={}, "
        "lprWindowStart={}, lprWindowEnd={}, lprFinalizationDeadline={})",
        ulid, serviceId, weight, seqText, common::FormatRFC3339Nano(baseTime),
        common::FormatRFC3339Nano(row.LPRWindowStart), common::FormatRFC3339Nano(row.LPRWindowEnd),
        common::FormatRFC3339Nano(row.LPRFinalizationDeadline));
    const auto maxRows = settings.weighingsMaxRows;
    // Zero or a negative limit switches the prune off. A failed prune is only logged, since the
    // new row is already stored.
    if (maxRows > 0) {
      // The 64-bit setting is clamped before the cast to int: 5000000000 becomes 2147483647
      // instead of an overflowed value.
      if (auto p = weighings.PruneOldRows(static_cast<int>(std::min<int64_t>(maxRows, INT32_MAX)),
                                          settings.uploadsEnabled);
          !p) {
        logging::Log().Warnf("failed to prune weighings: {}", p.error().Text());
      }
    }
  }

  plates::TriggerLicensePlateMatcher();
  // No background task will follow, so the mark set by BeginCapture has to be withdrawn here.
  if (!stored) {
    upload::EndCapture(ulid);
    return std::string();
  }

  // Captures copies throughout: the caller's serviceId and settings are references that may be
  // gone while the task still runs.
  captureTasks().Start([storagePath, serviceId, baseTime, cams, weighings, ulid, settings] {
    backgroundCapture(storagePath, serviceId, baseTime, cams, weighings, ulid, settings);
  });
  return ulid;
}

// Starts one thread per camera and joins them before returning, which is why these threads may use
// the locals by reference. A failing camera does not stop the others; its error ends up in err
// beside the files of the rest.
FetchOutcome fetchAndStoreCameras(const common::ContextPtr& ctx, std::chrono::nanoseconds timeout,
                                  const std::string& storagePath, const std::string& serviceId,
                                  common::SysTime baseTime, const std::vector<configs::CameraConfig>& cams,
                                  const store::Weighings& weighings, const std::string& ulid,
                                  const CaptureSettings& settings) {
  common::http::ClientOptions opts;
  // Rounds up to whole milliseconds, so 1.5 ms becomes 2 ms, and a zero or negative time-out
  // becomes 1 ms.
  opts.timeout = std::max(1ms, std::chrono::ceil<std::chrono::milliseconds>(timeout));
  opts.connectTimeout = opts.timeout;
  opts.tls.insecureSkipVerify = settings.tlsInsecure;
  opts.useEnvironmentProxy = false;
  opts.maxBodyBytes = kSnapshotMaxBytes;
  // Shared by the snapshots and by the plate sequences, which outlive this call.
  auto client = std::make_shared<const common::http::Client>(opts);
  // Plain variables, not a structured binding: the plate tasks' lambdas capture them.
  const auto before = settings.lprWindowBefore, after = settings.lprWindowAfter;

  struct Outcome {
    std::string file;
    std::optional<common::Error> err;
  };
  // Guards outcomes and plateTasks, both filled from the camera threads.
  std::mutex mu;
  std::vector<Outcome> outcomes;  // in the order of arrival
  std::vector<std::thread> plateTasks;

  // Each image is on the row as soon as it is stored, so that a stop before the last
  // camera answers loses none; the row's order is the order of arrival.
  auto deliver = [&](Outcome o) {
    // Held across the database append as well, so that the row and outcomes get the images in the
    // same order.
    std::lock_guard lk(mu);
    if (!o.err) {
      auto changed = weighings.AppendImageFileByULID(ulid, o.file);
      if (!changed) {
        logging::Log().Warnf("failed to update image files: {}", changed.error().Text());
      } else if (!*changed) {
        warnNoRow(ulid);
      }
    }
    // Added even if the append failed: the image is on disk, and backgroundCapture writes the list
    // again.
    outcomes.push_back(std::move(o));
  };

  std::vector<std::thread> tasks;
  tasks.reserve(cams.size());
  for (const auto& camRef : cams) {
    tasks.emplace_back([&, cam = camRef] { logging::RunTask("camera snapshot", [&] {
      auto camErr = [&](const common::Error& e) {
        common::metrics::Note("camera", serviceId + "/" + cameraLabel(cam), {{"snapshot", "error: " + e.Text()}});
        return common::Error::Wrap(fmt::format("camera {} slot {}", cam.Position, static_cast<int>(cam.Slot)), e);
      };
      auto url = cameraSnapshotURL(cam);
      if (!url) {
        deliver({"", camErr(url.error())});
        return;
      }
      auto file = captureSnapshot(ctx, *client, storagePath, serviceId, baseTime, cam);
      if (!file) {
        deliver({"", camErr(file.error())});
        return;
      }
      common::metrics::Note("camera", serviceId + "/" + cameraLabel(cam), {{"snapshot", "ok: " + *file}});
      deliver({*file, std::nullopt});
      // Reached only after a stored snapshot; a camera whose snapshot failed starts no plate
      // sequence.
      if (!cam.LicenseOn || !cameraLicenseURL(cam)) return;
      // deliver has released mu by now; locking it while still held by the same thread would be
      // undefined for std::mutex.
      std::lock_guard lk(mu);
      // Captures by value, because this thread outlives the function and its locals.
      plateTasks.emplace_back([client, cam, serviceId, baseTime, before, after, settings] {
        logging::RunTask("license plate sequence", [&] {
          // Uses its own context rather than ctx, which backgroundCapture cancels once the
          // snapshots are in.
          auto st = captureLicensePlateSequence(common::Context::Background(), client, cam, serviceId, baseTime,
                                                before, after, settings.plates, settings.optics);
          if (!st) {
            logging::Log().Warnf("capturing license plate failed: camera {} slot {}: {}", cam.Position,
                                 static_cast<int>(cam.Slot), st.error().Text());
          }
        });
      });
    }); });
  }
  // After these joins no thread adds to outcomes or plateTasks any more, so both are read below
  // without the lock.
  for (auto& t : tasks) t.join();

  // The matcher learns of the plate events once every sequence of this capture has ended.
  auto plates = std::make_shared<std::vector<std::thread>>(std::move(plateTasks));
  // A std::thread can only be moved, so the shared pointer keeps this lambda copyable. With no
  // plate threads it wakes the matcher at once.
  captureTasks().Start([plates] {
    for (auto& t : *plates) t.join();
    plates::TriggerLicensePlateMatcher();
  });

  FetchOutcome res;
  std::string joined;
  for (auto& o : outcomes) {
    if (o.err) {
      // Two failures read "camera front slot 1: ...; camera rear slot 2: ...", in the order in
      // which they arrived.
      if (!joined.empty()) joined += "; ";
      joined += o.err->Text();
    } else {
      res.files.push_back(std::move(o.file));
    }
  }
  if (!joined.empty()) res.err = common::Error(joined);
  return res;
}

common::Result<std::string> fetchSnapshot(const common::ContextPtr& ctx, const common::http::Client& client,
                                          const configs::CameraConfig& cam) {
  auto url = cameraSnapshotURL(cam);
  if (!url) return common::Fail(url.error());
  return fetchCameraData(ctx, client, *url, "image/jpeg", cam, kSnapshotMaxBytes);
}

common::Result<std::string> captureSnapshot(const common::ContextPtr& ctx, const common::http::Client& client,
                                            const std::string& storagePath, const std::string& serviceId,
                                            common::SysTime baseTime, const configs::CameraConfig& cam) {
  auto url = cameraSnapshotURL(cam);
  if (!url) return common::Fail(url.error());
  logging::Log().Infof("camera snapshot request started (position={}, slot={}, url={})", cam.Position,
                       static_cast<int>(cam.Slot), common::http::RedactURL(*url));
  // The whole body is in memory before a file is created, so a failed fetch leaves nothing in
  // storagePath.
  auto body = fetchSnapshot(ctx, client, cam);
  if (!body) return common::Fail(body.error());
  const std::string name = buildImageName(serviceId, cam, baseTime);
  if (auto st = writeFileDurably(storagePath, name, *body); !st) {
    return common::Fail(common::Error::Wrap(fmt::format("writing {}", name), st.error()));
  }
  return name;
}

common::Status writeFileDurably(const std::string& dir, const std::string& name, const std::string& data) {
  // The name must stay a single entry of dir: "a/b.jpg" or ".." would lead elsewhere, and a NUL
  // would cut the path short in system calls.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return common::Fail("invalid file name");
  }
  common::WriteOptions o;
  o.noReplace = true;  // an image already recorded stays as it is
  // The random part keeps two writers of the same image from sharing one temporary file.
  o.tempName = upload::TempImageName(name, randomSuffix());
  return common::WriteFileAtomic(dir + "/" + name, data, o);
}

common::Status RecoverInterruptedCaptures(const std::string& storagePath) {
  store::Weighings weighings{"weighings"};
  // Creates the table first, so that a first start with a new database finds nothing to close
  // instead of failing.
  if (auto st = weighings.CreateIfNotExists(); !st) return st;
  auto closed = upload::CloseAbandonedCameraPhases(weighings, storagePath,
                                                   "camera capture recovered after restart (ulid={}, images={})");
  if (!closed) return common::Fail(closed.error());
  // Wakes the uploader only if recovered images were added to a row.
  if (closed->adoptedImages) upload::Trigger();
  return common::Ok();
}

// Plate sequences are covered too, because their watcher is started in the same group.
bool WaitCaptureTasks(std::chrono::milliseconds timeout) { return captureTasks().WaitIdle(timeout); }

}  // namespace cameras
