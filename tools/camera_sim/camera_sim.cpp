/*
 * Simulates a network camera over HTTP: it serves a snapshot, an XML list of plate readings and a
 * JSON optics call. A request passes the authentication check first, then its route handler, then
 * a step that records it in log_, and last the logger, which calls the OnRequest callback. Server
 * threads and callers share the log, nonces, zoom state and changeable options under mu_, while
 * cv_ wakes WaitFor and delayed snapshots. Start must come before BaseURL gives a usable port, and
 * Stop, also run by the destructor, ends delays and joins the server thread.
 */
#include "camera_sim.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <map>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/ascii.h"

namespace camsim {

namespace {

// EVP_Digest sets n to the digest length, 16 for MD5, so the result is 32 lower-case hex digits.
// The buffer b holds two digits and the terminating zero.
std::string md5hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    out += b;
  }
  return out;
}

// Two digits come out per random byte, so challenge() gets a 32-character nonce from 16 bytes.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  std::string out;
  char b[3];
  for (unsigned char c : raw) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

std::string base64(const std::string& s) {
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte; its return value leaves
  // that zero out and resize drops it. Three input bytes give a buffer of 5 and a result of 4.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// name=value pairs of a Digest Authorization header; quoted values may hold commas.
std::map<std::string, std::string> digestParams(const std::string& header) {
  std::map<std::string, std::string> out;
  // Skips "Digest " (7 characters). The caller must have checked that prefix, since substr throws
  // on a header shorter than this.
  std::string rest = header.substr(7);
  std::vector<std::string> parts;
  std::string cur;
  bool q = false;
  for (char c : rest) {
    // The quotes stay in cur and are removed below, after trimming; here they only decide whether
    // a comma separates two pairs.
    if (c == '"') q = !q;
    if (c == ',' && !q) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // No comma follows the last pair, so it is still in cur.
  parts.push_back(cur);
  for (auto& p : parts) {
    // Only the first '=' splits, so uri="/a?x=1" gives the name uri and the value /a?x=1. A part
    // without '=' is dropped, and a repeated name keeps its last value.
    auto eq = p.find('=');
    if (eq == std::string::npos) continue;
    std::string v(common::TrimSpace(p.substr(eq + 1)));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    out[std::string(common::TrimSpace(p.substr(0, eq)))] = v;
  }
  return out;
}

// Quotes are left as they are because eventsXML puts the results between tags, not into
// attributes.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr const char* kQop = "auth";
constexpr const char* kAlgorithm = "MD5";

// The casts matter: tolower is undefined for negative values, which a plain char above 0x7F may
// have.
bool equalFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// nc: eight hexadecimal digits.
bool isNonceCount(const std::string& nc) {
  // "00000001" passes; "1" fails on its length.
  return nc.size() == 8 && nc.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// A request is read, routed and answered on one server thread.
thread_local Clock::time_point arrivedAt;
// Filled by the post-routing handler and read by the logger, so the callback gets this request's
// record without searching log_, where other threads may have appended since.
thread_local RequestRecord answering;  // of the request this thread answers

}  // namespace

const std::string& TestJPEG() {
  // Baseline, one 8x8 grey block: every coefficient 0, so one-symbol Huffman tables suffice.
  static const std::string jpeg = [] {
    std::string j = "\xFF\xD8";
    // The lengths are given explicitly because these literals contain zero bytes, at which a plain
    // C string would end.
    j += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');
    j += std::string("\xFF\xC0\x00\x0B\x08\x00\x08\x00\x08\x01\x01\x11\x00", 13);
    std::string table = std::string("\x01", 1) + std::string(15, '\0') + std::string(1, '\0');
    j += std::string("\xFF\xC4\x00\x14\x00", 5) + table;
    j += std::string("\xFF\xC4\x00\x14\x10", 5) + table;
    j += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
    j += "\x3F";
    j += "\xFF\xD9";
    return j;
  }();
  return jpeg;
}

CameraSim::CameraSim(Options opts) : opts_(std::move(opts)) {
  // The snapshot handler relies on this and sends opts_.jpeg without testing for an empty one.
  if (opts_.jpeg.empty()) opts_.jpeg = TestJPEG();
}

// The server thread uses this object and must be joined before the members go; destroying a
// joinable std::thread would end the program.
CameraSim::~CameraSim() { Stop(); }

std::string CameraSim::BaseURL() const { return "http://" + opts_.host + ":" + std::to_string(port_); }

// Makes a fresh nonce for each challenge and remembers it, so that authorized() can tell its own
// nonces from foreign ones. With stale set, a client may retry with the new nonce without asking
// for the password again.
std::string CameraSim::challenge(bool stale) {
  std::string nonce = randomHex(16);
  {
    std::lock_guard lk(mu_);
    nonces_.insert(nonce);
  }
  std::string c = "Digest realm=\"" + opts_.realm + "\", nonce=\"" + nonce + "\", qop=\"" + kQop +
                  "\", algorithm=" + kAlgorithm + ", opaque=\"" + md5hex(opts_.realm) + "\"";
  if (stale) c += ", stale=true";
  return c;
}

// Checked as a camera does: every value against the challenge it issued and the request
// actually received, never against what the client claims.
bool CameraSim::authorized(const std::string& method, const std::string& target, const std::string& header,
                           bool* stale) {
  *stale = false;
  if (opts_.auth == Auth::None) return true;
  if (opts_.auth == Auth::Basic) {
    // The whole header is compared: user "a" with password "b" must send exactly "Basic YTpi".
    return header == "Basic " + base64(opts_.username + ":" + opts_.password);
  }
  if (header.rfind("Digest ", 0) != 0) return false;
  auto p = digestParams(header);
  // This server library hands header values over percent-decoded: the uri is compared
  // decoded, the hash taken over the raw target.
  const std::string uri = httplib::detail::decode_url(target, false);
  // operator[] inserts an empty string for a missing name, so absent fields simply fail the
  // comparisons below. The reference stays valid because inserting into a std::map moves no
  // elements.
  const std::string& nonce = p["nonce"];
  // algorithm may be left out, and "md5" is as good as "MD5". count() has to come first, as
  // operator[] would create the entry.
  if (p["username"] != opts_.username || p["realm"] != opts_.realm || p["uri"] != uri ||
      p["opaque"] != md5hex(opts_.realm) || p["qop"] != kQop || !isNonceCount(p["nc"]) || p["cnonce"].empty() ||
      (p.count("algorithm") && !equalFold(p["algorithm"], kAlgorithm))) {
    return false;
  }
  std::string ha1 = md5hex(opts_.username + ":" + opts_.realm + ":" + opts_.password);
  std::string ha2 = md5hex(method + ":" + target);
  if (p["response"] != md5hex(ha1 + ":" + nonce + ":" + p["nc"] + ":" + p["cnonce"] + ":" + kQop + ":" + ha2)) {
    return false;
  }
  // Looked up only after the hash matched, so a wrong password gets a plain challenge and never
  // stale=true.
  std::lock_guard lk(mu_);
  if (!nonces_.count(nonce)) {
    *stale = true;  // a correct answer to a nonce this camera no longer knows
    return false;
  }
  return true;
}

std::string CameraSim::eventsXML() {
  std::lock_guard lk(mu_);
  const auto now = Clock::now();
  // Each snapshot moves the anchor, so computed times shift with it, and a reading already listed
  // can disappear until its new time comes.
  const auto anchor = opts_.anchorAtSnapshot && lastSnapshot_ ? *lastSnapshot_ : started_;
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<events>\n";
  for (const auto& e : opts_.events) {
    std::string ts;
    if (e.rawTS) {
      ts = *e.rawTS;
    } else {
      // An offset of -2000 ms is listed at once with a time two seconds before the anchor; one of
      // 500 ms appears half a second after it.
      auto at = anchor + e.offset;
      if (at > now) continue;  // not read yet
      ts = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
    }
    x += "  <event><TS>" + xmlEscape(ts) + "</TS><LPR_UTF8>" + xmlEscape(e.plate) + "</LPR_UTF8><THRESHOLD>" +
         xmlEscape(e.threshold) + "</THRESHOLD><COUNTRY>" + xmlEscape(e.country) + "</COUNTRY></event>\n";
  }
  x += "</events>\n";
  return x;
}

std::string CameraSim::optics(const std::string& body, int* status) {
  using json = nlohmann::ordered_json;
  // With exceptions off, a bad body gives a discarded value that is not an object. The method is
  // then empty and the call ends in the unknown-method answer.
  json req = json::parse(body, nullptr, false);
  std::string method = req.is_object() ? req.value("method", "") : "";
  std::string version = req.is_object() ? req.value("apiVersion", "1.2") : "1.2";
  std::lock_guard lk(mu_);
  const auto now = Clock::now();
  if (method == "getOptics") {
    // Before the first set zoomUntil_ is the clock's epoch, so zoomMoving is false.
    json o = {{"opticsId", opts_.opticsId}, {"magnification", opts_.magnification}, {"zoomMoving", now < zoomUntil_}};
    return json{{"apiVersion", version}, {"method", method}, {"data", {{"optics", json::array({o})}}}}.dump();
  }
  if (method == "setMagnification") {
    const json* list = nullptr;
    if (req.contains("params") && req["params"].is_object() && req["params"].contains("optics")) {
      list = &req["params"]["optics"];
    }
    // The order of the tests matters: element 0 may only be read once the list is known to be a
    // non-empty array.
    if (!list || !list->is_array() || list->empty() || !(*list)[0].contains("magnification") ||
        !(*list)[0]["magnification"].is_number()) {
      // The HTTP status stays 200 here; the error is carried in the JSON alone.
      return json{{"apiVersion", version}, {"method", method}, {"error", {{"code", 2101}, {"message", "Invalid parameter"}}}}
          .dump();
    }
    opts_.magnification = (*list)[0]["magnification"].get<double>();
    // A set during a move starts the time again: with 800 ms, sets at 0 and 500 keep the zoom
    // moving until 1300.
    zoomUntil_ = now + opts_.zoomMoveTime;
    zooms_.push_back({now, opts_.magnification});
    return json{{"apiVersion", version}, {"method", method}, {"data", json::object()}}.dump();
  }
  *status = 400;
  return json{{"apiVersion", version}, {"method", method}, {"error", {{"code", 1000}, {"message", "Unknown method"}}}}.dump();
}

bool CameraSim::Start() {
  srv_ = std::make_unique<httplib::Server>();
  // Needs no lock, as the server thread does not exist yet.
  started_ = Clock::now();
  {
    std::lock_guard lk(mu_);
    // Lets snapshot delays work again when Start follows a Stop.
    stopping_ = false;
  }
  // Authentication first; the handlers below only see admitted requests.
  srv_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    arrivedAt = Clock::now();
    bool stale = false;
    if (authorized(req.method, req.target, req.get_header_value("Authorization"), &stale)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 401;
    if (opts_.auth == Auth::Basic) {
      res.set_header("WWW-Authenticate", "Basic realm=\"" + opts_.realm + "\"");
    } else {
      res.set_header("WWW-Authenticate", challenge(stale));
    }
    res.set_content("unauthorized\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  srv_->Get(opts_.snapshotPath, [this](const httplib::Request&, httplib::Response& res) {
    if (opts_.snapshotDelay.count() > 0) {
      std::unique_lock lk(mu_);
      // The wait releases mu_, so other requests go on meanwhile. Each logged request notifies cv_
      // too; the predicate keeps those wake-ups from cutting the delay short.
      cv_.wait_for(lk, opts_.snapshotDelay, [this] { return stopping_; });
    }
    int status;
    {
      std::lock_guard lk(mu_);
      // Taken after the delay, and also when the status is an error, so a failed snapshot moves
      // the anchor as well.
      lastSnapshot_ = Clock::now();
      status = opts_.snapshotStatus;
    }
    if (status != 200) {
      res.status = status;
      res.set_content("no image\n", "text/plain");
      return;
    }
    res.set_content(opts_.jpeg, "image/jpeg");
  });
  srv_->Get(opts_.eventsPath, [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(eventsXML(), "application/xml");
  });
  srv_->Post(opts_.opticsPath, [this](const httplib::Request& req, httplib::Response& res) {
    // optics() writes the status only for an unknown method, so it must start at 200.
    int status = 200;
    std::string body = optics(req.body, &status);
    res.status = status;
    res.set_content(body, "application/json");
  });
  // A request is in the log before its answer is written: a client that has its answer
  // finds its request there.
  srv_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    RequestRecord& r = answering;
    r = RequestRecord{};
    r.arrived = arrivedAt;
    r.at = Clock::now();
    r.method = req.method;
    r.path = req.target.empty() ? req.path : req.target;
    r.authorization = req.get_header_value("Authorization");
    r.body = req.body;
    r.status = res.status;
    {
      std::lock_guard lk(mu_);
      log_.push_back(r);
    }
    cv_.notify_all();
  });
  srv_->set_logger([this](const httplib::Request&, const httplib::Response&) {
    std::function<void(const RequestRecord&)> fn;
    {
      std::lock_guard lk(mu_);
      // Copied under the lock but called outside it, so the callback may itself use members that
      // lock mu_, such as Requests().
      fn = onRequest_;
    }
    if (fn) fn(answering);
  });
  if (opts_.port == 0) {
    port_ = srv_->bind_to_any_port(opts_.host);
  } else {
    port_ = srv_->bind_to_port(opts_.host, opts_.port) ? opts_.port : -1;
  }
  if (port_ <= 0) return false;
  // Binding was done on the caller's thread so that a failure can be returned; this thread only
  // accepts connections.
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  for (int i = 0; i < 5000 && !srv_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// The order matters: delayed snapshots are released first, otherwise the join would last as long
// as their delay. It may be called again, or without a Start.
void CameraSim::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (srv_) srv_->stop();
  if (thread_.joinable()) thread_.join();
}

void CameraSim::SetEvents(std::vector<PlateEvent> events) {
  std::lock_guard lk(mu_);
  opts_.events = std::move(events);
}

// A snapshot still in its delay already gets the new status, since the handler reads it
// afterwards.
void CameraSim::SetSnapshotStatus(int status) {
  std::lock_guard lk(mu_);
  opts_.snapshotStatus = status;
}

std::vector<RequestRecord> CameraSim::Requests() const {
  std::lock_guard lk(mu_);
  return log_;
}

std::vector<ZoomChange> CameraSim::ZoomChanges() const {
  std::lock_guard lk(mu_);
  return zooms_;
}

double CameraSim::Magnification() const {
  std::lock_guard lk(mu_);
  return opts_.magnification;
}

void CameraSim::OnRequest(std::function<void(const RequestRecord&)> fn) {
  std::lock_guard lk(mu_);
  onRequest_ = std::move(fn);
}

// The log is tested at once, so requests logged earlier count. pred runs with mu_ held and must
// not call members that lock it.
bool CameraSim::WaitFor(const std::function<bool(const std::vector<RequestRecord>&)>& pred,
                        std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return pred(log_); });
}

}  // namespace camsim
