#pragma once
// A network camera on loopback for tests and commissioning: a JPEG snapshot, a licence-plate
// event list in XML with readings placed relative to a moment, and the optics JSON API with a
// zoom that reports moving for a while after each set. Basic, Digest or no authentication.
// Every request is logged.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace camsim {

using Clock = std::chrono::system_clock;

enum class Auth { None, Basic, Digest };

// One plate reading. Its time is the anchor (see Options::anchorAtSnapshot) plus offset;
// the list shows it only once that time has come.
struct PlateEvent {
  std::string plate;
  std::chrono::milliseconds offset{0};
  std::string country = "DE";
  std::string threshold = "80";
  // Sent as TS instead of the computed microseconds (for broken cameras); always listed.
  std::optional<std::string> rawTS;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  Auth auth = Auth::None;
  std::string username;
  std::string password;
  std::string realm = "qelvo-camera";
  std::string snapshotPath = "/axis-cgi/jpg/image.cgi";
  std::string eventsPath = "/local/fflprapp/events.cgi";
  std::string opticsPath = "/axis-cgi/opticscontrol.cgi";
  std::string jpeg;           // empty: a small grey test image
  int snapshotStatus = 200;   // any other status answers the snapshot with it
  std::chrono::milliseconds snapshotDelay{0};
  std::vector<PlateEvent> events;
  // Readings are placed relative to the latest snapshot request (a weighing's photo),
  // or, when false or before any snapshot, to the start of the simulator.
  bool anchorAtSnapshot = true;
  double magnification = 1;
  std::string opticsId = "0";
  std::chrono::milliseconds zoomMoveTime{800};  // zoomMoving true this long after a set
};

struct RequestRecord {
  Clock::time_point arrived;
  Clock::time_point at;  // answered
  std::string method;
  std::string path;  // with query
  std::string authorization;
  std::string body;
  int status = 0;
};

struct ZoomChange {
  Clock::time_point at;
  double magnification = 0;
};

// The 8x8 grey baseline JPEG served when no image is given.
const std::string& TestJPEG();

class CameraSim {
 public:
  explicit CameraSim(Options opts);
  ~CameraSim();
  CameraSim(const CameraSim&) = delete;
  CameraSim& operator=(const CameraSim&) = delete;

  // Binds and starts serving; false when the address cannot be bound.
  bool Start();
  void Stop();
  int Port() const { return port_; }
  // http://host:port
  std::string BaseURL() const;

  void SetEvents(std::vector<PlateEvent> events);
  void SetSnapshotStatus(int status);

  std::vector<RequestRecord> Requests() const;
  std::vector<ZoomChange> ZoomChanges() const;
  double Magnification() const;
  // Calls fn with each request once it has been answered (the program prints them).
  void OnRequest(std::function<void(const RequestRecord&)> fn);
  // Waits until pred holds for the request log; false after the time-out.
  bool WaitFor(const std::function<bool(const std::vector<RequestRecord>&)>& pred, std::chrono::milliseconds timeout);

 private:
  bool authorized(const std::string& method, const std::string& target, const std::string& header, bool* stale);
  std::string challenge(bool stale);
  std::string eventsXML();
  std::string optics(const std::string& body, int* status);

  Options opts_;
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
  Clock::time_point started_;
  std::optional<Clock::time_point> lastSnapshot_;
  std::set<std::string> nonces_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RequestRecord> log_;
  std::vector<ZoomChange> zooms_;
  Clock::time_point zoomUntil_{};
  std::function<void(const RequestRecord&)> onRequest_;
  bool stopping_ = false;  // ends a snapshot delay at once
};

}  // namespace camsim
