#pragma once
// Client side of the status view for tests: plain requests, raw bytes for hostile ones, and
// /metrics read by an independent parser (Debian's python3-prometheus-client).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <httplib.h>

namespace statusprobe {

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline Reply Request(int port, const std::string& method, const std::string& target) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5);
  c.set_read_timeout(10);
  httplib::Request req;
  req.method = method;
  req.path = target;
  auto res = c.send(req);
  if (!res) return {};
  return {res->status, res->body, res->headers};
}
inline Reply Get(int port, const std::string& target) { return Request(port, "GET", target); }

// A loopback connection of our own, for bytes no well-behaved client sends.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool Connected() const { return connected_; }
  bool Send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Everything until the peer closes or the bound passes.
  std::string ReadAll(std::chrono::milliseconds bound, bool* closed = nullptr) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (closed) *closed = false;
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Every sample of a /metrics text as "name{k="v",...}" (labels sorted) -> value, as the
// Prometheus client library's own text parser reads it; {"!error", ...} when it refuses.
inline std::map<std::string, double> ParseMetrics(const std::string& text, const std::string& scratchDir) {
  const std::string in = scratchDir + "/metrics.txt", out = scratchDir + "/metrics.parsed";
  std::ofstream(in) << text;
  const std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "try:\n"
      "  for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    for s in f.samples:\n"
      "      ls = ','.join('%s=%s' % (k, repr(v)) for k, v in sorted(s.labels.items()))\n"
      "      print('%s{%s} %r' % (s.name, ls, s.value))\n"
      "except Exception as e:\n"
      "  print('!error{} 1'); print(e, file=sys.stderr)\n";
  std::ofstream(scratchDir + "/parse.py") << script;
  std::string cmd = "/usr/bin/python3 " + scratchDir + "/parse.py " + in + " > " + out;
  std::map<std::string, double> m;
  if (std::system(cmd.c_str()) != 0) {
    m["!error{}"] = 1;
    return m;
  }
  std::ifstream f(out);
  std::string line;
  while (std::getline(f, line)) {
    auto sp = line.rfind(' ');
    if (sp == std::string::npos) continue;
    m[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return m;
}

}  // namespace statusprobe
