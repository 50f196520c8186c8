#pragma once
// Loopback peers for the camera tests: a scripted cpp-httplib camera that records what it is
// sent, and a real lighttpd with Digest authentication from an htdigest file.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.h"
#include "logging/log.h"
#include "support/log_capture.h"
#include "support/net.h"
#include "support/temp_dir.h"

namespace camtest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string MD5(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += {hex[md[i] >> 4], hex[md[i] & 15]};
  return out;
}

// The parameters of an Authorization (or challenge) value, quotes removed, plus their order.
struct AuthParams {
  std::string scheme;
  std::map<std::string, std::string> values;
  std::map<std::string, bool> quoted;
  std::vector<std::string> order;
  std::string operator[](const std::string& k) const {
    auto it = values.find(k);
    return it == values.end() ? "" : it->second;
  }
  bool has(const std::string& k) const { return values.count(k) > 0; }
};

inline AuthParams ParseAuth(const std::string& header) {
  AuthParams p;
  auto sp = header.find(' ');
  p.scheme = header.substr(0, sp);
  static const std::regex re(R"re(\s*([A-Za-z]+)=(?:"([^"]*)"|([^,]*))\s*(,|$))re");
  std::string rest = sp == std::string::npos ? "" : header.substr(sp + 1);
  for (std::sregex_iterator it(rest.begin(), rest.end(), re), end; it != end; ++it) {
    std::string name = (*it)[1];
    p.values[name] = (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
    p.quoted[name] = (*it)[2].matched;
    p.order.push_back(name);
  }
  return p;
}

inline std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What a Digest server expects as the response: realm, nonce and algorithm from the challenge
// it issued, the target it received, the client's own nonce, count and chosen qop.
inline std::string ExpectedResponse(const AuthParams& a, const AuthParams& issued, const std::string& method,
                                    const std::string& password, const std::string& target) {
  std::string ha1 = MD5(a["username"] + ":" + issued["realm"] + ":" + password);
  if (Lower(issued["algorithm"]) == "md5-sess") ha1 = MD5(ha1 + ":" + issued["nonce"] + ":" + a["cnonce"]);
  std::string ha2 = MD5(method + ":" + target);
  if (!issued.has("qop")) return MD5(ha1 + ":" + issued["nonce"] + ":" + ha2);
  return MD5(ha1 + ":" + issued["nonce"] + ":" + a["nc"] + ":" + a["cnonce"] + ":" + a["qop"] + ":" + ha2);
}

// Whether the chosen qop is one of the offered list.
inline bool QopOffered(const std::string& chosen, const std::string& offered) {
  std::regex sep(R"(\s*,\s*)");
  for (std::sregex_token_iterator it(offered.begin(), offered.end(), sep, -1), end; it != end; ++it) {
    std::string opt = *it;
    opt.erase(0, opt.find_first_not_of(' '));
    if (!chosen.empty() && opt == chosen) return true;
  }
  return false;
}

struct Seen {
  std::string method;
  std::string target;
  std::string authorization;
  std::string accept;
  std::string contentType;
  std::string body;
};

struct Reply {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Reply(int s = 200, Headers h = {}, std::string b = "") : status(s), headers(std::move(h)), body(std::move(b)) {}
  int status;
  Headers headers;
  std::string body;
};

// A client with a generous time-out: the machine may be busy, the peers are local.
inline common::http::Client TestClient(bool followRedirects = true) {
  common::http::ClientOptions o;
  o.timeout = std::chrono::seconds(20);
  o.followRedirects = followRedirects;
  return common::http::Client(o);
}

// Whether the request carries a correct Digest answer to the challenge this server issued
// (`issued`, the WWW-Authenticate value) for the target it really received, checked as a
// camera does, never against what the client claims. (The test server hands header values
// over percent-decoded, so the uri is compared decoded while the hash is taken over the raw
// target.)
inline bool ValidDigest(const httplib::Request& req, const std::string& password, const std::string& issued) {
  auto a = ParseAuth(req.get_header_value("Authorization"));
  auto c = ParseAuth(issued);
  if (a.scheme != "Digest" || c.scheme != "Digest") return false;
  if (a["uri"] != httplib::detail::decode_url(req.target, false) || a["realm"] != c["realm"] ||
      a["nonce"] != c["nonce"] || a["opaque"] != c["opaque"] || a.has("opaque") != c.has("opaque") ||
      Lower(a["algorithm"]) != Lower(c["algorithm"])) {
    return false;
  }
  if (c.has("qop")) {
    static const std::regex nc("[0-9a-fA-F]{8}");
    if (!QopOffered(a["qop"], c["qop"]) || !std::regex_match(a["nc"], nc) || a["cnonce"].empty()) return false;
  } else if (a.has("qop") || a.has("nc")) {
    return false;
  }
  return a["response"] == ExpectedResponse(a, c, req.method, password, req.target);
}

// A scripted camera: the script sees each request with its 1-based number.
class ScriptedCamera {
 public:
  using Script = std::function<Reply(const httplib::Request&, int n)>;

  ScriptedCamera() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      int n;
      Script script;
      {
        std::lock_guard lk(mu_);
        seen_.push_back(Seen{req.method, req.target, req.get_header_value("Authorization"),
                             req.get_header_value("Accept"), req.get_header_value("Content-Type"), req.body});
        n = static_cast<int>(seen_.size());
        script = script_;
      }
      Reply r = script ? script(req, n) : Reply{};
      res.status = r.status;
      for (auto& [k, v] : r.headers) res.headers.emplace(k, v);
      res.set_content(r.body, "application/octet-stream");
    };
    srv_.Get(".*", handle);
    srv_.Post(".*", handle);
    srv_.Put(".*", handle);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() before the loop runs would be lost and the join would hang.
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~ScriptedCamera() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void SetScript(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
    seen_.clear();
  }
  std::vector<Seen> SeenRequests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::string URL(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }
  int Port() const { return port_; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Script script_;
  std::vector<Seen> seen_;
};

using testsupport::CanConnect;
using testsupport::LogCapture;
using testsupport::TempDir;

// Debian's lighttpd serving dir/www behind Digest (MD5, qop auth) for one user.
class Lighttpd {
 public:
  Lighttpd(const std::string& realm, const std::string& user, const std::string& password) {
    fs::create_directories(dir_ / "www");
    std::ofstream(dir_ / "htdigest") << user << ":" << realm << ":" << MD5(user + ":" + realm + ":" + password)
                                     << "\n";
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start(realm);
  }
  ~Lighttpd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() const { return pid_ > 0; }
  void Put(const std::string& name, const std::string& content) {
    std::ofstream(fs::path(dir_.path) / "www" / name, std::ios::binary) << content;
  }
  std::string URL(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }
  std::string ErrorLog() const {
    std::ifstream in(fs::path(dir_.path) / "error.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void start(const std::string& realm) {
    port_ = testsupport::ClosedPortNumber();
    std::string conf = dir_ / "lighttpd.conf";
    std::ofstream(conf) << "server.document-root = \"" << (dir_ / "www") << "\"\n"
                        << "server.port = " << port_ << "\n"
                        << "server.bind = \"127.0.0.1\"\n"
                        << "server.errorlog = \"" << (dir_ / "error.log") << "\"\n"
                        << "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
                        << "auth.backend = \"htdigest\"\n"
                        << "auth.backend.htdigest.userfile = \"" << (dir_ / "htdigest") << "\"\n"
                        << "auth.require = ( \"/\" => ( \"method\" => \"digest\", \"realm\" => \"" << realm
                        << "\", \"require\" => \"valid-user\", \"algorithm\" => \"MD5\" ) )\n";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/sbin/lighttpd", "lighttpd", "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 1000; ++i) {  // up to ~10 s on a loaded machine
      if (CanConnect(port_)) {
        pid_ = pid;
        return;
      }
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;  // exited (port taken): try another
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }

  TempDir dir_{"lighttpd"};
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace camtest
