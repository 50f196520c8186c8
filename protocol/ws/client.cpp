/*
 * Runs a WebSocket client that keeps at most one live connection and brings it back after a loss.
 * Start and both retry loops go through startAttempt, which parses the URL, dials without holding
 * the mutex, publishes the new connection and hands it hooks that lead back into the client. Those
 * hooks pass messages and errors on and, after a loss, enter reconnectLoop. A LoopToken in
 * reconnectC_ lets Stop, a direct Start or the destructor cancel a dial or a back-off wait.
 * Message and connection handlers are copied under mutex_ and called after it is released.
 */
#include "ws/client.h"

#include <algorithm>
#include <cctype>

#include "ws/connection.h"

namespace ws {

namespace {

std::mutex& loggerMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<pakto::logging::Logger>& moduleLogger() {
  static std::shared_ptr<pakto::logging::Logger> l = std::make_shared<pakto::logging::VoidLogger>();
  return l;
}

// Encodes three bytes as four characters of six bits each: "a:b" gives "YTpi", and the two bytes
// "a:" give "YTo=".
std::string base64(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += tbl[v >> 6 & 63];
    out += tbl[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += tbl[v >> 6 & 63];
    out += '=';
  }
  return out;
}

bool equalFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast keeps bytes above 0x7f from becoming negative, for which std::tolower is
           // undefined.
           return std::tolower((unsigned char)x) == std::tolower((unsigned char)y);
         });
}

// Handshake header fields go out as given: a line break or NUL would end the field and let
// the value write fields (or a request) of its own.
std::optional<Error> badHeaderField(const std::vector<std::pair<std::string, std::string>>& header) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  auto bad = [](const std::string& s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos; };
  for (const auto& [k, v] : header) {
    if (k.empty() || bad(k) || bad(v)) {
      return Error(fmt::format("websocket: handshake header field {:?} carries a line break or NUL", k));
    }
  }
  return std::nullopt;
}

void setHeader(std::vector<std::pair<std::string, std::string>>& h, const std::string& k, const std::string& v) {
  // Replacing a field whose name differs only in case means that a second SetBasicAuth overwrites
  // the first instead of sending two Authorization fields.
  for (auto& [key, val] : h) {
    if (equalFold(key, k)) {
      val = v;
      return;
    }
  }
  h.emplace_back(k, v);
}

}  // namespace

void SetLogger(std::shared_ptr<pakto::logging::Logger> l) {
  std::lock_guard lk(loggerMutex());
  // A null argument puts the VoidLogger back, so callers of Log can use the result without a null
  // check.
  moduleLogger() = l ? std::move(l) : std::make_shared<pakto::logging::VoidLogger>();
}

std::shared_ptr<pakto::logging::Logger> Log() {
  std::lock_guard lk(loggerMutex());
  return moduleLogger();
}

ClientTimeoutConfig NewClientTimeoutConfig() { return ClientTimeoutConfig{}; }

Duration FirstBackOff(const ClientTimeoutConfig& c, const RandomFn& rnd) {
  // With the defaults this is 10 s plus 0 to 15 s; max keeps a negative range from reaching rnd.
  return c.RetryBackOffWaitMinimum + rnd(std::max(0, c.RetryBackOffRandomRange)) * c.RetryBackOffRandomUnit;
}

Duration NextBackOff(const ClientTimeoutConfig& c, Duration delay, int attempt, const RandomFn& rnd) {
  // With the defaults and draws of 0, failed attempts 1 to 4 raise the delay from 10 s to 20, 40,
  // 80 and 160 s; from attempt 5 on it stays at 160 s.
  if (attempt < c.RetryBackOffRepeatTimes)
    return 2 * delay + rnd(std::max(0, c.RetryBackOffRandomRange)) * c.RetryBackOffRandomUnit;
  return delay;
}

