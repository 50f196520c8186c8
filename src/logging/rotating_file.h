#pragma once
// A log file that is renamed with a time stamp once it would grow past its size limit;
// renamed files are gzip-compressed and pruned by count and age in one background task.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "logging/log.h"

namespace logging {

struct RotationSettings {
  std::string filename;                        // the live file, e.g. ./log/qelvo-scale-reader.log
  int64_t maxSizeBytes = 5 * 1024 * 1024;      // a write that would pass this rotates first
  int maxBackups = 10;                         // rotated files kept; 0 keeps all
  std::chrono::hours maxAge{30 * 24};          // rotated files older than this go; 0 keeps all
  bool compress = true;                        // gzip rotated files
  bool localTime = true;                       // time in rotated names: local, else UTC
  // After a failed open the file is tried again no sooner than this: an unwritable log
  // directory must not cost a directory scan on every line.
  std::chrono::milliseconds openRetry{1000};
};

class RotatingFile : public Output {
 public:
  explicit RotatingFile(RotationSettings s);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends the text; opens the file on first use and rotates when the limit would be passed.
  std::string Write(std::string_view line) override;
  // Rotates now.
  common::Status Rotate();
  // Waits until compression and pruning have caught up (for tests and orderly shutdown).
  void WaitIdle();

  const RotationSettings& Settings() const { return s_; }
  // The name a file rotated at t gets: base-YYYY-MM-DDTHH-MM-SS.mmm.ext
  std::string BackupName(common::SysTime t) const;

 private:
  common::Status openExistingOrNew(size_t writeLen);
  common::Status openNew();
  void closeFile();
  void requestMill();
  void millLoop();
  void millOnce();

  RotationSettings s_;
  std::string dir_, prefix_, ext_;

  std::mutex mu_;  // the live file
  int fd_ = -1;
  int64_t size_ = 0;
  // Stamp of the newest backup this writer made: names must rise with every rotation, or
  // the pruning would keep older backups than newer ones.
  common::SysTime lastBackup_{};
  std::chrono::steady_clock::time_point lastOpenFailure_{};
  std::string lastOpenError_;  // empty while the last open succeeded

  std::mutex millMu_;
  std::condition_variable millCv_;
  uint64_t millRequested_ = 0;
  uint64_t millDone_ = 0;
  bool stop_ = false;
  std::thread millThread_;
};

}  // namespace logging
