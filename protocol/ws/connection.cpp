#include "ws/connection.h"

namespace ws::detail {

Conn::~Conn() { Join(); }

void Conn::Run(ConnHooks hooks, const ClientTimeoutConfig& cfg) {
  hooks_ = std::move(hooks);
  cfg_ = cfg;
  auto self = shared_from_this();
  threadsLeft_ = 3;
  std::lock_guard lk(joinMu_);
  // Each thread keeps the connection alive until it returns.
  ioThread_ = std::thread([self] {
    self->runIo();
    self->threadsLeft_--;
  });
  readThread_ = std::thread([self] {
    self->readLoop();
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

Status Conn::Write(std::string data) {
  std::unique_lock lk(mu_);
  if (outClosed_) return Fail(std::string(kNotConnected));
  // Tickets keep the frames in the order in which the writers arrived.
  uint64_t ticket = nextTicket_++;
  cv_.wait(lk, [&] { return outClosed_ || (!slot_ && serving_ == ticket); });
  if (outClosed_) return Fail(std::string(kNotConnected));
  Log()->Debug("queuing data for server");
  slot_ = std::move(data);
  serving_++;
  lk.unlock();
  cv_.notify_all();
  postPump();
  return {};
}

void Conn::RequestClose(int code, std::string reason) {
  {
    std::lock_guard lk(mu_);
    if (outClosed_ || closeReq_) return;
    closeReq_ = CloseRequest{code, std::move(reason)};
  }
  postPump();
}

std::optional<std::string> Conn::takeData() {
  std::optional<std::string> out;
  {
    std::lock_guard lk(mu_);
    if (!slot_) return std::nullopt;
    out = std::move(slot_);
    slot_.reset();
  }
  cv_.notify_all();
  return out;
}

std::optional<Conn::CloseRequest> Conn::takeClose() {
  std::lock_guard lk(mu_);
  auto out = std::move(closeReq_);
  closeReq_.reset();
  return out;
}

void Conn::finish(std::optional<Error> err, bool reconnect, std::vector<Error> reports) {
  {
    std::lock_guard lk(mu_);
    outClosed_ = true;
    slot_.reset();
    closeReq_.reset();
    ended_ = true;
    endErr_ = std::move(err);
    reconnect_ = reconnect;
    endReports_ = std::move(reports);
  }
  cv_.notify_all();
  endCv_.notify_all();
}

void Conn::readLoop() {
  for (;;) {
    auto msg = readOne();
    if (!msg) {
      const Error& err = msg.error();
      auto* ce = err.As<CloseError>();
      if (ce != nullptr && ce->Code != 1000 && ce->Code != 1001 && ce->Code != 1006) {
        auto e = Error::Wrap("read failed", err);
        Log()->Error(e.Text());
        hooks_.report(e);
      }
      postForceClose(err);
      break;
    }
    Log()->Debugf("received {} bytes", msg->size());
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
    endHandled_ = true;
  }
  endCv_.notify_all();
}

void Conn::WaitEnded() {
  std::unique_lock lk(mu_);
  endCv_.wait(lk, [&] { return endHandled_; });
}

std::string HostHeader(const URL& u) {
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