Result<URL> ParseURL(const std::string& text) {
  // The path and query go into the request line as they are: a line break there would
  // write fields of its own, so no control character passes (nor into the error text).
  for (char c : text) {
    // The cast matters where char is signed: bytes of UTF-8 text would otherwise be negative and
    // count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(fmt::format("parse {:?}: invalid control character in URL", text));
    }
  }
  auto parseErr = [&](const std::string& why) { return Fail(fmt::format("parse \"{}\": {}", text, why)); };
  auto sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return parseErr("missing protocol scheme");
  URL u;
  u.Text = text;
  u.Scheme = text.substr(0, sep);
  std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  for (char c : u.Scheme) {
    if (!std::isalnum((unsigned char)c) && c != '+' && c != '-' && c != '.') return parseErr("invalid scheme");
  }
  std::string rest = text.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  // Either character ends the authority, so a query may follow the host directly and leaves Path
  // empty.
  auto pathStart = rest.find_first_of("/?");
  std::string authority = rest.substr(0, pathStart);
  std::string tail = pathStart == std::string::npos ? "" : rest.substr(pathStart);
  if (authority.find('@') != std::string::npos) return parseErr("user information in the URL is not supported");
  for (char c : authority) {
    if ((unsigned char)c <= ' ' || c == 0x7f) return parseErr("invalid character in host name");
  }
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    // Brackets protect the colons of an IPv6 host: "[h]:80" gives Host "h" and Port "80", and only
    // a colon may follow the closing bracket.
    auto close = authority.find(']');
    if (close == std::string::npos) return parseErr("missing ']' in host");
    u.Host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return parseErr(fmt::format("invalid port \"{}\" after host", after));
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    u.Host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    u.Host = authority;
  }
  for (char c : port) {
    if (!std::isdigit((unsigned char)c)) return parseErr(fmt::format("invalid port \":{}\" after host", port));
  }
  u.Port = port;
  auto q = tail.find('?');
  u.Path = tail.substr(0, q);
  if (q != std::string::npos) u.RawQuery = tail.substr(q + 1);
  if ((u.Scheme != "ws" && u.Scheme != "wss") || u.Host.empty()) return Fail("malformed ws or wss URL");
  return u;
}

std::string PathBase(const std::string& path) {
  if (path.empty()) return ".";
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return "/";
  // Trailing slashes are gone here, so "/a/b/" has become "/a/b" and yields "b".
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// --- ErrorQueue ---

bool ErrorQueue::TryPush(Error e) {
  std::lock_guard lk(mu_);
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(e));
  // Producers and consumers wait on the same condition variable, so waking just one could pick a
  // thread that cannot proceed.
  cv_.notify_all();
  return true;
}

bool ErrorQueue::Push(Error e) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
  if (closed_) return false;
  items_.push_back(std::move(e));
  cv_.notify_all();
  return true;
}

std::optional<Error> ErrorQueue::Pop(std::optional<Duration> timeout) {
  std::unique_lock lk(mu_);
  auto ready = [&] { return closed_ || !items_.empty(); };
  if (timeout) {
    if (!cv_.wait_for(lk, *timeout, ready)) return std::nullopt;
  } else {
    cv_.wait(lk, ready);
  }
  if (items_.empty()) return std::nullopt;
  Error e = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  return e;
}

void ErrorQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool ErrorQueue::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// --- Client ---

std::shared_ptr<Client> NewClient() { return std::make_shared<Client>(); }

std::shared_ptr<Client> NewTLSClient(const TLSConfig& tls) {
  auto c = std::make_shared<Client>();
  c->AddOption([tls](Dialer& d) { d.TLS = tls; });
  return c;
}

Client::Client() : timeoutConfig_(NewClientTimeoutConfig()) {}

Client::~Client() {
  std::vector<std::shared_ptr<detail::Conn>> conns;
  {
    std::lock_guard lk(mutex_);
    destroying_ = true;
    if (connected_ && webSocket_) webSocket_->RequestClose(1000, "");
    connected_ = false;
    if (reconnectC_) reconnectC_->Close();
    if (errC_) errC_->Close();
    // Taking the list out lets Join run without mutex_, which the connection hooks lock; the hooks
    // also use a raw this, so the threads must finish before the members go.
    conns.swap(conns_);
  }
  for (auto& c : conns) c->Join();
}

void Client::AddOption(DialOption option) {
  std::lock_guard lk(mutex_);
  dialOptions_.push_back(std::move(option));
}

