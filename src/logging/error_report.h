#pragma once
// Error reporting: events sent as JSON to a Sentry-compatible store endpoint. Events wait in
// a bounded queue for one background sender; when the queue is full or the service cannot
// be reached they are dropped, so a caller never waits for the network.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/version.h"
#include "logging/log.h"

namespace logging {

// scheme://public[:secret]@host[:port][/path]/project
struct DSN {
  std::string scheme;
  std::string publicKey;
  std::string secretKey;
  std::string host;  // with the port when one was given
  std::string path;  // without the trailing slash, may be empty
  std::string projectId;

  std::string StoreURL() const;
};

// The reason never repeats the DSN (it holds a key).
common::Result<DSN> ParseDSN(const std::string& text);

struct ReporterOptions {
  std::string dsn;
  std::string serverName = common::kProductName;
  std::string release = common::kVersion;
  std::string environment = "production";
  double sampleRate = 1.0;  // every event is sent
  std::map<std::string, std::string> tags;
  size_t queueSize = 100;
  std::chrono::milliseconds sendTimeout{std::chrono::seconds(5)};
};

struct ReporterStats {
  uint64_t queued = 0;
  uint64_t sent = 0;     // accepted by the service (2xx)
  uint64_t dropped = 0;  // queue full
  uint64_t failed = 0;   // not delivered (unreachable, refused)
};

class ErrorReporter {
 public:
  // Fails on a malformed DSN or settings.
  static common::Result<std::shared_ptr<ErrorReporter>> Create(ReporterOptions opts);
  ~ErrorReporter();
  ErrorReporter(const ErrorReporter&) = delete;
  ErrorReporter& operator=(const ErrorReporter&) = delete;

  // Queues an event for a log record (message, level, fields); false when it was dropped.
  bool CaptureRecord(const Record& r);
  // Queues an error event for an error value; false when it was dropped.
  bool CaptureError(const common::Error& err);
  // Waits until the queue is empty and nothing is in flight; false when max passed first.
  bool Flush(std::chrono::milliseconds max);
  ReporterStats Stats() const;

 private:
  explicit ErrorReporter(ReporterOptions opts, DSN dsn);
  bool enqueue(std::string body);
  std::string eventJSON(std::string_view level, const std::string& message, const Fields& extra,
                        const common::Error* err, common::SysTime t) const;
  void run();

  ReporterOptions opts_;
  DSN dsn_;
  std::string storeURL_;
  common::ContextPtr stop_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool inFlight_ = false;
  bool stopping_ = false;
  ReporterStats stats_;
  std::thread worker_;
};

// Turns records at panic, fatal, error and warning level into events.
class ReportingHook : public Hook {
 public:
  explicit ReportingHook(std::shared_ptr<ErrorReporter> r) : reporter_(std::move(r)) {}
  bool Wants(Level l) const override { return l <= Level::Warn; }
  void Fire(const Record& r) override { reporter_->CaptureRecord(r); }
  void Flush(std::chrono::milliseconds max) override { reporter_->Flush(max); }

 private:
  std::shared_ptr<ErrorReporter> reporter_;
};

// The process-wide reporter (set by SetupLogger); nullptr while reporting is off.
void SetProcessReporter(std::shared_ptr<ErrorReporter> r);
std::shared_ptr<ErrorReporter> ProcessReporter();

// Reports an error value directly, outside the logger; does nothing while reporting is off.
void ReportError(const common::Error& err);

}  // namespace logging
