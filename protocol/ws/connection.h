#pragma once
// One established WebSocket connection and its tasks (internal to the transport).
//
// Threads per connection: an io thread owns the socket (reads, writes, pings, timers,
// close); a read thread asks the io thread for one message at a time and runs the
// message handler, so the next message is read only after the handler returned; a
// supervisor thread waits for the end of the connection and then runs the
// disconnected handler and, after a failure, the reconnection loop.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ws/client.h"

namespace ws::detail {

// Closed by Stop: ends a waiting reconnection loop and cancels its dial.
struct LoopToken {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::function<void()> cancelDial;  // set while an attempt of this loop dials

  void Close() {
    std::function<void()> cancel;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      cancel = cancelDial;
    }
    cv.notify_all();
    if (cancel) cancel();
  }
  bool IsClosed() {
    std::lock_guard lk(mu);
    return closed;
  }
  // False when closed before the time passed.
  bool WaitFor(Duration d) {
    std::unique_lock lk(mu);
    return !cv.wait_for(lk, d, [&] { return closed; });
  }
};

struct DialRequest {
  URL url;
  std::vector<std::pair<std::string, std::string>> header;
  Dialer dialer;
  std::shared_ptr<LoopToken> loop;  // set for attempts of the reconnection loop
};

struct ConnHooks {
  std::function<Status(const std::string&)> onMessage;  // read thread
  std::function<void(const Error&)> report;             // read and supervisor threads; may block
  std::function<void()> onEnding;                       // io thread; must not block
  std::function<void(const std::optional<Error>&, bool reconnect)> onEnded;  // supervisor thread
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn();

  // Starts the io, read and supervisor threads.
  void Run(ConnHooks hooks, const ClientTimeoutConfig& cfg);
  // Hands one text frame to the io thread, waiting while an earlier one waits.
  Status Write(std::string data);
  // Offers a close request; dropped when one is already waiting.
  void RequestClose(int code, std::string reason);

  const std::string& ID() const { return id_; }
  const std::string& RemoteAddr() const { return remoteAddr_; }
  const std::optional<TLSConnectionState>& TLSState() const { return tls_; }

  // Joins every thread of the connection except the caller's own.
  void Join();
  // Waits until the end of the connection has been handled by the supervisor.
  void WaitEnded();
  bool Finished() const { return threadsLeft_.load() == 0; }
  bool OwnsCurrentThread() const;

 protected:
  struct CloseRequest {
    int code;
    std::string reason;
  };

  // Implemented per stream kind (plain, TLS).
  virtual void runIo() = 0;                       // body of the io thread
  virtual Result<std::string> readOne() = 0;      // read thread: one message
  virtual void postPump() = 0;                    // wake the write side on the io thread
  virtual void postForceClose(const Error& e) = 0;
  virtual void releaseIo() = 0;                   // read thread is gone: io may run dry

  // Used by the io thread.
  std::optional<std::string> takeData();
  std::optional<CloseRequest> takeClose();
  // The io thread has closed the socket: refuse writers, wake the supervisor.
  void finish(std::optional<Error> err, bool reconnect, std::vector<Error> reports);

  std::string id_;
  std::string remoteAddr_;
  std::optional<TLSConnectionState> tls_;
  ConnHooks hooks_;
  ClientTimeoutConfig cfg_;

 private:
  void readLoop();
  void superviseLoop();

  std::mutex mu_;
  std::condition_variable cv_;     // writers: slot and tickets
  std::condition_variable endCv_;  // the supervisor and WaitEnded, so that writes do not wake them
  std::optional<std::string> slot_;
  uint64_t nextTicket_ = 0;
  uint64_t serving_ = 0;
  bool outClosed_ = false;
  std::optional<CloseRequest> closeReq_;

  bool ended_ = false;
  std::optional<Error> endErr_;
  bool reconnect_ = false;
  std::vector<Error> endReports_;
  bool endHandled_ = false;

  std::thread ioThread_, readThread_, superThread_;
  std::atomic<int> threadsLeft_{0};
  std::mutex joinMu_;
};

// Dials one connection (blocking, limited by the handshake timeout).
Result<std::shared_ptr<Conn>> DialPlain(const DialRequest& req);
Result<std::shared_ptr<Conn>> DialTLS(const DialRequest& req);

// Shared helpers of both stream kinds.
std::string HostHeader(const URL& u);
std::string Target(const URL& u);
Error CloseErrorOf(int code, const std::string& reason);

}  // namespace ws::detail