std::shared_ptr<ErrorQueue> Client::Errors() {
  std::lock_guard lk(mutex_);
  // The queue exists only once someone asks for it; until then report and reportNow drop their
  // errors.
  if (!errC_) errC_ = std::make_shared<ErrorQueue>(1);
  return errC_;
}

bool Client::IsConnected() {
  std::lock_guard lk(mutex_);
  return connected_;
}

void Client::SetBasicAuth(const std::string& user, const std::string& password) {
  std::lock_guard lk(mutex_);
  setHeader(header_, "Authorization", "Basic " + base64(user + ":" + password));
}

void Client::SetDisconnectedHandler(DisconnectedHandler h) {
  std::lock_guard lk(mutex_);
  onDisconnected_ = std::move(h);
}

void Client::SetHeaderValue(const std::string& key, const std::string& value) {
  std::lock_guard lk(mutex_);
  setHeader(header_, key, value);
}

void Client::SetMessageHandler(MessageHandler h) {
  std::lock_guard lk(mutex_);
  messageHandler_ = std::move(h);
}

void Client::SetFastPathHandler(FastPathHandler h) {
  std::lock_guard lk(mutex_);
  fastPath_ = std::move(h);
}

void Client::SetReconnectedHandler(ReconnectedHandler h) {
  std::lock_guard lk(mutex_);
  onReconnected_ = std::move(h);
}

void Client::SetRequestedSubProtocol(const std::string& subProto) {
  AddOption([subProto](Dialer& d) {
    // The option runs on each dial, and the search avoids offering a name twice when it was
    // requested twice.
    if (std::find(d.Subprotocols.begin(), d.Subprotocols.end(), subProto) == d.Subprotocols.end())
      d.Subprotocols.push_back(subProto);
  });
}

void Client::SetTimeoutConfig(const ClientTimeoutConfig& config) {
  std::lock_guard lk(mutex_);
  timeoutConfig_ = config;
}

ClientTimeoutConfig Client::TimeoutConfig() {
  std::lock_guard lk(mutex_);
  return timeoutConfig_;
}

std::string Client::ID() {
  std::lock_guard lk(mutex_);
  return webSocket_ ? webSocket_->ID() : "";
}

std::string Client::RemoteAddr() {
  std::lock_guard lk(mutex_);
  return webSocket_ ? webSocket_->RemoteAddr() : "";
}

std::optional<TLSConnectionState> Client::TLSState() {
  std::lock_guard lk(mutex_);
  return webSocket_ ? webSocket_->TLSState() : std::nullopt;
}

void Client::SetRandomSource(RandomFn rnd) {
  std::lock_guard lk(mutex_);
  random_ = std::move(rnd);
}

int Client::draw(int n) {
  // The lock also guards rng_, and random_ runs while it is held, so a random source must not call
  // back into this client.
  std::lock_guard lk(mutex_);
  if (random_) return std::clamp(random_(n), 0, n);
  return std::uniform_int_distribution<int>(0, n)(rng_);
}

Status Client::Start(const std::string& url) { return startAttempt(url, nullptr); }

