#pragma once
// One established WebSocket connection and its tasks (internal to the transport).
//
// Threads per connection: an io thread owns the socket (connection_impl.h, the same for ws://
// and wss://): it keeps reading, so pongs and answers to our own calls are seen while a
// handler runs, writes the frames handed over, one after another, and keeps the timers; a
// handler thread runs the message handler for the messages the fast path left, one at a time
// in arrival order (a small inbox; when it is full reading pauses until it drains); a
// supervisor thread waits for the end of the connection and then runs the disconnected
// handler and, after a failure, the reconnection loop.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ws/client.h"
#include "ws/doorbell.h"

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
  FastPathHandler fastPath;                             // io thread; must not block
  std::function<Status(const std::string&)> onMessage;  // handler thread
  std::function<void(const Error&)> report;             // handler and supervisor threads; may block
  std::function<void(const Error&)> reportNow;          // io thread; never blocks
  std::function<void()> onEnding;                       // io thread; must not block
  std::function<void(const std::optional<Error>&, bool reconnect)> onEnded;  // supervisor thread
  std::function<void(bool reconnect)> afterEnded;  // supervisor thread, once the end was handled
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn();

  // Starts the io, read and supervisor threads.
  void Run(ConnHooks hooks, const ClientTimeoutConfig& cfg);
  // Hands one text frame over for writing. Frames are written in the order they were
  // handed over; a writer waits only while kMaxQueuedFrames wait (the io thread itself
  // never waits: it fails instead). `written`, when set and the hand-over succeeded, runs
  // once, with no lock of the connection held: true after the frame was written, false
  // when the connection ended first. It runs on the io thread (or, for frames dropped at
  // the end, on the thread that ended the connection) and must not block.
  Status Write(std::string data, WrittenHandler written = nullptr);
  static constexpr size_t kMaxQueuedFrames = 64;
  // Calls waiting for the handler thread before reading pauses.
  static constexpr size_t kInboxCapacity = 8;
  // Offers a close request; dropped when one is already waiting.
  void RequestClose(int code, std::string reason);

  const std::string& ID() const { return id_; }
  const std::string& RemoteAddr() const { return remoteAddr_; }
  const std::optional<TLSConnectionState>& TLSState() const { return tls_; }

  // Joins every thread of the connection except the caller's own.
  void Join();
  // Waits until the end of the connection has been handled by the supervisor.
  void WaitEnded();
  // Waits until the disconnected handler has run (a reconnection loop may still run).
  void WaitDisconnectHandled();
  bool Finished() const { return threadsLeft_.load() == 0; }
  bool OwnsCurrentThread() const;

 protected:
  struct CloseRequest {
    int code;
    std::string reason;
  };

  struct OutFrame {
    std::string data;
    WrittenHandler written;
  };

  // Implemented by the session (connection_impl.h).
  virtual void runIo() = 0;           // body of the io thread
  virtual void postPump() = 0;        // a frame waits to be written
  virtual void postClose() { postPump(); }  // a close request waits
  virtual void postResumeRead() = 0;  // the inbox has room again
  virtual void releaseIo() = 0;       // handler thread is gone: io may run dry

  // Used by the io thread.
  std::optional<OutFrame> takeData();
  std::optional<CloseRequest> takeClose();
  // A received message: the fast path or the inbox. False when the inbox is full now
  // and reading must pause until postResumeRead.
  bool deliver(std::string msg);
  bool onIoThread() const { return std::this_thread::get_id() == ioId_.load(); }
  // The io thread has closed the socket: refuse writers, wake the supervisor.
  void finish(std::optional<Error> err, bool reconnect, std::vector<Error> reports);

  std::string id_;
  std::string remoteAddr_;
  std::optional<TLSConnectionState> tls_;
  ConnHooks hooks_;
  ClientTimeoutConfig cfg_;

 private:
  void handleLoop();
  void superviseLoop();

  std::mutex mu_;
  std::condition_variable cv_;     // writers waiting for room
  Doorbell inBell_;                // the handler thread
  std::condition_variable endCv_;  // the supervisor and WaitEnded, so that writes do not wake them
  std::deque<OutFrame> out_;
  bool outClosed_ = false;
  std::deque<std::string> inbox_;
  bool inboxFull_ = false;  // reading paused on a full inbox
  std::optional<CloseRequest> closeReq_;

  bool ended_ = false;
  std::optional<Error> endErr_;
  bool reconnect_ = false;
  std::vector<Error> endReports_;
  bool endHandled_ = false;
  bool disconnectHandled_ = false;

  std::thread ioThread_, readThread_, superThread_;
  std::atomic<std::thread::id> ioId_{};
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
