/*
 * Reads and sets the zoom of cameras through their JSON optics API and remembers the last state
 * read from each. A call goes through opticsCall, which sets the deadline and leaves
 * authentication to doCameraJSONRequest; decodeOpticsResponse then checks the answer, whose error
 * member can make a call fail despite a good HTTP status. The cache and the table of camera locks
 * are process-wide maps keyed by cameraKey, each with its own mutex. StartOpticsPolling fills the
 * cache once, then a thread repeats the refresh. getOpticsState and setMagnification neither
 * update the cache nor take the camera's lock; that is up to their callers.
 */
#include "cameras/optics.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cameras/camera.h"
#include "cameras/digest.h"
#include "common/ascii.h"
#include "configs/global_config.h"
#include "logging/log.h"

namespace cameras {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Guards opticsCache only and is not held during network calls.
std::mutex cacheMu;
std::map<std::string, OpticsCacheEntry> opticsCache;

// Guards the table, not the cameras. Entries are not removed, so a camera key keeps the same mutex
// for the life of the process.
std::mutex locksMu;
std::map<std::string, std::shared_ptr<std::mutex>> cameraLocks;

// Guards the scope against early returns: the request context never outlives its call.
struct ContextGuard {
  // Must not be null, since the destructor uses it unchecked.
  common::ContextPtr ctx;
  ~ContextGuard() { ctx->Cancel(); }
};

// Member lookup as the camera API is read: exact name first, then without regard to case.
const json* member(const json& obj, std::string_view name) {
  // The returned pointer refers into obj and is valid only while obj lives unchanged. With both
  // "Data" and "data" present, a search for "data" takes the exact one; with only "DATA" it takes
  // that.
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (common::EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

// Gives texts such as "magnification is string, not a number".
common::Error typeError(std::string_view what, std::string_view want, const json& got) {
  return common::Errorf("decode optics response: {} is {}, not {}", what, got.type_name(), want);
}

struct OpticsEntry {
  std::string opticsId;
  double magnification = 0;
  bool zoomMoving = false;
};

struct AxisError {
  std::int64_t code = 0;
  std::string message;
};

struct OpticsResponse {
  std::vector<OpticsEntry> optics;
  // Set even for an empty error object, so "error":{} still counts as a failure, with code 0 and
  // no message.
  std::optional<AxisError> error;
};

// Absent or null members keep their zero value; a member of the wrong type fails.
common::Status readString(const json& obj, std::string_view name, std::string& out) {
  // For an absent or null member, out is left untouched and the caller's default survives.
  const json* v = member(obj, name);
  if (v == nullptr || v->is_null()) return common::Ok();
  if (!v->is_string()) return common::Fail(typeError(name, "a string", *v));
  out = v->get<std::string>();
  return common::Ok();
}

// Lenient about what is missing, strict about types: one member of the wrong type rejects the
// whole answer, so callers do not work with half-read values.
common::Result<OpticsResponse> decodeOpticsResponse(const std::string& body) {
  // The false turns exceptions off; broken or empty text yields a discarded value instead.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return common::Fail("decode optics response: invalid JSON");
  OpticsResponse out;
  // A bare null decodes to an empty response: getOpticsState then reports missing data, while
  // setMagnification takes it as success.
  if (doc.is_null()) return out;
  if (!doc.is_object()) return common::Fail(typeError("response", "an object", doc));
  // These two members are only checked for their type; their values are not used.
  std::string ignored;
  if (auto st = readString(doc, "apiVersion", ignored); !st) return common::Fail(st.error());
  if (auto st = readString(doc, "method", ignored); !st) return common::Fail(st.error());
  if (const json* data = member(doc, "data"); data != nullptr && !data->is_null()) {
    if (!data->is_object()) return common::Fail(typeError("data", "an object", *data));
    if (const json* list = member(*data, "optics"); list != nullptr && !list->is_null()) {
      if (!list->is_array()) return common::Fail(typeError("data.optics", "an array", *list));
      for (const auto& item : *list) {
        OpticsEntry e;
        // A null item still adds an entry with zero values, so [null, {...}] gives two entries and
        // the first one stays first.
        if (!item.is_null()) {
          if (!item.is_object()) return common::Fail(typeError("data.optics entry", "an object", item));
          if (auto st = readString(item, "opticsId", e.opticsId); !st) return common::Fail(st.error());
          if (const json* m = member(item, "magnification"); m != nullptr && !m->is_null()) {
            // Whole numbers pass as well: 2 is read as 2.0.
            if (!m->is_number()) return common::Fail(typeError("magnification", "a number", *m));
            e.magnification = m->get<double>();
          }
          if (const json* z = member(item, "zoomMoving"); z != nullptr && !z->is_null()) {
            if (!z->is_boolean()) return common::Fail(typeError("zoomMoving", "a boolean", *z));
            e.zoomMoving = z->get<bool>();
          }
        }
        out.optics.push_back(std::move(e));
      }
    }
  }
  if (const json* err = member(doc, "error"); err != nullptr && !err->is_null()) {
    if (!err->is_object()) return common::Fail(typeError("error", "an object", *err));
    AxisError ae;
    if (const json* c = member(*err, "code"); c != nullptr && !c->is_null()) {
      // Only JSON integers pass; 1000.0 is a floating-point value and is rejected.
      if (!c->is_number_integer()) return common::Fail(typeError("error.code", "an integer", *c));
      ae.code = c->get<std::int64_t>();
    }
    if (auto st = readString(*err, "message", ae.message); !st) return common::Fail(st.error());
    out.error = std::move(ae);
  }
  return out;
}

common::Error axisError(const AxisError& e) {
  // The code appears only in this log line; the returned error carries just the message.
  logging::Log().Warnf("camera optics error (code={}, message={})", e.code, e.message);
  return common::Errorf("axis error: {}", e.message);
}

// One optics POST with the request time-out; status 300 or more is an error here.
common::Result<std::string> opticsCall(const common::http::Client& client, const configs::CameraConfig& cam,
                                       const std::string& payload, const OpticsOptions& o) {
  auto endpoint = cameraOpticsURL(cam);
  if (!endpoint) return common::Fail(endpoint.error());
  // One deadline covers the whole call, with digest authentication both the challenge and the
  // repeated request. The guard cancels the context on each return path.
  ContextGuard g{opticsRequestContext(o)};
  auto ans = doCameraJSONRequest(g.ctx, client, cam, *endpoint, payload);
  if (!ans) return common::Fail(ans.error());
  if (ans->status >= 300) return common::Fail(common::Errorf("unexpected status {}", ans->status));
  return std::move(ans->body);
}


}  // namespace


// Not derived from the polling context: stopping OpticsPolling does not break off a running call,
// which ends by its own time-out.
common::ContextPtr opticsRequestContext(const OpticsOptions& o) {
  return common::Context::WithTimeout(common::Context::Background(), o.requestTimeout);
}

common::Result<CameraJSONAnswer> doCameraJSONRequest(const common::ContextPtr& ctx, const common::http::Client& client,
                                                     const configs::CameraConfig& cam, const std::string& endpoint,
                                                     const std::string& payload) {
  common::http::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.body = payload;
  req.headers.push_back({"Content-Type", "application/json"});
  req.maxBodyBytes = kAnswerMaxBytes;
  // Digest takes precedence when configured. Otherwise basic authentication is used only if user
  // name and password are both set; with one of them empty the request goes out without
  // credentials.
  if (cam.Auth.DigestAuth) {
    return doCameraJSONRequestWithDigest(ctx, client, req, cam.Auth.Username, cam.Auth.Password, payload);
  }
  if (!cam.Auth.Username.empty() && !cam.Auth.Password.empty()) {
    req.basicAuth = common::http::BasicAuth{cam.Auth.Username, cam.Auth.Password};
  }
  auto resp = client.Do(ctx, req);
  if (!resp) return common::Fail(resp.error());
  // A bad status is passed on with the body rather than turned into an error; opticsCall makes
  // that decision.
  if (resp->status >= 300) logging::Log().Warnf("camera optics http status {}", resp->status);
  return CameraJSONAnswer{std::move(resp->body), resp->status};
}

common::Result<CameraJSONAnswer> doCameraJSONRequestWithDigest(const common::ContextPtr& ctx,
                                                               const common::http::Client& client,
                                                               const common::http::Request& req,
                                                               const std::string& username,
                                                               const std::string& password,
                                                               const std::string& payload) {
  // The callback answers a challenge by sending the same method, URL and payload again, this time
  // with credentials and under the same context.
  auto resp = digestExchange(ctx, client, req, [&](const DigestChallenge& challenge) {
    return doDigestRequestWithBody(ctx, client, req.method, req.url, payload, username, password, challenge,
                                   req.maxBodyBytes);
  });
  if (!resp) return common::Fail(resp.error());
  if (resp->status >= 300) logging::Log().Warnf("camera optics http status {}", resp->status);
  return CameraJSONAnswer{std::move(resp->body), resp->status};
}

std::string encodeGetOpticsRequest() { return R"({"apiVersion":"1.2","method":"getOptics"})"; }

common::Result<std::string> encodeSetMagnificationRequest(const std::string& opticsId, double level) {
  // JSON has no form for NaN or infinity, and fmt would write them as bare words, giving an
  // invalid body.
  if (!std::isfinite(level)) return common::Fail(common::Errorf("encode optics request: unsupported value {}", level));
  // fmt's shortest round-trip form: 2 -> "2", 2.5 -> "2.5", as the camera expects a JSON number.
  std::string id = json(opticsId.empty() ? std::string("0") : opticsId).dump();
  // Doubled braces are fmt's escape for single ones. The id already has its quotes and escapes
  // from dump(): level 2.5 with an empty id gives "magnification":2.5,"opticsId":"0".
  return fmt::format(R"({{"apiVersion":"1.2","method":"setMagnification","params":{{"optics":[{{"magnification":{},"opticsId":{}}}]}}}})",
                     level, id);
}

common::Result<OpticsState> getOpticsState(const common::http::Client& client, const configs::CameraConfig& cam,
                                           const OpticsOptions& o) {
  auto body = opticsCall(client, cam, encodeGetOpticsRequest(), o);
  if (!body) return common::Fail(body.error());
  auto resp = decodeOpticsResponse(*body);
  if (!resp) return common::Fail(resp.error());
  // Checked before the empty list, so that the camera's own message is reported instead of "no
  // optics data returned".
  if (resp->error) return common::Fail(axisError(*resp->error));
  if (resp->optics.empty()) return common::Fail("no optics data returned");
  // Only the first optics entry is used; further ones are ignored.
  const auto& e = resp->optics.front();
  return OpticsState{e.opticsId, e.magnification, e.zoomMoving};
}

// Success means the camera accepted the request, not that the lens has arrived;
// waitForMagnificationSettled does the waiting.
common::Status setMagnification(const common::http::Client& client, const configs::CameraConfig& cam,
                                const std::string& opticsId, double level, const OpticsOptions& o) {
  auto payload = encodeSetMagnificationRequest(opticsId, level);
  if (!payload) return common::Fail(payload.error());
  auto body = opticsCall(client, cam, *payload, o);
  if (!body) return common::Fail(body.error());
  // Some firmware answers a set with an empty or non-JSON body: that is success.
  auto resp = decodeOpticsResponse(*body);
  if (resp && resp->error) return common::Fail(axisError(*resp->error));
  return common::Ok();
}

void waitForMagnificationSettled(const common::http::Client& client, const configs::CameraConfig& cam,
                                 const std::string& /*opticsId*/, const OpticsOptions& o) {
  auto start = std::chrono::steady_clock::now();
  // The number of polls bounds the wait. With settlePolls at 0 only the fixed wait at the end
  // remains.
  for (int i = 0; i < o.settlePolls; ++i) {
    std::this_thread::sleep_for(o.settlePollInterval);
    auto st = getOpticsState(client, cam, o);
    if (!st) {
      logging::Log().Warnf("camera optics poll failed: {}", st.error().Text());
      // A failed poll uses up one round, so an unreachable camera cannot prolong the loop without
      // end.
      continue;
    }
    // An early "not moving" is not enough. With settleMinimum at 2 s, polls every 500 ms and
    // instant answers, the reply at 0.5 s is ignored and the fourth poll is the first that can end
    // the wait.
    if (!st->ZoomMoving && std::chrono::steady_clock::now() - start >= o.settleMinimum) return;
  }
  // Reached when no poll confirmed a standstill. Sleeps for the rest of settleMinimumTotal: of 5 s
  // with 3.5 s gone, 1.5 s remain. The caller is not told which way the wait ended.
  auto left = o.settleMinimumTotal - (std::chrono::steady_clock::now() - start);
  if (left > 0s) std::this_thread::sleep_for(left);
}

void cacheOptics(const configs::CameraConfig& cam, const std::string& opticsId, double magnification) {
  std::lock_guard lk(cacheMu);
  opticsCache[cameraKey(cam)] = OpticsCacheEntry{opticsId, magnification, common::Now()};
}

// Hands out a copy, which stays usable after the lock is released. The flag tells a missing entry
// from one whose values are zero.
std::pair<OpticsCacheEntry, bool> getCachedOptics(const configs::CameraConfig& cam) {
  std::lock_guard lk(cacheMu);
  auto it = opticsCache.find(cameraKey(cam));
  if (it == opticsCache.end()) return {OpticsCacheEntry{}, false};
  return {it->second, true};
}

std::shared_ptr<std::mutex> cameraLock(const configs::CameraConfig& cam) {
  std::lock_guard lk(locksMu);
  // operator[] inserts a null pointer for a new key, filled just below. The reference is used only
  // under locksMu; the caller gets the camera's mutex unlocked and locks it itself.
  auto& slot = cameraLocks[cameraKey(cam)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::mutex& opticsPollingMu() {
  static std::mutex mu;
  return mu;
}

void refreshOpticsCache(const OpticsOptions& o) {
  // Held for the whole refresh, network calls included, so another holder may wait for as long as
  // the cameras take one after another.
  std::lock_guard lk(opticsPollingMu());
  auto& log = logging::Log();
  log.Info("camera optics cache refresh started");
  auto cams = listConfiguredCameras();
  if (cams.empty()) {
    log.Info("camera optics cache refresh skipped (no cameras)");
    return;
  }
  common::http::ClientOptions co;
  co.timeout = o.refreshTimeout;
  co.tls.insecureSkipVerify = o.tlsInsecure;
  common::http::Client client(co);
  for (const auto& cam : cams) {
    auto st = getOpticsState(client, cam, o);
    if (!st) {
      log.Warnf("camera optics cache refresh failed (position={}, slot={}): {}", cam.Position, cam.Slot,
                st.error().Text());
      // The previous cache entry of this camera stays, with its old time, and the remaining
      // cameras are still read.
      continue;
    }
    cacheOptics(cam, st->OpticsID, st->Magnification);
    log.Infof("camera optics cache updated (position={}, slot={}, magnification={:.4f})", cam.Position, cam.Slot,
              st->Magnification);
  }
  log.Info("camera optics cache refresh completed");
}

OpticsPolling::OpticsPolling(common::ContextPtr ctx, const OpticsOptions& o) : ctx_(common::Context::WithCancel(ctx)) {
  // Copies the context and the options instead of capturing this, so the thread does not touch the
  // object's members.
  thread_ = std::thread([c = ctx_, o] {
    // One refresh after another: the next period starts when a refresh has ended.
    logging::RunTask("camera optics refresh", [&] {
      while (c->WaitFor(o.refreshPeriod)) refreshOpticsCache(o);
    });
  });
}

OpticsPolling::~OpticsPolling() {
  // Must come before Wait, or the join would last until the parent context ends. A refresh in
  // progress is completed first, as it does not look at this context.
  ctx_->Cancel();
  Wait();
}

void OpticsPolling::Wait() {
  // The check makes a second call harmless, such as the destructor's after an explicit Wait.
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<OpticsPolling> StartOpticsPolling(const common::ContextPtr& ctx, const OpticsOptions& o) {
  // The first refresh runs in the caller's thread, so the cache has been tried for each camera on
  // return, at the price of waiting for slow ones. The thread's own first refresh follows one
  // refreshPeriod later.
  refreshOpticsCache(o);
  return std::make_unique<OpticsPolling>(ctx, o);
}

}  // namespace cameras