// A null loop marks a direct Start; the two retry loops pass the token that can cancel them. The
// state is checked three times because the mutex is released for the wait and again for the dial.
Status Client::startAttempt(const std::string& url, const std::shared_ptr<detail::LoopToken>& loop) {
  auto u = ParseURL(url);
  if (!u) return Fail(u.error());
  detail::DialRequest req;
  ClientTimeoutConfig cfg;
  std::shared_ptr<detail::Conn> previous;
  std::shared_ptr<detail::LoopToken> directDial;
  {
    std::lock_guard lk(mutex_);
    if (destroying_) return Fail("client is shutting down");
    // Only one connection is live at a time.
    if (connected_) return Fail("client is already connected");
    url_ = *u;
    // A direct Start takes over from a waiting reconnection loop; its own dial can be
    // cancelled by Stop through a token of its own.
    if (!loop) {
      if (reconnectC_) reconnectC_->Close();
      // Waited for after the mutex is released, since that connection's hooks need it; a call from
      // the connection's own thread skips the wait, which could not end.
      previous = webSocket_;
      directDial = std::make_shared<detail::LoopToken>();
      reconnectC_ = directDial;
    }
  }
  // The end of the previous connection must have been handled (the owner paused what
  // depends on it) before a new one can be reported as up.
  if (previous && !previous->OwnsCurrentThread()) previous->WaitDisconnectHandled();
  {
    std::lock_guard lk(mutex_);
    if (destroying_) return Fail("client is shutting down");
    if (connected_) return Fail("client is already connected");
    cfg = timeoutConfig_;
    req.url = *u;
    req.header = header_;
    req.dialer.HandshakeTimeout = cfg.HandshakeTimeout;
    // Options run after the configured handshake timeout is set, so they can override it; they run
    // under mutex_ and must not call client methods that lock it.
    for (const auto& opt : dialOptions_) opt(req.dialer);
    req.loop = loop ? loop : directDial;
  }
  reapFinished();
  Log()->Info("connecting to server");
  if (auto e = badHeaderField(req.header)) return Fail(*e);
  // The dial runs without mutex_, so Stop and IsConnected are not held up by a slow handshake.
  auto dialed = req.url.Scheme == "wss" ? detail::DialTLS(req) : detail::DialPlain(req);
  if (!dialed) return Fail(dialed.error());
  std::shared_ptr<detail::Conn> conn = *dialed;
  std::shared_ptr<detail::LoopToken> token;
  detail::ConnHooks hooks;
  {
    std::lock_guard lk(mutex_);
    // Stop may have closed the token during the dial; without this check a stopped client would
    // come up connected.
    if (destroying_ || (req.loop && req.loop->IsClosed())) return Fail("client stopped while connecting");
    if (connected_) return Fail("client is already connected");
    webSocket_ = conn;
    conns_.push_back(conn);
    // The new connection gets its own token, which afterEnded hands to reconnectLoop; the one used
    // for dialling has done its work.
    token = std::make_shared<detail::LoopToken>();
    reconnectC_ = token;
    connected_ = true;
    // The hooks go into the connection itself, so a strong pointer in them could keep it alive
    // through itself.
    std::weak_ptr<detail::Conn> weak = conn;
    hooks.fastPath = [this](const std::string& data) -> std::optional<Status> {
      FastPathHandler h;
      {
        std::lock_guard lk2(mutex_);
        h = fastPath_;
      }
      if (!h) return std::nullopt;
      return h(data);
    };
    hooks.reportNow = [this](const Error& e) { reportNow(e); };
    hooks.onMessage = [this](const std::string& data) -> Status {
      MessageHandler h;
      {
        std::lock_guard lk2(mutex_);
        h = messageHandler_;
      }
      if (!h) return {};
      return h(data);
    };
    hooks.report = [this](const Error& e) { report(e); };
    detail::Conn* raw = conn.get();
    hooks.onEnding = [this, raw] {
      std::lock_guard lk2(mutex_);
      // A late end of an older connection must not mark its successor as down.
      if (webSocket_.get() == raw) connected_ = false;
    };
    hooks.onEnded = [this, weak](const std::optional<Error>& err, bool reconnect) {
      connectionEnded(weak.lock(), err, reconnect);
    };
    hooks.afterEnded = [this, token](bool reconnect) {
      if (reconnect) reconnectLoop(token);
    };
  }
  Log()->Infof("connected to server as {}", conn->ID());
  // Run comes last, after mutex_ is released, because the hooks lock it and rely on the state
  // published above.
  conn->Run(std::move(hooks), cfg);
  return {};
}

void Client::connectionEnded(const std::shared_ptr<detail::Conn>&, const std::optional<Error>& err, bool) {
  DisconnectedHandler h;
  {
    std::lock_guard lk(mutex_);
    if (destroying_) return;
    h = onDisconnected_;
  }
  if (h) h(err);
}

