#include "logging/error_report.h"

#include <random>

#include <nlohmann/json.hpp>

#include "common/flags.h"
#include "common/http_client.h"
#include "common/time_text.h"

namespace logging {

namespace {

common::Error dsnError(const std::string& why) { return common::Error("invalid error-reporting DSN: " + why); }

std::string eventId() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lk(mu);
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

std::string_view eventLevel(Level l) {
  switch (l) {
    case Level::Panic:
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    default: return "debug";
  }
}

std::mutex processMu;
std::shared_ptr<ErrorReporter> processReporter;

}  // namespace

std::string DSN::StoreURL() const { return fmt::format("{}://{}{}/api/{}/store/", scheme, host, path, projectId); }

common::Result<DSN> ParseDSN(const std::string& text) {
  DSN d;
  auto sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return common::Fail(dsnError("missing scheme"));
  d.scheme = text.substr(0, sep);
  if (d.scheme != "http" && d.scheme != "https") return common::Fail(dsnError("scheme must be http or https"));
  std::string rest = text.substr(sep + 3);
  auto at = rest.find('@');
  if (at == std::string::npos) return common::Fail(dsnError("missing public key"));
  std::string user = rest.substr(0, at);
  rest = rest.substr(at + 1);
  auto colon = user.find(':');
  d.publicKey = user.substr(0, colon);
  if (colon != std::string::npos) d.secretKey = user.substr(colon + 1);
  if (d.publicKey.empty()) return common::Fail(dsnError("missing public key"));
  if (auto q = rest.find_first_of("?#"); q != std::string::npos) rest = rest.substr(0, q);
  auto slash = rest.find('/');
  d.host = rest.substr(0, slash);
  if (d.host.empty()) return common::Fail(dsnError("missing host"));
  if (auto pc = d.host.rfind(':'); pc != std::string::npos && d.host.find(']', pc) == std::string::npos) {
    auto port = common::ParseInt(d.host.substr(pc + 1));
    if (!port || *port < 1 || *port > 65535) return common::Fail(dsnError("invalid port"));
  }
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto last = path.rfind('/');
  if (last == std::string::npos || last + 1 >= path.size()) return common::Fail(dsnError("missing project id"));
  d.projectId = path.substr(last + 1);
  d.path = path.substr(0, last);
  for (char c : d.projectId) {
    if (c < '0' || c > '9') return common::Fail(dsnError("project id must be a number"));
  }
  return d;
}

common::Result<std::shared_ptr<ErrorReporter>> ErrorReporter::Create(ReporterOptions opts) {
  auto dsn = ParseDSN(opts.dsn);
  if (!dsn) return common::Fail(dsn.error());
  if (opts.queueSize == 0) return common::Fail(common::Error("error-reporting queue size must be at least 1"));
  return std::shared_ptr<ErrorReporter>(new ErrorReporter(std::move(opts), std::move(*dsn)));
}

ErrorReporter::ErrorReporter(ReporterOptions opts, DSN dsn)
    : opts_(std::move(opts)), dsn_(std::move(dsn)), stop_(common::Context::WithCancel(common::Context::Background())) {
  storeURL_ = dsn_.StoreURL();
  worker_ = std::thread([this] { RunTask("error reporting", [this] { run(); }); });
}

ErrorReporter::~ErrorReporter() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  stop_->Cancel();
  worker_.join();
}

std::string ErrorReporter::eventJSON(std::string_view level, const std::string& message, const Fields& extra,
                                     const common::Error* err, common::SysTime t) const {
  nlohmann::ordered_json ev;
  ev["event_id"] = eventId();
  ev["timestamp"] = common::FormatRFC3339Nano(t);
  ev["level"] = level;
  ev["platform"] = "native";
  ev["logger"] = opts_.serverName;
  ev["server_name"] = opts_.serverName;
  ev["release"] = opts_.release;
  ev["environment"] = opts_.environment;
  ev["message"] = {{"formatted", message}};
  ev["tags"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : opts_.tags) ev["tags"][k] = v;
  ev["extra"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : extra) ev["extra"][k] = v;
  if (err) {
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    // Outermost first in the chain; the store format lists the innermost cause first.
    std::vector<const common::Error*> chain;
    for (const common::Error* e = err; e; e = e->Cause()) chain.push_back(e);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      values.push_back({{"type", "error"}, {"value", (*it)->Text()}});
    }
    ev["exception"] = {{"values", values}};
  }
  // Field values come from anywhere; never let a stray byte fail the whole event.
  return ev.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool ErrorReporter::enqueue(std::string body) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    if (queue_.size() >= opts_.queueSize) {
      ++stats_.dropped;
      return false;
    }
    queue_.push_back(std::move(body));
    ++stats_.queued;
  }
  cv_.notify_all();
  return true;
}

bool ErrorReporter::CaptureRecord(const Record& r) {
  return enqueue(eventJSON(eventLevel(r.level), r.message, r.fields, nullptr, r.time));
}

bool ErrorReporter::CaptureError(const common::Error& err) {
  return enqueue(eventJSON("error", err.Text(), {}, &err, common::Now()));
}

bool ErrorReporter::Flush(std::chrono::milliseconds max) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, max, [&] { return stopping_ || (queue_.empty() && !inFlight_); });
}

ReporterStats ErrorReporter::Stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

void ErrorReporter::run() {
  common::http::ClientOptions copts;
  copts.timeout = opts_.sendTimeout;
  copts.connectTimeout = opts_.sendTimeout;
  copts.followRedirects = false;
  common::http::Client client(copts);
  std::string auth = fmt::format("Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}", opts_.serverName,
                                 opts_.release, dsn_.publicKey);
  if (!dsn_.secretKey.empty()) auth += ", sentry_secret=" + dsn_.secretKey;

  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    inFlight_ = true;
    lk.unlock();

    common::http::Request req;
    req.method = "POST";
    req.url = storeURL_;
    req.body = std::move(body);
    req.headers = {{"Content-Type", "application/json"}, {"X-Sentry-Auth", auth}};
    auto resp = client.Do(stop_, req);
    // Not delivered means dropped: reporting must never hold up or flood the gateway.
    bool ok = resp && resp->Success();

    lk.lock();
    inFlight_ = false;
    if (ok) {
      ++stats_.sent;
    } else {
      ++stats_.failed;
    }
    cv_.notify_all();
  }
}

void SetProcessReporter(std::shared_ptr<ErrorReporter> r) {
  std::lock_guard lk(processMu);
  processReporter = std::move(r);
}

std::shared_ptr<ErrorReporter> ProcessReporter() {
  std::lock_guard lk(processMu);
  return processReporter;
}

void ReportError(const common::Error& err) {
  if (auto r = ProcessReporter()) r->CaptureError(err);
}

}  // namespace logging
