#pragma once
// A camera on a loopback port: the optics JSON API with a zoom that reports moving for a
// few reads after a set, and a scripted plate event list. Every request goes into a log
// that several cameras may share, so a test can see the order across cameras.
#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "configs/service_config.h"
#include "support/wait.h"

namespace camtest {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

struct Hit {
  common::SysTime at;
  std::string camera;
  std::string method;  // "getOptics", "setMagnification", "events"
  double magnification = 0;
  std::string opticsId;
  std::string body;
  std::string authorization;
};

class HitLog {
 public:
  void Add(Hit h) {
    std::lock_guard lk(mu_);
    hits_.push_back(std::move(h));
  }
  std::vector<Hit> All() const {
    std::lock_guard lk(mu_);
    return hits_;
  }
  std::vector<Hit> Of(const std::string& camera, const std::string& method = "") const {
    std::vector<Hit> out;
    for (auto& h : All()) {
      if (h.camera == camera && (method.empty() || h.method == method)) out.push_back(h);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Hit> hits_;
};

class FakeCamera {
 public:
  FakeCamera(std::string name, std::shared_ptr<HitLog> log) : name_(std::move(name)), log_(std::move(log)) {
    srv_.Post("/axis-cgi/opticscontrol.cgi", [this](const httplib::Request& req, httplib::Response& res) {
      optics(req, res);
    });
    srv_.Get("/local/fflprapp/events.cgi", [this](const httplib::Request& req, httplib::Response& res) {
      Hit h{common::Now(), name_, "events", 0, "", "", req.get_header_value("Authorization")};
      log_->Add(h);
      std::lock_guard lk(mu_);
      res.status = eventsStatus;
      res.set_content(eventsXML, "application/xml");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // A stop() before the accept loop runs would be lost and the join would hang (a camera that
    // is never asked anything goes away at once).
    WaitUntil([this] { return srv_.is_running(); });
  }
  ~FakeCamera() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string BaseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }
  const std::string& Name() const { return name_; }

  // A camera record pointing here with the default vendor paths.
  configs::CameraConfig Config(const std::string& position, double zoom, bool plates = true) const {
    configs::CameraConfig c;
    c.Position = position;
    c.Slot = 1;
    c.BaseURL = BaseURL();
    c.Vendor = "axis";
    c.LicenseOn = plates;
    c.Optics.MagnificationLevel = zoom;
    return c;
  }

  // Scripted state, changed under Lock().
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }
  double magnification = 1;
  std::string opticsId = "1";
  int movingReadsAfterSet = 0;
  int opticsStatus = 200;
  std::string opticsAnswer;  // answered verbatim when set
  std::chrono::milliseconds opticsDelay{0};  // an optics request is answered this much later
  std::string eventsXML = "<events/>";
  int eventsStatus = 200;
  // Digest on the optics API when a user is set; staleOnce answers the first good
  // response with a stale nonce.
  std::string digestUser, digestPass;
  bool staleOnce = false;
  int challenges = 0;  // 401 answers given

 private:
  static std::string md5(const std::string& s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

  // True when the request carries a good answer to a nonce this camera issued, checked
  // against what it offered (realm "cam", qop auth, MD5) and the target it received, as a
  // camera does; else a 401 is set.
  bool digestOK(const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> p;
    std::string a = req.get_header_value("Authorization");
    static const std::regex kv(R"re((\w+)=(?:"([^"]*)"|([^,\s]*)))re");
    for (auto it = std::sregex_iterator(a.begin(), a.end(), kv); it != std::sregex_iterator(); ++it) {
      p[(*it)[1]] = (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
    }
    static const std::regex nc("[0-9a-fA-F]{8}");
    std::string ha1 = md5(digestUser + ":cam:" + digestPass);
    std::string ha2 = md5(req.method + ":" + req.target);
    bool good = a.rfind("Digest ", 0) == 0 && p["username"] == digestUser && p["realm"] == "cam" &&
                p["uri"] == req.target && p["qop"] == "auth" && std::regex_match(p["nc"], nc) && !p["cnonce"].empty() &&
                (p.count("algorithm") == 0 || p["algorithm"] == "md5" || p["algorithm"] == "MD5") &&
                issued_.count(p["nonce"]) > 0 &&
                p["response"] == md5(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
    bool fresh = p["nonce"] == nonce_;
    bool stale = good && !fresh;
    if (good && fresh && staleOnce && !staled_) {
      staled_ = true;
      stale = true;
      nonce_ = "n2";
      issued_.insert(nonce_);
    } else if (good && fresh) {
      return true;
    }
    ++challenges;
    res.status = 401;
    res.set_header("WWW-Authenticate", fmt::format(R"(Digest realm="cam", nonce="{}", qop="auth", algorithm=MD5{})", nonce_,
                                                   stale ? ", stale=true" : ""));
    return false;
  }

  void optics(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lk(mu_);
      if (!digestUser.empty() && !digestOK(req, res)) return;
    }
    Hit h{common::Now(), name_, "", 0, "", req.body, req.get_header_value("Authorization")};
    auto doc = nlohmann::json::parse(req.body, nullptr, false);
    if (doc.is_object()) h.method = doc.value("method", "");
    std::unique_lock lk(mu_);
    if (h.method == "setMagnification") {
      const auto& o = doc["params"]["optics"][0];
      h.magnification = o["magnification"].get<double>();
      h.opticsId = o["opticsId"].get<std::string>();
    }
    log_->Add(h);
    if (opticsDelay.count() > 0) {
      auto delay = opticsDelay;
      lk.unlock();  // the camera stays answerable while this request hangs
      std::this_thread::sleep_for(delay);
      lk.lock();
    }
    res.status = opticsStatus;
    if (!opticsAnswer.empty() || opticsStatus >= 300) {
      res.set_content(opticsAnswer, "application/json");
      return;
    }
    nlohmann::ordered_json out = {{"apiVersion", "1.2"}, {"method", h.method}};
    if (h.method == "setMagnification") {
      magnification = h.magnification;
      moving_ = movingReadsAfterSet;
      out["data"] = nlohmann::json::object();
    } else {
      bool moving = moving_ > 0;
      if (moving) --moving_;
      out["data"] = {{"optics", {{{"opticsId", opticsId}, {"magnification", magnification}, {"zoomMoving", moving}}}}};
    }
    res.set_content(out.dump(), "application/json");
  }

  std::string name_;
  std::shared_ptr<HitLog> log_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int moving_ = 0;
  std::string nonce_ = "n1";
  bool staled_ = false;
  std::set<std::string> issued_{"n1"};
};

// An event list document; each event as (TS text, plate).
inline std::string EventsXML(const std::vector<std::pair<std::string, std::string>>& events) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<events>\n";
  for (const auto& [ts, plate] : events) {
    out += fmt::format("  <event><TS>{}</TS><LPR_UTF8>{}</LPR_UTF8><COUNTRY>DE</COUNTRY><THRESHOLD>80</THRESHOLD></event>\n",
                       ts, plate);
  }
  return out + "</events>\n";
}

inline std::string Micros(common::SysTime t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

}  // namespace camtest
