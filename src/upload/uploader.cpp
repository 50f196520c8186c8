#include "upload/uploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/metrics.h"
#include "common/utf8.h"
#include "configs/global_config.h"
#include "logging/log.h"
#include "upload/camera_phase.h"
#include "upload/image_names.h"

namespace upload {

namespace fs = std::filesystem;
using json = nlohmann::json;
using common::Error;
using common::Fail;
using common::http::FormPart;
using common::http::RequestFailure;
using common::http::Response;
using store::WeighingsItem;
using namespace std::chrono_literals;

namespace {

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// At most n bytes, not cutting a UTF-8 sequence in two.
std::string clip(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// One path segment: everything but the unreserved characters percent-encoded.
std::string escapeSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

// A stored image name must be a plain file name: it is joined to the storage directory and
// sent as a header parameter.
bool plainFileName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && !hasControl(name) && name.find('"') == std::string_view::npos;
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto r = common::utf8::Decode(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

// Outside text in a JSON body: invalid UTF-8 becomes U+FFFD instead of an exception.
std::string dumpJSON(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The status of a core-API answer that was not a success, for classifyFailure.
struct StatusFailure : common::ErrorDetail {
  explicit StatusFailure(long s) : status(s) {}
  long status;
};

// No usable token: the login failed, or the core API refused a fresh one. unavailable when
// the login never reached the core API (or it answered as a busy gateway does).
struct LoginFailure : common::ErrorDetail {
  explicit LoginFailure(bool u) : unavailable(u) {}
  bool unavailable;
};

// The outcome of a request could not be stored.
struct DatabaseFailure : common::ErrorDetail {};

std::chrono::nanoseconds orDefault(std::int64_t seconds, std::chrono::nanoseconds def) {
  return seconds > 0 ? std::chrono::nanoseconds(std::chrono::seconds(seconds)) : def;
}

constexpr const char* kImageFailedLine = "camera upload send failed (id={}, ulid={}, attempt={}/3): {}";
constexpr const char* kImageMarkFailedLine = "camera upload mark failed (id={}): {}";
constexpr const char* kPlateFailedLine = "camera license plate send failed (id={}, ulid={}, attempt={}/3): {}";
constexpr const char* kPlateMarkFailedLine = "camera license plate mark failed (id={}): {}";

std::mutex g_startMu;
Uploader* defaultUploader = nullptr;

}  // namespace

std::string parseImagePosition(std::string_view name) {
  auto slash = name.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (auto dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (true) {
    auto us = base.find('_', from);
    pieces.push_back(base.substr(from, us == std::string_view::npos ? std::string_view::npos : us - from));
    if (us == std::string_view::npos) break;
    from = us + 1;
  }
  if (pieces.size() < 4) return "";
  return std::string(pieces[pieces.size() - 3]);
}

namespace {
// The first of the three members that holds a text; found tells whether any did.
std::string tokenFromMap(const json& m, bool* found) {
  *found = false;
  for (const char* key : {"token", "access_token", "accessToken"}) {
    auto it = m.find(key);
    if (it != m.end() && it->is_string()) {
      *found = true;
      return it->get<std::string>();
    }
  }
  return "";
}
}  // namespace

std::string extractToken(const json& body) {
  if (!body.is_object()) return "";
  bool found = false;
  std::string t = tokenFromMap(body, &found);
  if (found && !t.empty()) return t;
  auto data = body.find("data");
  if (data != body.end() && data->is_object()) return tokenFromMap(*data, &found);
  return "";
}

Failure classifyFailure(const Error& err) {
  if (const auto* l = err.OwnDetail<LoginFailure>()) return l->unavailable ? Failure::Unavailable : Failure::Login;
  if (err.As<DatabaseFailure>()) return Failure::Database;
  if (const auto* s = err.As<StatusFailure>()) {
    switch (s->status) {
      case 429:
      case 502:
      case 503:
      case 504: return Failure::Unavailable;
      default: return Failure::Counted;
    }
  }
  if (const auto* f = err.As<RequestFailure>()) {
    switch (f->kind) {
      case RequestFailure::Kind::Cancelled: return Failure::Cancelled;
      // An image file that cannot be read is the job's own.
      case RequestFailure::Kind::File:
      case RequestFailure::Kind::TooLarge: return Failure::Counted;
      // Cut off after the request went out: the core API was reached, the job may be the
      // problem (a body too large for the line or for a proxy).
      case RequestFailure::Kind::Timeout:
      case RequestFailure::Kind::Other: return f->sent ? Failure::Transfer : Failure::Unavailable;
      default: return Failure::Unavailable;  // the core API was not reached
    }
  }
  return Failure::Counted;
}

// --- the uploader ---

Uploader::Uploader(Options opts, store::Weighings weighings)
    : opts_(std::move(opts)), weighings_(std::move(weighings)), client_([&] {
        common::http::ClientOptions co;
        co.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.requestTimeout);
        co.maxBodyBytes = opts_.maxResponseBytes;
        co.tls.caFile = opts_.caFile;  // verification is never switched off toward the core API
        // A redirected POST or PUT would go on as a GET that "succeeds": an answer 3xx is a failure.
        co.followRedirects = false;
        return co;
      }()) {
  if (opts_.interval <= 0ns) opts_.interval = 30s;
  std::string base = opts_.coreAPIURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  baseURL_ = base;
  // The login body is JSON: a credential that is not UTF-8 could never be sent as given.
  for (auto [setting, value] : {std::pair{"core_api_username", &opts_.username},
                                std::pair{"core_api_password", &opts_.password}}) {
    if (!baseURL_.empty() && !validUTF8(*value)) {
      logging::Log().Warnf("camera upload disabled ({} is not valid UTF-8)", setting);
      baseURL_.clear();
    }
  }
  if (!baseURL_.empty()) {
    uploadURL_ = baseURL_ + "/api/v2/scales/camera/upload";
    loginURL_ = baseURL_ + "/api/v2/auth/login";
  }
}

Uploader::~Uploader() {
  if (ctx_) ctx_->Cancel();
  if (thread_.joinable()) thread_.join();
}

void Uploader::Run(const common::ContextPtr& ctx) {
  ctx_ = common::Context::WithCancel(ctx);
  sweepStorage(false);  // leftovers of a capture cut short before this start
  thread_ = std::thread([this] { logging::RunTask("camera uploader", [this] { loop(ctx_); }); });
}

void Uploader::loop(const common::ContextPtr& ctx) {
  using Clock = std::chrono::steady_clock;
  auto period = std::chrono::duration_cast<Clock::duration>(opts_.interval);
  auto nextTick = Clock::now() + period;
  while (!ctx->Done()) {
    auto now = Clock::now();
    bool woken = false;
    if (UploadsEnabled() && !paused_) {
      woken = UploadWakeups().WaitFor(ctx, nextTick > now ? nextTick - now : Clock::duration::zero());
    } else {
      ctx->WaitUntil(nextTick);
      // The tick's run takes care of what the wake-ups of the pause were for.
      if (paused_) UploadWakeups().WaitFor(ctx, Clock::duration::zero());
    }
    if (ctx->Done()) break;
    if (!woken) {
      nextTick += period;
      if (nextTick <= Clock::now()) nextTick = Clock::now() + period;
    }
    if (UploadsEnabled()) {
      // A backlog drains run after run; the interval applies again once one falls short.
      while (runOnce(ctx) && !ctx->Done()) {
      }
    } else {
      cleanupStorage();
    }
  }
}

bool Uploader::runOnce(const common::ContextPtr& ctx) {
  auto& log = logging::Log();
  paused_ = false;
  runFailed_ = false;
  runSucceeded_ = false;
  storeFailed_ = false;
  transferStreak_ = 0;
  uncounted_.clear();
  if (opts_.storageDir.empty()) {
    log.Warn("camera upload skipped: storage_path not configured");
    return false;
  }
  log.Infof("camera upload run started (interval={})", common::FormatDuration(opts_.interval));
  if (auto st = weighings_.CreateIfNotExists(); !st) {
    log.Warnf("camera upload skipped: unable to init weighings table: {}", st.error().Text());
    return false;
  }
  // A capture whose end was never recorded would keep its weighing from ever being sent.
  if (auto closed = CloseAbandonedCameraPhases(weighings_, opts_.storageDir,
                                               "camera phase closed by the uploader (ulid={}, images={})");
      !closed) {
    log.Warnf("camera upload could not close camera phases: {}", closed.error().Text());
  }
  auto listed = weighings_.ListPendingImageJobs(static_cast<int>(kJobsPerRun + imageTried_.size()));
  if (!listed) {
    log.Warnf("camera upload query failed: {}", listed.error().Text());
    return false;
  }
  const auto jobs = inTryOrder(std::move(*listed), imageTried_);
  if (jobs.empty()) {
    log.Info("camera upload run finished: no pending jobs");
  } else {
    for (const auto& job : jobs) {
      if (ctx->Done()) return false;
      if (job.ImageFiles.empty()) {
        runFailed_ = true;  // listed again by the next run: not handled
        continue;
      }
      log.Infof("camera upload uploading (id={}, ulid={}, images={})", job.ID, job.ULID, job.ImageFiles.size());
      if (!sendWithRetry(ctx, job)) break;
    }
  }
  if (ctx->Done()) return false;
  std::size_t plates = 0;
  if (!paused_ && !storeFailed_) plates = syncLicensePlates(ctx);
  if (ctx->Done()) return false;
  settleTransferFailures();
  // Local work: the directory limit holds during an outage as well.
  cleanupStorage();
  // A full batch handled without a failure: more may be waiting, and the core API keeps up.
  return !paused_ && !runFailed_ && (jobs.size() >= kJobsPerRun || plates >= kJobsPerRun);
}

// What differs between the image upload and the plate update in the retry loop.
struct Uploader::RetryPlan {
  bool plate;
  std::int64_t storedAttempts;
  std::function<void()> noteTried;
  std::function<void()> forget;  // the job leaves the queue (sent or given up)
  std::function<common::Status()> send;
  std::function<common::Status(common::SysTime)> markSent;
  std::function<common::Status(const std::string&)> markFailed;
  std::function<void()> logSent;
  const char* failedLine;  // (id, ulid, attempt, error)
  const char* markFailedLine;
};

bool Uploader::retry(const common::ContextPtr& ctx, const WeighingsItem& job, const RetryPlan& plan) {
  auto& log = logging::Log();
  std::int64_t attempt = plan.storedAttempts;
  while (attempt < kMaxAttempts) {
    auto st = plan.send();
    if (st) {
      runSucceeded_ = true;
      transferStreak_ = 0;
      plan.forget();
      if (auto m = plan.markSent(common::Now()); !m) {
        // Sent, but not marked: the next run sends it again (the core API sees a duplicate);
        // nothing more this run, so a database that refuses writes repeats nothing without bound.
        runFailed_ = true;
        storeFailed_ = true;
        log.Warnf(fmt::runtime(plan.markFailedLine), job.ID, m.error().Text());
        return false;
      }
      plan.logSent();
      common::metrics::Note("uploader", "", {{"success", "weighing " + job.ULID}});
      return true;
    }
    plan.noteTried();
    switch (classifyFailure(st.error())) {
      case Failure::Cancelled: return false;
      case Failure::Unavailable:
        // Not the job's fault: nothing is counted and the rest waits for the next tick.
        log.Warnf("camera upload paused: core API unavailable: {}", st.error().Text());
        paused_ = true;
        common::metrics::Note("uploader", "", {{"error", "core API unavailable: " + st.error().Text()}});
        return false;
      case Failure::Login:
        // A core API in maintenance or a password changed on one side only: the evidence
        // waits, with a warning every run, instead of being given up.
        log.Warnf("camera upload paused: core API login failed: {}", st.error().Text());
        paused_ = true;
        common::metrics::Note("uploader", "", {{"error", "core API login failed: " + st.error().Text()}});
        return false;
      case Failure::Database:
        // Already logged where it failed; the next run retries.
        runFailed_ = true;
        storeFailed_ = true;
        return false;
      case Failure::Transfer: {
        runFailed_ = true;
        log.Warnf("camera upload request cut off (id={}, ulid={}): {}", job.ID, job.ULID, st.error().Text());
        common::metrics::Note("uploader", "", {{"error", "weighing " + job.ULID + ": " + st.error().Text()}});
        uncounted_.push_back(Uncounted{plan.plate, job.ID, job.ULID, attempt, common::http::RedactURLsIn(st.error().Text())});
        if (++transferStreak_ >= 2) {
          log.Warnf("camera upload paused: core API unavailable: two requests in a row cut off: {}", st.error().Text());
          paused_ = true;
          return false;
        }
        return true;  // on to the next job
      }
      case Failure::Counted: break;
    }
    runFailed_ = true;
    log.Warnf(fmt::runtime(plan.failedLine), job.ID, job.ULID, attempt + 1, st.error().Text());
    common::metrics::Note("uploader", "", {{"error", "weighing " + job.ULID + ": " + st.error().Text()}});
    if (auto m = plan.markFailed(common::http::RedactURLsIn(st.error().Text())); !m) {
      log.Warnf(fmt::runtime(plan.markFailedLine), job.ID, m.error().Text());
      storeFailed_ = true;
      return false;
    }
    if (attempt + 1 >= kMaxAttempts) {
      plan.forget();
      return true;
    }
    if (!ctx->WaitFor(std::chrono::duration_cast<common::Context::Clock::duration>(opts_.retryPause))) return false;
    ++attempt;
  }
  return true;
}

void Uploader::settleTransferFailures() {
  auto pending = std::move(uncounted_);
  uncounted_.clear();
  if (pending.empty()) return;
  if (!runSucceeded_) {
    logging::Log().Infof("camera upload counted no attempt for {} request(s) cut off: nothing else of this run got through",
                         pending.size());
    return;
  }
  auto& log = logging::Log();
  for (const auto& u : pending) {
    log.Warnf(fmt::runtime(u.plate ? kPlateFailedLine : kImageFailedLine), u.id, u.ulid, u.attempt + 1, u.error);
    auto m = u.plate ? weighings_.MarkLicensePlateSendFailed(u.id, u.error) : weighings_.MarkImageSendFailed(u.id, u.error);
    if (!m) {
      log.Warnf(fmt::runtime(u.plate ? kPlateMarkFailedLine : kImageMarkFailedLine), u.id, m.error().Text());
      runFailed_ = true;
      break;
    }
  }
}

std::vector<WeighingsItem> Uploader::inTryOrder(std::vector<WeighingsItem> jobs,
                                                std::map<std::int64_t, std::uint64_t>& tried) const {
  // Forget rows no longer pending (sent, given up, pruned) when the listing shows all of them.
  if (jobs.size() < kJobsPerRun + tried.size()) {
    std::map<std::int64_t, std::uint64_t> still;
    for (const auto& j : jobs) {
      if (auto it = tried.find(j.ID); it != tried.end()) still.insert(*it);
    }
    tried.swap(still);
  }
  auto stamp = [&](const WeighingsItem& j) -> std::uint64_t {
    auto it = tried.find(j.ID);
    return it == tried.end() ? 0 : it->second;
  };
  std::stable_sort(jobs.begin(), jobs.end(),
                   [&](const WeighingsItem& a, const WeighingsItem& b) { return stamp(a) < stamp(b); });
  if (jobs.size() > static_cast<std::size_t>(kJobsPerRun)) jobs.resize(kJobsPerRun);
  return jobs;
}

void Uploader::noteTried(std::map<std::int64_t, std::uint64_t>& tried, std::int64_t id) {
  tried[id] = ++tryClock_;
  // Bounded: the oldest stamps go first; such a job is only taken as if never tried.
  constexpr std::size_t kMaxTried = 1000;
  while (tried.size() > kMaxTried) {
    auto oldest = std::min_element(tried.begin(), tried.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    tried.erase(oldest);
  }
}

bool Uploader::sendWithRetry(const common::ContextPtr& ctx, const WeighingsItem& job) {
  return retry(ctx, job,
        RetryPlan{false,
                  job.ImageSendAttempts,
                  [&] { noteTried(imageTried_, job.ID); },
                  [&] { imageTried_.erase(job.ID); },
                  [&] { return sendJob(ctx, job); },
                  [&](common::SysTime t) { return weighings_.MarkImagesSent(job.ID, t); },
                  [&](const std::string& e) { return weighings_.MarkImageSendFailed(job.ID, e); },
                  [&] { logging::Log().Infof("camera upload succeeded (id={}, ulid={})", job.ID, job.ULID); },
                  kImageFailedLine,
                  kImageMarkFailedLine});
}

bool Uploader::sendLicensePlateWithRetry(const common::ContextPtr& ctx, const WeighingsItem& job) {
  return retry(ctx, job,
        RetryPlan{true,
                  job.LicensePlateSendAttempts,
                  [&] { noteTried(plateTried_, job.ID); },
                  [&] { plateTried_.erase(job.ID); },
                  [&] { return sendLicensePlate(ctx, job); },
                  [&](common::SysTime t) { return weighings_.MarkLicensePlateSent(job.ID, t); },
                  [&](const std::string& e) { return weighings_.MarkLicensePlateSendFailed(job.ID, e); },
                  [&] {
                    logging::Log().Infof("camera license plate upload succeeded (id={}, ulid={}, uploadId={})", job.ID,
                                         job.ULID, job.UploadID);
                  },
                  kPlateFailedLine,
                  kPlateMarkFailedLine});
}

common::Result<std::vector<FormPart>> Uploader::buildPayload(const WeighingsItem& job) const {
  std::vector<FormPart> form;
  auto text = [&](const char* name, const std::string& v) {
    if (!v.empty()) form.push_back(FormPart::Field(name, v));
  };
  text("ulid", job.ULID);
  text("service_id", job.ServiceID);
  text("service_type", job.ServiceType);
  text("seq_number", job.SeqNumber);
  text("weight", fmt::format("{:.2f}", job.Weight));
  text("timestamp", common::FormatRFC3339(job.Datetime));
  for (const auto& name : job.ImageFiles) {
    if (!plainFileName(name)) return Fail(common::Errorf("open {}: not a plain file name", name));
    std::string path = (fs::path(opts_.storageDir) / name).string();
    // Opened here so that a missing file fails with its own name before anything is sent.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail(common::Errorf("open {}: {}", name, lowerFirst(std::strerror(errno))));
    struct stat sb {};
    bool regular = ::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
    ::close(fd);
    if (!regular) return Fail(common::Errorf("open {}: not a regular file", name));
    if (auto pos = parseImagePosition(name); !pos.empty()) form.push_back(FormPart::Field("image_position", pos));
    FormPart file = FormPart::File("images", path, "image/jpeg");
    file.fileName = name;
    form.push_back(std::move(file));
  }
  return form;
}

// A request to the core API. An answer past the cap is cut rather than failed: a success
// must be seen as one, whatever it says.
common::http::Request Uploader::coreRequest(std::string method, std::string url) const {
  common::http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.truncateBody = true;
  return req;
}

common::Result<Response> Uploader::doUpload(const common::ContextPtr& ctx, const std::vector<FormPart>& form,
                                            const std::string& token) const {
  auto req = coreRequest("POST", uploadURL_);
  req.form = form;
  req.headers = {{"Authorization", "Bearer " + token}};
  // A large image over a slow uplink takes as long as it takes, as long as it moves.
  req.stallTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.requestTimeout);
  req.sendBufferBytes = opts_.uploadSendBufferBytes;
  return client_.Do(ctx, req);
}

common::Result<Response> Uploader::doLicensePlateUpdate(const common::ContextPtr& ctx, const std::string& token,
                                                        const std::string& uploadID, const std::string& plate) const {
  if (uploadID.empty()) return Fail("upload id is empty");
  auto req = coreRequest("PUT", baseURL_ + "/api/v2/scales/camera/" + escapeSegment(uploadID));
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  req.body = dumpJSON(json{{"licensePlate", plate}});
  return client_.Do(ctx, req);
}

Error Uploader::statusError(std::string_view prefix, long status, const std::string& body) const {
  std::string text = clip(std::string(common::TrimSpace(body)), opts_.quoteBytes);
  if (text.empty()) return Error::WithDetail(fmt::format("{} {}", prefix, status), StatusFailure(status));
  return Error::WithDetail(fmt::format("{} {}: {}", prefix, status, text), StatusFailure(status));
}

common::Result<Response> Uploader::withToken(const common::ContextPtr& ctx,
                                             const std::function<common::Result<Response>(const std::string&)>& send) {
  auto token = ensureToken(ctx);
  if (!token) return Fail(loginFailure(token.error()));
  auto res = send(*token);
  if (!res) return res;
  if (res->status == 401 || res->status == 403) {
    invalidateToken();
    auto fresh = login(ctx);
    if (!fresh) return Fail(loginFailure(fresh.error()));
    res = send(*fresh);
    if (res && (res->status == 401 || res->status == 403)) {
      // Refused with a token just issued: the account, not the job.
      return Fail(Error::WithDetail(statusError("unexpected status", res->status, res->body).Text(), LoginFailure(false)));
    }
  }
  return res;
}

Error Uploader::loginFailure(const Error& cause) const {
  auto kind = classifyFailure(cause);
  if (kind == Failure::Cancelled) return cause;
  Error e = Error::WithDetail(cause.Text(), LoginFailure(kind == Failure::Unavailable));
  return e;
}

common::Status Uploader::sendJob(const common::ContextPtr& ctx, const WeighingsItem& job) {
  auto form = buildPayload(job);
  if (!form) return Fail(form.error());
  auto res = withToken(ctx, [&](const std::string& token) { return doUpload(ctx, *form, token); });
  if (!res) return Fail(res.error());
  if (res->status < 300) {
    if (res->truncated) {
      // Sent all the same; only the answer is lost, as with one that is not JSON.
      logging::Log().Debugf("camera upload response decode failed (ulid={}): answer larger than {} bytes", job.ULID,
                            opts_.maxResponseBytes);
      return common::Ok();
    }
    return recordUploadResult(job, res->body);
  }
  return Fail(statusError("unexpected status", res->status, res->body));
}

common::Status Uploader::recordUploadResult(const WeighingsItem& job, const std::string& body) {
  auto& log = logging::Log();
  if (body.empty()) return common::Ok();
  json j = json::parse(body, nullptr, false);
  std::string why;
  if (j.is_discarded()) {
    why = "invalid JSON";
  } else if (!j.is_object()) {
    why = fmt::format("JSON {} is not an object", j.type_name());
  } else {
    for (const char* key : {"status", "uploadId"}) {
      if (j.contains(key) && !j[key].is_string() && !j[key].is_null()) why = fmt::format("member {} is not a text", key);
    }
    if (j.contains("duplicate") && !j["duplicate"].is_boolean() && !j["duplicate"].is_null()) {
      why = "member duplicate is not a boolean";
    }
  }
  if (!why.empty()) {
    log.Debugf("camera upload response decode failed (ulid={}): {}", job.ULID, why);
    return common::Ok();
  }
  auto textOf = [&](const char* key) -> std::string {
    if (!j.contains(key) || !j[key].is_string()) return "";
    return std::string(common::TrimSpace(j[key].get<std::string>()));
  };
  std::string status = textOf("status"), uploadID = textOf("uploadId");
  std::optional<bool> duplicate;
  if (j.contains("duplicate") && j["duplicate"].is_boolean()) duplicate = j["duplicate"].get<bool>();
  if (auto st = weighings_.UpdateUploadResult(job.ID, status, uploadID, duplicate); !st) {
    // Marked sent without its upload id, the row could never get its plate update.
    log.Warnf("camera upload result store failed (id={}, ulid={}): {}", job.ID, job.ULID, st.error().Text());
    return Fail(Error::WithDetail("store upload result: " + st.error().Text(), DatabaseFailure{}));
  }
  log.Debugf("camera upload result stored (id={}, ulid={}, uploadId={}, status={}, duplicate={})", job.ID, job.ULID,
             uploadID, status, duplicate ? (*duplicate ? "true" : "false") : "<nil>");
  return common::Ok();
}

std::size_t Uploader::syncLicensePlates(const common::ContextPtr& ctx) {
  auto& log = logging::Log();
  auto listed = weighings_.ListPendingLicensePlateUpdates(static_cast<int>(kJobsPerRun + plateTried_.size()));
  if (!listed) {
    log.Warnf("camera license plate query failed: {}", listed.error().Text());
    runFailed_ = true;
    return 0;
  }
  const auto rows = inTryOrder(std::move(*listed), plateTried_);
  for (const auto& row : rows) {
    if (ctx->Done()) break;
    log.Infof("camera license plate upload started (id={}, ulid={}, uploadId={})", row.ID, row.ULID, row.UploadID);
    if (!sendLicensePlateWithRetry(ctx, row)) break;
  }
  return rows.size();
}

common::Status Uploader::sendLicensePlate(const common::ContextPtr& ctx, const WeighingsItem& job) {
  auto res = withToken(ctx, [&](const std::string& token) {
    return doLicensePlateUpdate(ctx, token, job.UploadID, job.LicensePlate);
  });
  if (!res) return Fail(res.error());
  if (res->status < 300) return common::Ok();
  return Fail(statusError("unexpected status", res->status, res->body));
}

// --- token ---

common::Result<std::string> Uploader::ensureToken(const common::ContextPtr& ctx) {
  {
    std::lock_guard lk(tokenMu_);
    if (!token_.empty()) return token_;
  }
  return login(ctx);
}

void Uploader::invalidateToken() {
  std::lock_guard lk(tokenMu_);
  token_.clear();
}

common::Result<std::string> Uploader::login(const common::ContextPtr& ctx) {
  auto req = coreRequest("POST", loginURL_);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = dumpJSON(json{{"username", opts_.username}, {"password", opts_.password}, {"remember", opts_.remember}});
  auto res = client_.Do(ctx, req);
  if (!res) return Fail(res.error());
  if (res->status >= 300) return Fail(statusError("auth login unexpected status", res->status, res->body));
  json j = json::parse(res->body, nullptr, false);
  if (j.is_discarded()) return Fail(Error::Wrap("auth login decode failed", Error("invalid JSON")));
  if (!j.is_object()) {
    return Fail(Error::Wrap("auth login decode failed", common::Errorf("JSON {} is not an object", j.type_name())));
  }
  std::string token = extractToken(j);
  // A token goes into a header: one with control characters is as good as none.
  if (token.empty() || hasControl(token)) return Fail("auth login response missing token");
  std::lock_guard lk(tokenMu_);
  token_ = token;
  return token;
}

// --- the image directory limit ---

void Uploader::cleanupStorage() { sweepStorage(true); }

void Uploader::sweepStorage(bool enforceLimit) {
  auto& log = logging::Log();
  if (opts_.storageDir.empty()) return;
  enforceLimit = enforceLimit && opts_.storageMaxMB >= 1;

  struct File {
    std::string path;
    std::string name;
    fs::file_time_type modTime;
    std::int64_t size;
  };
  std::vector<File> files;
  std::int64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(opts_.storageDir, ec);
  if (ec) {
    log.Warnf("camera cleanup failed: {}", Error(fmt::format("open {}: {}", opts_.storageDir, ec.message())).Text());
    return;
  }
  const auto staleBefore =
      fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(opts_.cameraTimeout);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // Only our own images count: never a database, a log or a link out of the directory.
    if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
    std::string name = it->path().filename().string();
    bool image = IsImageName(name);
    if (!image && !IsTempImageName(name)) continue;
    auto size = it->file_size(e2);
    if (e2) continue;
    auto mtime = it->last_write_time(e2);
    if (e2) continue;
    if (!image) {
      // Older than any capture may take: its writer is gone and will never rename it.
      if (mtime >= staleBefore) continue;
      bool removed = fs::remove(it->path(), e2);
      if (e2) {
        log.Warnf("camera cleanup failed to remove {}: {}", name, e2.message());
      } else if (removed) {
        log.Infof("camera cleanup removed unfinished image file {}", name);
      }
      continue;
    }
    files.push_back(File{it->path().string(), name, mtime, static_cast<std::int64_t>(size)});
    total += static_cast<std::int64_t>(size);
  }
  if (ec) {
    log.Warnf("camera cleanup failed: {}", ec.message());
    return;
  }
  if (!enforceLimit) return;
  const std::int64_t limit = opts_.storageMaxMB * 1048576;
  if (total <= limit) return;

  // Images of a camera phase still open are never deleted: the weighing has not even been
  // handed to the uploader. Images still waiting for their upload go last, and their loss
  // is reported once per run.
  std::map<std::string, std::string> pendingULID;
  std::vector<store::WeighingsItem> openPhases;
  if (auto st = weighings_.CreateIfNotExists(); !st) {
    log.Warnf("camera cleanup failed: {}", st.error().Text());
    return;
  } else if (auto pending = weighings_.ListPendingImageJobs(0); !pending) {
    log.Warnf("camera cleanup failed: {}", pending.error().Text());
    return;
  } else if (auto open = weighings_.ListOpenCameraPhases(); !open) {
    log.Warnf("camera cleanup failed: {}", open.error().Text());
    return;
  } else {
    for (const auto& job : *pending)
      for (const auto& f : job.ImageFiles) pendingULID[f] = job.ULID;
    openPhases = std::move(*open);
  }
  auto inOpenPhase = [&](const std::string& name) {
    return std::any_of(openPhases.begin(), openPhases.end(), [&](const store::WeighingsItem& row) {
      return std::find(row.ImageFiles.begin(), row.ImageFiles.end(), name) != row.ImageFiles.end() ||
             ImageNameBelongsTo(name, row.ServiceID, row.Datetime);
    });
  };
  std::stable_sort(files.begin(), files.end(), [&](const File& a, const File& b) {
    bool pa = pendingULID.count(a.name) > 0, pb = pendingULID.count(b.name) > 0;
    if (pa != pb) return !pa;
    return a.modTime < b.modTime;
  });
  std::size_t lostCount = 0;
  std::vector<std::string> lostULIDs;
  for (const auto& f : files) {
    if (total <= limit) break;
    if (inOpenPhase(f.name)) continue;
    std::error_code e;
    if (!fs::remove(f.path, e) || e) {
      log.Warnf("camera cleanup failed to remove {}: {}", f.name, e ? e.message() : "no such file or directory");
      continue;
    }
    total -= f.size;
    if (auto p = pendingULID.find(f.name); p != pendingULID.end()) {
      ++lostCount;
      if (std::find(lostULIDs.begin(), lostULIDs.end(), p->second) == lostULIDs.end()) lostULIDs.push_back(p->second);
    }
  }
  if (lostCount > 0) {
    constexpr std::size_t kNamed = 10;
    std::string named;
    for (std::size_t i = 0; i < lostULIDs.size() && i < kNamed; ++i) named += (i ? "," : "") + lostULIDs[i];
    if (lostULIDs.size() > kNamed) named += fmt::format(",... ({} more)", lostULIDs.size() - kNamed);
    log.Warnf("camera cleanup removed {} image(s) before upload to keep camera_storage_max_mb (ulid={})", lostCount,
              named);
  }
}

// --- start-up ---

void Start(const common::ContextPtr& ctx, const configs::GlobalConfig& cfg, Tuning tuning) {
  std::lock_guard lk(g_startMu);
  static bool started = false;
  if (started) return;
  started = true;
  auto& log = logging::Log();
  Options o;
  o.storageDir = cfg.StoragePath;
  o.storageMaxMB = cfg.CameraStorageMaxMB;
  o.interval = orDefault(cfg.CameraUploadIntervalSec, 30s);
  o.requestTimeout = orDefault(cfg.CameraUploadTimeoutSec, 10s);
  o.retryPause = tuning.retryPause;
  o.cameraTimeout = configs::CameraTimeoutsOf(cfg).request;
  bool enabled = true;
  if (cfg.CoreAPIURL.empty()) {
    log.Info("camera upload disabled (core_api_url not set)");
    enabled = false;
  } else if (cfg.CoreAPIUsername.empty() || cfg.CoreAPIPassword.empty()) {
    log.Warn("camera upload disabled (core_api_username/core_api_password not set)");
    enabled = false;
  }
  if (enabled) {
    o.coreAPIURL = cfg.CoreAPIURL;
    o.username = cfg.CoreAPIUsername;
    o.password = cfg.CoreAPIPassword;
    o.remember = cfg.CoreAPIRemember;
  } else if (o.storageDir.empty()) {
    return;  // no directory to keep clean either
  }
  // Lives for the process; kept reachable so that leak checks do not report it.
  defaultUploader = new Uploader(std::move(o));
  if (defaultUploader->UploadsEnabled()) MarkTriggerStarted(true);
  defaultUploader->Run(ctx);
}

}  // namespace upload
