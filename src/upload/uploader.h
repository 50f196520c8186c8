#pragma once
// The core-API uploader: sends each camera weighing with its images, then its assigned plate,
// to the core API with a bearer token; keeps the image directory under its size limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/http_client.h"
#include "configs/global_config.h"
#include "store/weighings.h"
#include "upload/wakeup.h"

namespace upload {

// Periods and limits that are not settings of pakto-scale-config.yaml.
struct Tuning {
  std::chrono::nanoseconds retryPause = std::chrono::seconds(10);
};

struct Options {
  std::string coreAPIURL;  // empty: uploads off, only the directory limit is kept
  std::string username;
  std::string password;
  bool remember = false;
  std::string storageDir;
  std::chrono::nanoseconds interval = std::chrono::seconds(30);
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds retryPause = std::chrono::seconds(10);
  std::int64_t storageMaxMB = 50;
  // The camera time limit: an unfinished image file older than this is a leftover of a
  // capture that will never rename it.
  std::chrono::nanoseconds cameraTimeout = std::chrono::seconds(10);
  // Answers of the core API are read up to this size; error texts quote at most quoteBytes.
  std::size_t maxResponseBytes = 1u << 20;
  std::size_t quoteBytes = 512;
  // SO_SNDBUF of an upload's connection: what the socket holds is not yet on the line, and a
  // large buffer would hide for seconds whether a slow uplink still moves.
  int uploadSendBufferBytes = 32 * 1024;
  // Extra trust for a core API with a private CA (tests); verification itself stays on.
  std::string caFile;
};

inline constexpr int kMaxAttempts = 3;
inline constexpr int kJobsPerRun = 10;

// What a failed upload or plate update means for its job.
enum class Failure {
  Counted,      // may be the job's own fault: one attempt used up
  Unavailable,  // the core API was not reached, or answered 429, 502, 503, 504: no attempt, the run ends
  // A time-out or reset after the request went out: the run moves on to the next job; an
  // attempt of this job only when another request of the run succeeds.
  Transfer,
  Login,     // the login failed, or a fresh token was refused: no attempt, the run ends
  Database,  // the outcome could not be stored: no attempt, the run ends
  Cancelled, // the task is stopping
};
Failure classifyFailure(const common::Error& err);

// Builds the process's uploader from the settings file's record and starts its task, once.
// With uploading disabled it logs why and keeps only the image directory limit running.
void Start(const common::ContextPtr& ctx, const configs::GlobalConfig& cfg, Tuning tuning = {});

// Last path element without extension, split at "_": the third piece from the end when there
// are at least four, else empty.
std::string parseImagePosition(std::string_view name);

// The token of a login answer: "token", "access_token", "accessToken" (first that holds a
// text), else the same members inside the object "data".
std::string extractToken(const nlohmann::json& body);

class Uploader {
 public:
  explicit Uploader(Options opts, store::Weighings weighings = store::Weighings{"weighings"});
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  bool UploadsEnabled() const { return !baseURL_.empty(); }
  const std::string& BaseURL() const { return baseURL_; }

  // Starts the task: a run every interval and on every wake-up of UploadWakeups, until ctx is
  // cancelled or the uploader is destroyed.
  void Run(const common::ContextPtr& ctx);

  // One run; true when it handled a full batch without a failure, so that the next follows
  // at once.
  bool runOnce(const common::ContextPtr& ctx);
  // The retry loops return false when the run must end (core API unavailable, stopping).
  bool sendWithRetry(const common::ContextPtr& ctx, const store::WeighingsItem& job);
  common::Status sendJob(const common::ContextPtr& ctx, const store::WeighingsItem& job);
  common::Result<std::vector<common::http::FormPart>> buildPayload(const store::WeighingsItem& job) const;
  // Fails only when the answer could not be stored.
  common::Status recordUploadResult(const store::WeighingsItem& job, const std::string& body);
  // The number of plate updates the run took on.
  std::size_t syncLicensePlates(const common::ContextPtr& ctx);
  bool sendLicensePlateWithRetry(const common::ContextPtr& ctx, const store::WeighingsItem& job);
  common::Status sendLicensePlate(const common::ContextPtr& ctx, const store::WeighingsItem& job);
  // Size limit of the image directory, and removal of leftover unfinished image files.
  void cleanupStorage();

  common::Result<std::string> login(const common::ContextPtr& ctx);
  common::Result<std::string> ensureToken(const common::ContextPtr& ctx);
  void invalidateToken();

 private:
  common::Result<common::http::Response> doUpload(const common::ContextPtr& ctx,
                                                  const std::vector<common::http::FormPart>& form,
                                                  const std::string& token) const;
  common::Result<common::http::Response> doLicensePlateUpdate(const common::ContextPtr& ctx, const std::string& token,
                                                              const std::string& uploadID,
                                                              const std::string& plate) const;
  // Sends once with the current token, and once more with a fresh one after 401 or 403.
  common::Result<common::http::Response> withToken(
      const common::ContextPtr& ctx,
      const std::function<common::Result<common::http::Response>(const std::string&)>& send);
  struct RetryPlan;
  bool retry(const common::ContextPtr& ctx, const store::WeighingsItem& job, const RetryPlan& plan);
  // The jobs of a run in the order of their last try: never tried first (by id), then the
  // one tried longest ago, so that a job that keeps failing never holds the others back.
  std::vector<store::WeighingsItem> inTryOrder(std::vector<store::WeighingsItem> jobs, std::map<std::int64_t, std::uint64_t>& tried) const;
  void noteTried(std::map<std::int64_t, std::uint64_t>& tried, std::int64_t id);
  // Counts the transfer failures of the run once it is known whether the core API answered
  // anything else.
  void settleTransferFailures();
  common::Error loginFailure(const common::Error& cause) const;
  common::http::Request coreRequest(std::string method, std::string url) const;
  void sweepStorage(bool enforceLimit);
  common::Error statusError(std::string_view prefix, long status, const std::string& body) const;
  void loop(const common::ContextPtr& ctx);

  Options opts_;
  store::Weighings weighings_;
  std::string baseURL_, uploadURL_, loginURL_;
  common::http::Client client_;

  // Set by a run that found the core API unavailable: wake-ups wait for the next tick.
  bool paused_ = false;
  // Set by a run in which a job or plate update failed, or could not be marked.
  bool runFailed_ = false;
  // Within a run: whether a job's request succeeded, the transfer failures in a row since,
  // and the transfer failures to count if one did.
  bool runSucceeded_ = false;
  bool storeFailed_ = false;  // the database refused an outcome: the run ends
  int transferStreak_ = 0;
  struct Uncounted {
    bool plate;
    std::int64_t id;
    std::string ulid;
    std::int64_t attempt;
    std::string error;
  };
  std::vector<Uncounted> uncounted_;
  // Last try of jobs still pending, by row id (a stamp of tryClock_).
  std::map<std::int64_t, std::uint64_t> imageTried_, plateTried_;
  std::uint64_t tryClock_ = 0;

  std::mutex tokenMu_;
  std::string token_;

  common::ContextPtr ctx_;
  std::thread thread_;
};

}  // namespace upload