void Client::reconnectLoop(const std::shared_ptr<detail::LoopToken>& token) {
  Log()->Info("started automatic reconnection handler");
  auto rnd = [this](int n) { return draw(n); };
  Duration delay = FirstBackOff(TimeoutConfig(), rnd);
  for (int attempt = 1;; attempt++) {
    // Closing the token is how Stop or a direct Start ends this loop.
    if (!token->WaitFor(delay)) return;
    Log()->Infof("reconnecting... attempt {}", attempt);
    std::string url;
    {
      std::lock_guard lk(mutex_);
      if (!url_) return;
      url = url_->Text;
    }
    auto st = startAttempt(url, token);
    if (st) {
      Log()->Info("reconnected successfully to server");
      ReconnectedHandler h;
      {
        std::lock_guard lk(mutex_);
        if (!destroying_) h = onReconnected_;
      }
      if (h) h();
      return;
    }
    if (token->IsClosed()) return;
    auto e = Error::Wrap("reconnection failed", st.error());
    Log()->Error(e.Text());
    // report can block while the one-place queue is full, which holds back the next attempt until
    // someone pops or the queue is closed.
    report(e);
    delay = NextBackOff(TimeoutConfig(), delay, attempt, rnd);
  }
}

void Client::StartWithRetries(const std::string& url) {
  auto token = std::make_shared<detail::LoopToken>();
  {
    std::lock_guard lk(mutex_);
    // Closing the old token ends an earlier loop, so that it does not compete with this one.
    if (reconnectC_) reconnectC_->Close();
    reconnectC_ = token;
  }
  auto rnd = [this](int n) { return draw(n); };
  Duration delay = FirstBackOff(TimeoutConfig(), rnd);
  for (int attempt = 1;; attempt++) {
    // The first attempt is made at once; delays apply only after a failure.
    auto st = startAttempt(url, token);
    if (st || token->IsClosed()) return;
    auto e = Error::Wrap("connection failed", st.error());
    Log()->Error(e.Text());
    report(e);
    if (!token->WaitFor(delay)) return;
    delay = NextBackOff(TimeoutConfig(), delay, attempt, rnd);
  }
}

void Client::Stop() {
  Log()->Info("closing connection to server");
  std::lock_guard lk(mutex_);
  if (connected_) {
    // Cleared at once, so Write is refused from here on even though the closing may still be under
    // way.
    connected_ = false;
    if (webSocket_) webSocket_->RequestClose(1000, "");
  }
  if (reconnectC_) reconnectC_->Close();
  if (errC_) {
    errC_->Close();
    // After the reset, Errors creates a fresh open queue; the consumer must ask again to see
    // errors of a later connection.
    errC_.reset();
  }
}

void Client::StopAndWait() {
  std::shared_ptr<detail::Conn> c;
  {
    std::lock_guard lk(mutex_);
    // Taken before Stop, so that the wait is for this connection and not for one that replaces it.
    c = webSocket_;
  }
  Stop();
  if (c && !c->OwnsCurrentThread()) c->WaitEnded();
}

Status Client::Write(const std::string& data) { return WriteThen(data, nullptr); }

Status Client::WriteThen(const std::string& data, WrittenHandler written) {
  std::shared_ptr<detail::Conn> c;
  {
    std::lock_guard lk(mutex_);
    if (!connected_ || !webSocket_) return Fail(std::string(kNotConnected));
    c = webSocket_;
  }
  return c->Write(data, std::move(written));
}

void Client::report(const Error& e) {
  std::shared_ptr<ErrorQueue> q;
  {
    std::lock_guard lk(mutex_);
    q = errC_;
  }
  // Push may wait for room, and Stop needs mutex_ to close the queue, so holding it here would
  // deadlock.
  if (q) q->Push(e);
}

void Client::reportNow(const Error& e) {
  std::shared_ptr<ErrorQueue> q;
  {
    std::lock_guard lk(mutex_);
    q = errC_;
  }
  if (q) q->TryPush(e);
}

void Client::reapFinished() {
  std::vector<std::shared_ptr<detail::Conn>> done;
  {
    std::lock_guard lk(mutex_);
    auto it = std::stable_partition(conns_.begin(), conns_.end(), [&](const auto& c) {
      // These stay in the list: the current connection, one still running, and one whose thread is
      // making this call, because a thread cannot join itself.
      return c == webSocket_ || !c->Finished() || c->OwnsCurrentThread();
    });
    done.assign(std::make_move_iterator(it), std::make_move_iterator(conns_.end()));
    conns_.erase(it, conns_.end());
  }
  for (auto& c : done) c->Join();
}

}  // namespace ws
