/*
 * Runs an HTTP server on its own thread and plays three endpoints: a login that issues tokens, a
 * multipart upload and a plate update. A handler first counts the arrival, then gives way to a
 * scripted answer; upload and plate also check the bearer token before the normal work. A handler
 * that answers ends in record, which logs the request and wakes the waiters. The recorded state
 * sits in CoreSim under mu_, apart from the server object under srvMu_, so it outlives a restart.
 * Where both locks are needed, srvMu_ is taken first.
 */
#include "core_sim.h"

#include <httplib.h>

#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace coresim {

namespace fs = std::filesystem;
using json = nlohmann::json;

const char* ServiceName(Service s) {
  switch (s) {
    case Service::Login: return "login";
    case Service::Upload: return "upload";
    case Service::Plate: return "plate";
  }
  return "?";
}

namespace {

// A received file name reduced to a safe base name: it must never leave the store directory.
std::string safeName(const std::string& name) {
  // Directories are dropped first: "a/b c.jpg" gives "b c.jpg" here and "b_c.jpg" after the loop.
  std::string base = fs::path(name).filename().string();
  std::string out;
  for (char c : base) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    // Works byte by byte, so a two-byte UTF-8 letter becomes two underscores.
    out += ok ? c : '_';
  }
  // Dots pass the filter above, so "." and ".." must be caught here. A name that ends in a slash
  // has an empty base and becomes "file" too.
  if (out.empty() || out == "." || out == "..") out = "file";
  return out.substr(0, 200);
}

}  // namespace

CoreSim::CoreSim(Options opts) : opts_(std::move(opts)) {
  // serve() expects srvMu_ to be held, here as in Listen.
  std::lock_guard lk(srvMu_);
  srv_ = makeServer();
  // port_ keeps the number really bound, which URL() reports and Listen() binds again after a
  // Refuse.
  if (opts_.port == 0) {
    port_ = srv_->bind_to_any_port(opts_.host);
  } else {
    port_ = srv_->bind_to_port(opts_.host, opts_.port) ? opts_.port : -1;
  }
  // Must come before serve(): the destructor does not run for a constructor that throws, and a
  // started thread would be left unjoined.
  if (port_ <= 0) throw std::runtime_error(fmt::format("core-sim: cannot listen on {}:{}", opts_.host, opts_.port));
  serve();
}

