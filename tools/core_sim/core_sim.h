#pragma once
// A core API on loopback for tests and commissioning: token login, multipart image upload
// (stored to disk), plate update, scripted answers per service, and a log of every request.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Response;
}

namespace coresim {

enum class Service { Login, Upload, Plate };
const char* ServiceName(Service s);

// An answer given instead of the normal one (after the delay).
struct Scripted {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};
  // Only wait, then answer normally.
  bool delayOnly = false;
};

// One part of a multipart upload, in the order received.
struct Part {
  std::string name;
  std::string filename;     // set for file parts
  std::string contentType;
  std::string value;        // text parts
  std::size_t size = 0;     // file parts: bytes received
  std::string storedPath;   // file parts: where the content was written
};

struct UploadRecord {
  std::string uploadId;
  std::string ulid;
  bool duplicate = false;
  std::vector<Part> parts;
};

struct LoggedRequest {
  Service service;
  std::string method;
  std::string path;    // decoded
  std::string target;  // as sent
  std::string authorization;
  std::string contentType;
  std::string body;  // login and plate bodies (JSON); empty for uploads
  int status = 0;
  std::chrono::steady_clock::time_point at;  // when the answer was decided
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port
  std::string username = "gateway";
  std::string password = "secret";
  // Where the token stands in the login answer: token, access_token, accessToken,
  // data.token, data.access_token, data.accessToken, or empty+data (an empty "token" and
  // the real one in data.accessToken).
  std::string tokenShape = "token";
  std::string storeDir;  // uploaded images go below it; empty: not written
  std::size_t maxUploadBytes = 64u << 20;
  // Upload bodies are read at this rate (0: as fast as they come), with a small receive
  // buffer, so that the sender meets the line as it would over a slow uplink.
  std::size_t readBytesPerSecond = 0;
  // Called after every request (the program prints it).
  std::function<void(const LoggedRequest&, const std::string& detail)> onRequest;
};

class CoreSim {
 public:
  explicit CoreSim(Options opts = {});
  ~CoreSim();
  CoreSim(const CoreSim&) = delete;
  CoreSim& operator=(const CoreSim&) = delete;

  int Port() const { return port_; }
  std::string URL() const;

  // The next `times` requests of the service get this answer (times < 0: every request).
  void Script(Service s, Scripted answer, int times = 1);
  void ClearScripts();
  // The upload of this weighing waits this long after its body was read, every time.
  void DelayULID(const std::string& ulid, std::chrono::milliseconds delay);
  // Called on the request's own thread as each request arrives, before its body is read
  // (a test can act while the request is in flight); empty: none.
  void OnArrive(std::function<void(Service)> hook);
  // Uploads whose body was cut off before its end (never recorded as uploads).
  std::size_t CutUploads() const;
  // Tokens issued so far stop being accepted (as after a server-side expiry).
  void ExpireTokens();
  // A restart of the service: Refuse finishes the answers in progress, then closes the
  // listening socket and every connection, so new connections are refused; Listen opens the
  // same port again. What was recorded stays.
  void Refuse();
  bool Listen();
  bool Listening() const;

  std::vector<LoggedRequest> Requests() const;
  std::vector<UploadRecord> Uploads() const;
  std::map<std::string, std::string> Plates() const;  // upload id -> plate
  std::size_t Count(Service s) const;  // answered
  std::size_t Arrived(Service s) const;  // received, answered or not (a slow answer counts at once)

  // Waits until pred (called under no lock) holds or the time-out passes.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

  void Stop();

 private:
  bool takeScript(Service s, Scripted* out);
  // True when a queued scripted answer has been given (or the simulator stopped during its
  // delay): the handler ends there.
  bool answeredByScript(Service svc, LoggedRequest& r, httplib::Response& res);
  // True when the request's bearer token is unknown and a 401 has been given.
  bool refusedUnauthorized(LoggedRequest& r, httplib::Response& res);
  std::unique_ptr<httplib::Server> makeServer();
  // Starts serving on the bound server; srvMu_ held.
  void serve();
  // Ends the server and its thread; srvMu_ held.
  void shutdown();
  void arrive(Service s);
  bool sleepFor(std::chrono::milliseconds d);
  bool authorized(const std::string& header) const;
  void record(LoggedRequest r, const std::string& detail);
  std::string loginBody(const std::string& token) const;

  Options opts_;
  // Guards the server and its thread, which Refuse and Listen replace.
  mutable std::mutex srvMu_;
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  std::atomic<bool> listenDone_{false};
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<Service, std::deque<std::pair<Scripted, int>>> scripts_;
  std::vector<std::string> tokens_;
  std::size_t expiredUpTo_ = 0;
  int nextToken_ = 1;
  int nextUpload_ = 1;
  std::map<Service, std::size_t> arrived_;
  std::vector<LoggedRequest> requests_;
  std::vector<UploadRecord> uploads_;
  std::map<std::string, std::string> byULID_;
  std::map<std::string, std::string> plates_;
  std::map<std::string, std::chrono::milliseconds> ulidDelays_;
  std::size_t cutUploads_ = 0;
  std::function<void(Service)> onArrive_;
};

}  // namespace coresim
