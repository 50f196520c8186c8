/*
 * Supplies the frame tests with an endpoint, an answer to pending-request lookups and a record of
 * log lines. The endpoint holds the full set of profiles and is made anew on each call, while the
 * lookup knows at most one request. The log capture hands its recorder to the rpc layer through
 * one shared setting, so captures must not overlap.
 */
#pragma once
// Shared fixtures of the frame-layer tests.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "messages/profiles.h"
#include "rpc/frames.h"
#include "rpc/logger.h"

namespace frames_test {

// The client's pending-request record, reduced to what the parser asks of it.
class FakePending : public paktoj::PendingRequestLookup {
 public:
  FakePending() = default;
  FakePending(std::string id, std::shared_ptr<const pakto::Request> request)
      : id_(std::move(id)), request_(std::move(request)) {}

  std::optional<std::shared_ptr<const pakto::Request>> GetPendingRequest(const std::string& uniqueId) override {
    // The check for a blank id keeps a default object from matching a lookup for a blank id.
    if (id_.empty() || uniqueId != id_) return std::nullopt;
    return request_;
  }

 private:
  std::string id_;
  std::shared_ptr<const pakto::Request> request_;
};

class RecordingLogger : public pakto::logging::Logger {
 public:
  void Debug(std::string_view t) override { add("debug", t); }
  void Info(std::string_view t) override { add("info", t); }
  void Error(std::string_view t) override { add("error", t); }

  std::vector<std::string> Lines() {
    // The lines are copied under the lock, so the caller's list stays unchanged while logging goes
    // on.
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  void add(std::string_view level, std::string_view t) {
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(std::string(level) + ": " + std::string(t));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Installs a recording logger for the life of the object.
class LogCapture {
 public:
  LogCapture() : logger_(std::make_shared<RecordingLogger>()) { paktoj::SetLogger(logger_); }
  // Sets nullptr instead of restoring an earlier logger, so the end of a nested capture would also
  // cut off the outer one.
  ~LogCapture() { paktoj::SetLogger(nullptr); }
  std::vector<std::string> Lines() { return logger_->Lines(); }

 private:
  std::shared_ptr<RecordingLogger> logger_;
};

inline paktoj::Endpoint GatewayEndpoint() { return paktoj::Endpoint(pakto10::Profiles(), pakto::DialectV10); }

}  // namespace frames_test