// Builds an unbound server with its routes. The handlers keep their state in this object and not
// in the server, so a server made later by Listen still knows the earlier tokens and upload ids.
std::unique_ptr<httplib::Server> CoreSim::makeServer() {
  auto srv = std::make_unique<httplib::Server>();
  srv->set_payload_max_length(opts_.maxUploadBytes);
  if (opts_.readBytesPerSecond > 0) {
    // Accepted connections take the listener's buffer: a few kB, so the window closes as on
    // a slow line instead of the kernel taking megabytes at once.
    srv->set_socket_options([](int fd) {
      // A callback of our own replaces the library's default one, so the defaults are applied by
      // hand first.
      httplib::default_socket_options(fd);
      int small = 8 * 1024;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    });
  }
  // The server takes ownership of the pool. A delayed or paced request holds its worker the whole
  // time, so eight such connections use up the pool.
  srv->new_task_queue = [] { return new httplib::ThreadPool(8); };
  // An idle kept-alive connection holds a stop (Refuse) until it times out.
  srv->set_keep_alive_timeout(1);

  srv->Post("/api/v2/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
    arrive(Service::Login);
    LoggedRequest r{Service::Login, req.method, req.path, req.target, req.get_header_value("Authorization"),
                    req.get_header_value("Content-Type"), req.body, 0, {}};
    if (answeredByScript(Service::Login, r, res)) return;
    json in = json::parse(req.body, nullptr, false);
    // The is_object test must precede value(), which throws on other types. A missing field yields
    // null, which equals no string and so ends in the 401.
    if (in.is_discarded() || !in.is_object() || in.value("username", json()) != opts_.username ||
        in.value("password", json()) != opts_.password) {
      res.status = 401;
      res.set_content(R"({"message":"invalid credentials"})", "application/json");
      r.status = 401;
      record(std::move(r), "rejected");
      return;
    }
    std::string token;
    {
      // Number and list change under one lock, so tokens_ stays in the order of issue, which
      // expiredUpTo_ relies on.
      std::lock_guard lk(mu_);
      token = fmt::format("tok-{}", nextToken_++);
      tokens_.push_back(token);
    }
    res.set_content(loginBody(token), "application/json");
    r.status = 200;
    record(std::move(r), "token=" + token);
  });

  // The ContentReader form runs the handler before the body is read, so arrive() can report an
  // upload in flight and pace() can slow it.
  srv->Post("/api/v2/scales/camera/upload", [this](const httplib::Request& req, httplib::Response& res,
                                                    const httplib::ContentReader& reader) {
    arrive(Service::Upload);
    LoggedRequest r{Service::Upload, req.method, req.path, req.target, req.get_header_value("Authorization"),
                    req.get_header_value("Content-Type"), "", 0, {}};
    std::vector<Part> parts;
    // contents[i] holds the bytes of parts[i]. The header callback grows both together, before any
    // data callback appends to the last one.
    std::vector<std::string> contents;
    // A slow line: after n bytes, at least n / rate seconds have passed.
    const auto readStart = std::chrono::steady_clock::now();
    std::size_t readBytes = 0;
    // At 1000 bytes per second, 500 bytes are due 500 ms after the start; if 200 ms have passed,
    // it sleeps 300 ms. It returns false when the simulator stops, which ends the read.
    auto pace = [&](std::size_t n) {
      readBytes += n;
      if (opts_.readBytesPerSecond == 0) return true;
      // In 64 bits: a 32-bit size_t wraps past 4 kB times a million.
      auto due = readStart + std::chrono::microseconds(std::uint64_t{readBytes} * 1000000 / opts_.readBytesPerSecond);
      auto now = std::chrono::steady_clock::now();
      return due <= now || sleepFor(std::chrono::ceil<std::chrono::milliseconds>(due - now));
    };
    bool whole = false;
    if (req.is_multipart_form_data()) {
      whole = reader(
          [&](const httplib::MultipartFormData& h) {
            parts.push_back(Part{h.name, h.filename, h.content_type, "", 0, ""});
            contents.emplace_back();
            return true;
          },
          [&](const char* data, size_t n) {
            contents.back().append(data, n);
            return pace(n);
          });
    } else {
      whole = reader([&](const char*, size_t n) { return pace(n); });
    }
    if (!whole) {
      // Cut off (a reset, a kill, a stop): nothing was uploaded.
      std::lock_guard lk(mu_);
      ++cutUploads_;
      return;
    }
    // Asked only once the body is whole, so a cut upload does not use up a scripted answer.
    if (answeredByScript(Service::Upload, r, res)) return;
    if (refusedUnauthorized(r, res)) return;
    UploadRecord up;
    // A part counts as a file when it has a file name. If several text parts are named ulid, the
    // last one counts.
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].filename.empty()) {
        parts[i].value = contents[i];
        if (parts[i].name == "ulid") up.ulid = contents[i];
      } else {
        parts[i].size = contents[i].size();
      }
    }
    if (up.ulid.empty()) {
      res.status = 422;
      res.set_content(R"({"message":"ulid is required"})", "application/json");
      r.status = 422;
      record(std::move(r), "no ulid");
      return;
    }
    std::chrono::milliseconds ulidDelay{0};
    {
      // The delay is copied out because sleepFor locks mu_ itself and would deadlock under this
      // lock.
      std::lock_guard lk(mu_);
      if (auto d = ulidDelays_.find(up.ulid); d != ulidDelays_.end()) ulidDelay = d->second;
    }
    if (ulidDelay.count() > 0 && !sleepFor(ulidDelay)) return;
    {
      // Lookup and insert share one lock, so two simultaneous uploads of one ulid get the same id.
      // The first may get up-1; the repeat gets up-1 again, marked duplicate, and nextUpload_
      // stays put.
      std::lock_guard lk(mu_);
      auto it = byULID_.find(up.ulid);
      up.duplicate = it != byULID_.end();
      up.uploadId = up.duplicate ? it->second : fmt::format("up-{}", nextUpload_++);
      byULID_[up.ulid] = up.uploadId;
    }
    if (!opts_.storeDir.empty()) {
      // A duplicate has the first upload's id, so its files go to the same directory and replace
      // those of the same name.
      fs::path dir = fs::path(opts_.storeDir) / up.uploadId;
      std::error_code ec;
      fs::create_directories(dir, ec);
      for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].filename.empty()) continue;
        fs::path p = dir / safeName(parts[i].filename);
        // The temporary stream closes at the end of the statement, before the answer goes out.
        std::ofstream(p, std::ios::binary).write(contents[i].data(), static_cast<std::streamsize>(contents[i].size()));
        parts[i].storedPath = p.string();
      }
    }
    up.parts = parts;
    json out = {{"status", up.duplicate ? "duplicate" : "stored"}, {"uploadId", up.uploadId}, {"ulid", up.ulid},
                {"duplicate", up.duplicate}};
    res.set_content(out.dump(), "application/json");
    r.status = 200;
    size_t images = 0;
    for (const auto& p : up.parts) images += p.filename.empty() ? 0 : 1;
    // Built before up is moved into uploads_ below.
    std::string detail = fmt::format("ulid={} uploadId={} images={} duplicate={} bytes={}", up.ulid, up.uploadId,
                                     images, up.duplicate, req.get_header_value("Content-Length"));
    {
      // Stored before record() logs the request, so a test that sees the request counted also
      // finds its upload.
      std::lock_guard lk(mu_);
      uploads_.push_back(std::move(up));
    }
    record(std::move(r), detail);
  });

  srv->Put(R"(/api/v2/scales/camera/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    arrive(Service::Plate);
    LoggedRequest r{Service::Plate, req.method, req.path, req.target, req.get_header_value("Authorization"),
                    req.get_header_value("Content-Type"), req.body, 0, {}};
    if (answeredByScript(Service::Plate, r, res)) return;
    if (refusedUnauthorized(r, res)) return;
    std::string id = req.matches[1];
    json in = json::parse(req.body, nullptr, false);
    bool known;
    {
      std::lock_guard lk(mu_);
      // An id gets into plates_ only after passing this check, so a hit there is enough. byULID_
      // is keyed by ulid, so its ids have to be scanned.
      known = plates_.count(id) > 0;
      for (const auto& [u, up] : byULID_) known = known || up == id;
    }
    if (!known || in.is_discarded() || !in.is_object() || !in.contains("licensePlate") ||
        !in["licensePlate"].is_string()) {
      // An unknown id gives 404 even if the body is bad as well; 422 means that the id was fine.
      res.status = known ? 422 : 404;
      r.status = res.status;
      record(std::move(r), "uploadId=" + id + " refused");
      return;
    }
    std::string plate = in["licensePlate"].get<std::string>();
    {
      std::lock_guard lk(mu_);
      plates_[id] = plate;
    }
    res.set_content(R"({"status":"updated"})", "application/json");
    r.status = 200;
    record(std::move(r), "uploadId=" + id + " licensePlate=" + plate);
  });

  return srv;
}

