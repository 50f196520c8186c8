/*
 * Moves messages between caller threads, an io thread, a handler thread and a supervisor for one
 * connection. Outgoing frames and a close request wait under mu_ until the io thread takes them;
 * incoming messages go to the fast path or into an inbox that the handler loop empties. finish()
 * marks the end under the same lock, which fails waiting writers, stops the handler loop and
 * starts the supervisor. Run must come first, on an object already held by a shared_ptr.
 */
#include "ws/connection.h"

namespace ws::detail {

Conn::~Conn() { Join(); }

void Conn::Run(ConnHooks hooks, const ClientTimeoutConfig& cfg) {
  hooks_ = std::move(hooks);
  cfg_ = cfg;
  auto self = shared_from_this();
  // Set before any thread starts, so one that returns at once still counts down from 3.
  threadsLeft_ = 3;
  // Keeps a concurrent Join from looking at the thread members while they are being assigned.
  std::lock_guard lk(joinMu_);
  // Each thread keeps the connection alive until it returns.
  ioThread_ = std::thread([self] {
    // Stored before runIo, because Write and postPump use onIoThread() to tell whether they may
    // wait or must post.
    self->ioId_ = std::this_thread::get_id();
    self->runIo();
    self->threadsLeft_--;
  });
  readThread_ = std::thread([self] {
    self->handleLoop();
    self->threadsLeft_--;
  });
  superThread_ = std::thread([self] {
    self->superviseLoop();
    self->threadsLeft_--;
  });
}

bool Conn::OwnsCurrentThread() const {
  auto me = std::this_thread::get_id();
  return ioThread_.get_id() == me || readThread_.get_id() == me || superThread_.get_id() == me;
}

void Conn::Join() {
  std::lock_guard lk(joinMu_);
  auto me = std::this_thread::get_id();
  for (auto* t : {&ioThread_, &readThread_, &superThread_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == me) {
      // A handler dropped the last owner from inside: let it return on its own.
      t->detach();
      continue;
    }
    t->join();
  }
}

Status Conn::Write(std::string data, WrittenHandler written) {
  {
    std::unique_lock lk(mu_);
    if (outClosed_) return Fail(std::string(kNotConnected));
    // With 64 frames queued the next writer waits until takeData removes one; a frame already
    // being written no longer counts.
    if (out_.size() >= kMaxQueuedFrames) {
      // The io thread drains the queue: it must never wait for itself.
      if (onIoThread()) return Fail("write queue full, cannot send data");
      cv_.wait(lk, [&] { return outClosed_ || out_.size() < kMaxQueuedFrames; });
      // finish() also wakes this wait, so room alone does not mean the connection is still open.
      if (outClosed_) return Fail(std::string(kNotConnected));
    }
    Log()->Debug("queuing data for server");
    out_.push_back(OutFrame{std::move(data), std::move(written)});
  }
  // Called after mu_ is released: on the io thread this pumps directly, and takeClose and takeData
  // lock mu_ again.
  postPump();
  return {};
}

void Conn::RequestClose(int code, std::string reason) {
  {
    std::lock_guard lk(mu_);
    if (outClosed_ || closeReq_) return;
    closeReq_ = CloseRequest{code, std::move(reason)};
  }
  postClose();
}

std::optional<Conn::OutFrame> Conn::takeData() {
  std::optional<OutFrame> out;
  {
    std::lock_guard lk(mu_);
    if (out_.empty()) return std::nullopt;
    out = std::move(out_.front());
    out_.pop_front();
  }
  // One removed frame makes room for one writer, so waking a single one is enough.
  cv_.notify_one();
  return out;
}

std::optional<Conn::CloseRequest> Conn::takeClose() {
  std::lock_guard lk(mu_);
  auto out = std::move(closeReq_);
  // A moved-from optional still holds a value; without the reset the same close would be taken
  // again and RequestClose would refuse new ones.
  closeReq_.reset();
  return out;
}

bool Conn::deliver(std::string msg) {
  Log()->Debugf("received {} bytes", msg.size());
  if (hooks_.fastPath) {
    // An empty result means the fast path left the message for the inbox; a failed status still
    // counts as handled, so reading goes on.
    if (auto st = hooks_.fastPath(msg)) {
      if (!*st) {
        auto e = Error::Wrap("handle failed", st->error());
        Log()->Error(e.Text());
        if (hooks_.reportNow) hooks_.reportNow(e);
      }
      return true;
    }
  }
  bool room;
  {
    std::lock_guard lk(mu_);
    inbox_.push_back(std::move(msg));
    // The message is kept either way: the 7th returns true, the 8th is stored too but returns
    // false to pause reading.
    room = inbox_.size() < kInboxCapacity;
    if (!room) inboxFull_ = true;
  }
  inBell_.Ring();
  return room;
}

void Conn::finish(std::optional<Error> err, bool reconnect, std::vector<Error> reports) {
  std::deque<OutFrame> dropped;
  {
    std::lock_guard lk(mu_);
    outClosed_ = true;
    // Swapped out so that the callbacks below run without mu_ and may call Write, which then
    // fails.
    dropped.swap(out_);
    inbox_.clear();  // calls not yet handled belong to a connection that is gone
    closeReq_.reset();
    ended_ = true;
    endErr_ = std::move(err);
    reconnect_ = reconnect;
    endReports_ = std::move(reports);
  }
  cv_.notify_all();
  inBell_.Ring();
  endCv_.notify_all();
  for (auto& f : dropped) {
    if (f.written) f.written(false);
  }
}

void Conn::handleLoop() {
  for (;;) {
    // Read before the inbox is checked, so that a ring arriving between the check and Wait is not
    // taken as already seen.
    const auto seen = inBell_.Rings();
    std::optional<std::string> msg;
    bool resume = false;
    {
      std::lock_guard lk(mu_);
      if (ended_) break;
      if (!inbox_.empty()) {
        msg = std::move(inbox_.front());
        inbox_.pop_front();
        if (inboxFull_) {
          inboxFull_ = false;
          resume = true;
        }
      }
    }
    if (!msg) {
      inBell_.Wait(seen);
      continue;
    }
    // Posted before the handler runs, so a slow handler does not hold up reading once a slot is
    // free.
    if (resume) postResumeRead();
    if (hooks_.onMessage) {
      auto st = hooks_.onMessage(*msg);
      if (!st) {
        auto e = Error::Wrap("handle failed", st.error());
        Log()->Error(e.Text());
        hooks_.report(e);
      }
    }
  }
  releaseIo();
}

void Conn::superviseLoop() {
  std::optional<Error> err;
  bool reconnect = false;
  std::vector<Error> reports;
  {
    std::unique_lock lk(mu_);
    endCv_.wait(lk, [&] { return ended_; });
    err = endErr_;
    reconnect = reconnect_;
    reports = std::move(endReports_);
  }
  for (auto& r : reports) {
    Log()->Error(r.Text());
    hooks_.report(r);
  }
  if (hooks_.onEnded) hooks_.onEnded(err, reconnect);
  {
    std::lock_guard lk(mu_);
    // Set before afterEnded, which may go on reconnecting, so WaitDisconnectHandled returns
    // earlier than WaitEnded.
    disconnectHandled_ = true;
  }
  endCv_.notify_all();
  if (hooks_.afterEnded) hooks_.afterEnded(reconnect);
  {
    std::lock_guard lk(mu_);
    endHandled_ = true;
  }
  endCv_.notify_all();
}

// Must not be called from a supervisor hook: endHandled_ is set only after those hooks return.
void Conn::WaitEnded() {
  std::unique_lock lk(mu_);
  endCv_.wait(lk, [&] { return endHandled_; });
}

void Conn::WaitDisconnectHandled() {
  std::unique_lock lk(mu_);
  endCv_.wait(lk, [&] { return disconnectHandled_; });
}

std::string HostHeader(const URL& u) {
  // A colon marks an IPv6 literal, which needs brackets: "::1" with port "8080" gives
  // "[::1]:8080".
  std::string h = u.Host.find(':') != std::string::npos ? "[" + u.Host + "]" : u.Host;
  if (!u.Port.empty()) h += ":" + u.Port;
  return h;
}

std::string Target(const URL& u) {
  std::string t = u.Path.empty() ? "/" : u.Path;
  if (!u.RawQuery.empty()) t += "?" + u.RawQuery;
  return t;
}

namespace {
std::string closeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake error";
    default: return "";
  }
}
}  // namespace

// Code 1006 with "unexpected EOF" gives "websocket: close 1006 (abnormal closure): unexpected
// EOF"; an unnamed code such as 4000 shows only its number. The attached CloseError lets endRead
// decide by code.
Error CloseErrorOf(int code, const std::string& reason) {
  std::string text = fmt::format("websocket: close {}", code);
  if (auto n = closeName(code); !n.empty()) text += " (" + n + ")";
  if (!reason.empty()) text += ": " + reason;
  CloseError ce;
  ce.Code = code;
  ce.Reason = reason;
  return Error::WithDetail(std::move(text), ce);
}

}  // namespace ws::detail
