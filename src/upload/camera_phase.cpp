/*
 * Tracks in memory which captures are running and, for open camera rows no capture here is working
 * on, completes the image list from disk and then ends the phase. BeginCapture and EndCapture must
 * pair up around a capture, because a row whose ULID is not registered counts as abandoned. The
 * mutex guards only the set and is not held during database or directory work.
 */
#include "upload/camera_phase.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/time_text.h"
#include "logging/log.h"
#include "upload/image_names.h"

namespace upload {

namespace {

struct Running {
  std::mutex mu;
  // A multiset, so two overlapping captures with one ULID need two ends before that ULID counts as
  // idle.
  std::multiset<std::string, std::less<>> ulids;
};
Running& running() {
  // Never deleted, so a capture ending during static destruction still finds a live mutex.
  static auto* r = new Running;
  return *r;
}

}  // namespace

void BeginCapture(std::string_view ulid) {
  auto& r = running();
  std::lock_guard lk(r.mu);
  r.ulids.emplace(ulid);
}

void EndCapture(std::string_view ulid) {
  auto& r = running();
  std::lock_guard lk(r.mu);
  // Erasing by iterator removes one entry; erasing by key would drop all of them. An end without a
  // begin does nothing.
  if (auto it = r.ulids.find(ulid); it != r.ulids.end()) r.ulids.erase(it);
}

bool CaptureRunning(std::string_view ulid) {
  auto& r = running();
  std::lock_guard lk(r.mu);
  return r.ulids.find(ulid) != r.ulids.end();
}

common::Result<ClosedPhases> CloseAbandonedCameraPhases(const store::Weighings& weighings, const std::string& dir,
                                                        const char* logLine) {
  ClosedPhases out;
  auto open = weighings.ListOpenCameraPhases();
  if (!open) return common::Fail(open.error());
  std::set<std::string> idle;
  for (const auto& row : *open) {
    if (!CaptureRunning(row.ULID)) idle.insert(row.ULID);
  }
  if (idle.empty()) return out;
  // Read again: a capture that ended between the first listing and the check has closed its
  // phase itself, with its own complete list, and must not be overwritten.
  auto again = weighings.ListOpenCameraPhases();
  if (!again) return common::Fail(again.error());
  std::vector<store::WeighingsItem> rows;
  for (auto& row : *again) {
    if (idle.count(row.ULID) != 0) rows.push_back(std::move(row));
  }
  if (rows.empty()) return out;

  // Final names appear only by the rename after the data is on disk: every one is complete.
  std::vector<std::string> names;
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    // A missing directory counts as empty: the rows are closed with the images they already list.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return common::Fail(fmt::format("reading {}: {}", dir, ec.message()));
    }
    for (; !ec && it != end; it.increment(ec)) {
      auto name = it->path().filename().string();
      if (IsImageName(name)) names.push_back(std::move(name));
    }
    if (ec && ec != std::errc::no_such_file_or_directory) return common::Fail(fmt::format("reading {}: {}", dir, ec.message()));
    std::sort(names.begin(), names.end());
  }

  for (const auto& row : rows) {
    std::vector<std::string> files = row.ImageFiles;
    for (const auto& name : names) {
      if (!ImageNameBelongsTo(name, row.ServiceID, row.Datetime)) continue;
      if (std::find(files.begin(), files.end(), name) == files.end()) files.push_back(name);
    }
    // The list is stored before the phase ends, since ending it lets the row be listed for upload.
    // A failure in between leaves the phase open for a later call.
    if (files != row.ImageFiles) {
      if (auto r = weighings.UpdateImageFilesByULID(row.ULID, files); !r) return common::Fail(r.error());
    }
    if (auto st = weighings.EndCameraPhase(row.ULID, common::Now()); !st) return common::Fail(st.error());
    ++out.rows;
    out.adoptedImages = out.adoptedImages || !files.empty();
    logging::Log().Infof(fmt::runtime(logLine), row.ULID, files.size());
  }
  return out;
}

}  // namespace upload