void CoreSim::serve() {
  // Reset before the thread starts: after a Refuse it is still true from the previous run and
  // would end the wait below too early.
  listenDone_ = false;
  // The raw pointer stays valid because shutdown() joins this thread before it destroys the
  // server.
  thread_ = std::thread([this, srv = srv_.get()] {
    srv->listen_after_bind();
    listenDone_ = true;
  });
  // A stop() before the listen loop runs would be lost and the join would hang.
  while (!srv_->is_running() && !listenDone_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: stop() makes the listen call return, the join waits for that, and only then
// may the server go. A second call finds neither server nor thread and does nothing.
void CoreSim::shutdown() {
  if (srv_) srv_->stop();
  if (thread_.joinable()) thread_.join();
  srv_.reset();
}

CoreSim::~CoreSim() { Stop(); }

void CoreSim::Stop() {
  {
    std::lock_guard lk(mu_);
    // Set and signalled before shutdown(), so that handlers asleep in sleepFor return at once and
    // the join need not wait out their delays. It is never cleared, so Listen fails from then on.
    stopping_ = true;
  }
  cv_.notify_all();
  std::lock_guard lk(srvMu_);
  shutdown();
}

// Leaves stopping_ alone, so delays in progress run to their end first. Do not call it from a
// request's thread, such as an OnArrive hook: the join would wait for its own caller.
void CoreSim::Refuse() {
  std::lock_guard lk(srvMu_);
  shutdown();
}

bool CoreSim::Listen() {
  std::lock_guard lk(srvMu_);
  if (srv_) return true;
  {
    std::lock_guard g(mu_);
    if (stopping_) return false;
  }
  // Bound as a local first: if the port is taken, srv_ stays empty and a later Listen can try
  // again.
  auto srv = makeServer();
  if (!srv->bind_to_port(opts_.host, port_)) return false;
  srv_ = std::move(srv);
  serve();
  return true;
}

bool CoreSim::Listening() const {
  std::lock_guard lk(srvMu_);
  return srv_ != nullptr;
}

void CoreSim::DelayULID(const std::string& ulid, std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  ulidDelays_[ulid] = delay;
}

std::size_t CoreSim::CutUploads() const {
  std::lock_guard lk(mu_);
  return cutUploads_;
}

std::string CoreSim::URL() const { return fmt::format("http://{}:{}", opts_.host, port_); }

bool CoreSim::answeredByScript(Service svc, LoggedRequest& r, httplib::Response& res) {
  Scripted s;
  // The script is copied out, so the delay passes without the lock. A delay-only script has used
  // up its turn by now as well.
  if (!takeScript(svc, &s)) return false;
  if (!sleepFor(s.delay)) return true;  // stopping: no answer at all
  if (s.delayOnly) return false;
  res.status = s.status;
  res.set_content(s.body, s.contentType.c_str());
  r.status = s.status;
  // r is moved away here, so a handler must not use it after a true return.
  record(std::move(r), "scripted");
  return true;
}

bool CoreSim::refusedUnauthorized(LoggedRequest& r, httplib::Response& res) {
  if (authorized(r.authorization)) return false;
  res.status = 401;
  res.set_content(R"({"message":"unauthorized"})", "application/json");
  r.status = 401;
  record(std::move(r), "unauthorized");
  return true;
}

void CoreSim::Script(Service s, Scripted answer, int times) {
  std::lock_guard lk(mu_);
  // Scripts of a service play in the order added. One with a negative count stays at the front and
  // hides those behind it until ClearScripts.
  scripts_[s].emplace_back(std::move(answer), times);
}

void CoreSim::ClearScripts() {
  std::lock_guard lk(mu_);
  scripts_.clear();
}

void CoreSim::ExpireTokens() {
  std::lock_guard lk(mu_);
  // Moves a mark instead of erasing: with three tokens issued it becomes 3, and authorized() looks
  // only from the fourth on.
  expiredUpTo_ = tokens_.size();
}

void CoreSim::arrive(Service s) {
  std::function<void(Service)> hook;
  {
    std::lock_guard lk(mu_);
    ++arrived_[s];
    // Copied and called outside the lock, so the hook may itself use methods that take mu_, such
    // as Script or Arrived.
    hook = onArrive_;
  }
  cv_.notify_all();
  if (hook) hook(s);
}

void CoreSim::OnArrive(std::function<void(Service)> hook) {
  std::lock_guard lk(mu_);
  onArrive_ = std::move(hook);
}

std::size_t CoreSim::Arrived(Service s) const {
  std::lock_guard lk(mu_);
  auto it = arrived_.find(s);
  return it == arrived_.end() ? 0 : it->second;
}

bool CoreSim::takeScript(Service s, Scripted* out) {
  std::lock_guard lk(mu_);
  auto& q = scripts_[s];
  if (q.empty()) return false;
  *out = q.front().first;
  // A count of 2 drops to 1 and stays, then to 0 and leaves the queue; -1 is never touched.
  if (q.front().second > 0 && --q.front().second == 0) q.pop_front();
  return true;
}

// false when the simulator stops first.
bool CoreSim::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // The predicate is checked again on each wake-up, so the notifications of arrive() and record()
  // do not shorten the delay.
  return !cv_.wait_for(lk, d, [this] { return stopping_; });
}

bool CoreSim::authorized(const std::string& header) const {
  const std::string prefix = "Bearer ";
  if (header.rfind(prefix, 0) != 0) return false;
  std::string token = header.substr(prefix.size());
  std::lock_guard lk(mu_);
  for (size_t i = expiredUpTo_; i < tokens_.size(); ++i)
    if (tokens_[i] == token) return true;
  return false;
}

std::string CoreSim::loginBody(const std::string& token) const {
  const std::string& shape = opts_.tokenShape;
  json out = json::object();
  if (shape == "empty+data") {
    out["token"] = "";
    out["data"] = {{"accessToken", token}};
  } else if (shape.rfind("data.", 0) == 0) {
    // "data.access_token" loses its first five characters and gives
    // {"data":{"access_token":"tok-1"}}.
    out["data"] = {{shape.substr(5), token}};
  } else {
    out[shape.empty() ? "token" : shape] = token;
  }
  out["expiresIn"] = 3600;
  return out.dump();
}

// Runs before the handler returns, so a waiter can see the request logged before the client has
// its answer.
void CoreSim::record(LoggedRequest r, const std::string& detail) {
  r.at = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(mu_);
    requests_.push_back(r);
  }
  cv_.notify_all();
  // Called outside the lock on the request's thread, so calls for different requests can overlap.
  if (opts_.onRequest) opts_.onRequest(r, detail);
}

std::vector<LoggedRequest> CoreSim::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<UploadRecord> CoreSim::Uploads() const {
  std::lock_guard lk(mu_);
  return uploads_;
}

std::map<std::string, std::string> CoreSim::Plates() const {
  std::lock_guard lk(mu_);
  return plates_;
}

std::size_t CoreSim::Count(Service s) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += r.service == s ? 1 : 0;
  return n;
}

bool CoreSim::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  // pred runs without mu_ because it usually calls Count or Uploads, which lock it. A notification
  // that falls between the check and the wait costs at most the 20 ms below. With a zero time-out
  // pred is still checked once.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace coresim
