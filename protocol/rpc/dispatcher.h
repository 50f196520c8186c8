#pragma once
// The request dispatcher: at most one call of the gateway is outstanding. Calls are
// queued in order, sent one by one, and each ends with its answer, a call error, a
// timeout or a failed write. It pauses while the connection is down. The callers
// waiting for the answers to their calls are kept here too.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "records/error.h"
#include "rpc/queue.h"
#include "rpc/state.h"
#include "rpc/waiting_callers.h"
#include "ws/client.h"

namespace paktoj {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kDefaultMessageTimeout = std::chrono::seconds(30);
inline constexpr Duration kDefaultIdleTimeout = std::chrono::hours(24);

// Calls that end without an answer: (unique id, request, the reason).
using CanceledRequestHandler =
    std::function<void(const std::string& uniqueId, std::shared_ptr<const pakto::Request> request, const pakto::Error& err)>;

class ClientDispatcher final {
 public:
  ClientDispatcher(std::shared_ptr<RequestQueue> queue, std::shared_ptr<ClientState> state);
  ~ClientDispatcher();
  ClientDispatcher(const ClientDispatcher&) = delete;
  ClientDispatcher& operator=(const ClientDispatcher&) = delete;

  // Completes the front call when it carries this id; true when it did.
  bool CompleteRequest(const std::string& requestId);
  bool IsPaused();
  bool IsRunning();
  void Pause();
  void Resume();
  pakto::Result<void> SendRequest(RequestBundle req);
  void SetNetworkClient(std::shared_ptr<ws::WsClient> client);
  void SetOnRequestCanceled(CanceledRequestHandler cb);
  void SetPendingRequestState(std::shared_ptr<ClientState> state);
  void SetTimeout(Duration timeout);
  // Starts the pump; a leftover pause or pending record from before a Stop is cleared.
  void Start();
  // Ends the pump; queued calls are dropped. Waits for the pump unless called from it.
  // The waiting callers stay: whoever owns them releases them.
  void Stop();

  // Who waits for the answer to which call.
  WaitingCallers& Waiting() { return waiting_; }

  // The idle period of the timer (24 h); settable so tests can shorten it.
  void SetIdleTimeout(Duration d);

 private:
  using Clock = std::chrono::steady_clock;

  void messagePump();
  void dispatchNextRequest();
  void armTimer(Duration d);  // under mu_
  void signalReady();
  std::shared_ptr<ClientState> state();
  std::shared_ptr<ws::WsClient> network();

  std::shared_ptr<RequestQueue> requestQueue_;
  std::shared_ptr<ClientState> pendingRequestState_;
  std::shared_ptr<ws::WsClient> network_;
  CanceledRequestHandler onRequestCancel_;
  Duration timeout_ = kDefaultMessageTimeout;
  Duration idle_ = kDefaultIdleTimeout;

  // Pump state, guarded by mu_: the single-slot signals, the timer, the flags.
  std::shared_mutex mu_;
  std::condition_variable_any cv_;
  bool running_ = false;       // requestChannel exists
  bool stopRequested_ = false; // requestChannel closed
  bool requestSignal_ = false;
  bool readySignal_ = false;
  bool paused_ = false;
  Clock::time_point timerDeadline_;
  std::thread pump_;
  std::mutex completeMu_;  // makes peek-and-pop of CompleteRequest one step
  std::mutex joinMu_;
  WaitingCallers waiting_;
};

}  // namespace paktoj
