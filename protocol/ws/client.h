#pragma once
// WebSocket client transport: one connection to the central system with keep-alive
// pings, a pong-driven read deadline and automatic reconnection with back-off.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "ws/error.h"

namespace ws {

using Duration = std::chrono::nanoseconds;

struct ClientTimeoutConfig {
  Duration WriteWait = std::chrono::seconds(10);
  Duration HandshakeTimeout = std::chrono::seconds(30);
  Duration PongWait = std::chrono::seconds(60);  // 0: no read deadline
  Duration PingPeriod = std::chrono::seconds(54);
  int RetryBackOffRepeatTimes = 5;
  int RetryBackOffRandomRange = 15;  // in units of RetryBackOffRandomUnit, inclusive
  Duration RetryBackOffWaitMinimum = std::chrono::seconds(10);
  // Unit of the random part of a reconnection delay; lets tests run in milliseconds.
  Duration RetryBackOffRandomUnit = std::chrono::seconds(1);
};

ClientTimeoutConfig NewClientTimeoutConfig();

// Reconnection delays: the first wait, and the wait after a failed attempt.
// rnd(n) draws a uniform integer in [0, n].
using RandomFn = std::function<int(int)>;
Duration FirstBackOff(const ClientTimeoutConfig& c, const RandomFn& rnd);
Duration NextBackOff(const ClientTimeoutConfig& c, Duration delay, int attempt, const RandomFn& rnd);

// TLS client settings: trusted roots and an optional client certificate.
struct TLSConfig {
  bool UseSystemRoots = true;
  std::vector<std::string> RootCAsPEM;  // extra trusted roots (PEM text); they extend the system pool
  std::string ClientCertPEM;            // client certificate chain (PEM), empty for none
  std::string ClientKeyPEM;
  std::string ServerName;               // name to verify; the URL's host when empty
  bool InsecureSkipVerify = false;
};

// Number of certificates in a PEM text that can be used as trusted roots.
int CountPEMCertificates(const std::string& pem);
// Checks that the settings can be loaded (certificates, key and their match).
Status CheckTLSConfig(const TLSConfig& cfg);

// What a dial option may change before every connection attempt.
struct Dialer {
  int ReadBufferSize = 1024;
  int WriteBufferSize = 1024;
  Duration HandshakeTimeout{};
  std::vector<std::string> Subprotocols;
  std::optional<TLSConfig> TLS;
};
using DialOption = std::function<void(Dialer&)>;

// A parsed ws:// or wss:// URL.
struct URL {
  std::string Scheme;
  std::string Host;  // without brackets for IPv6
  std::string Port;  // empty when not given
  std::string Path;
  std::string RawQuery;
  std::string Text;
};
Result<URL> ParseURL(const std::string& text);
// Last element of a URL path: trailing slashes dropped, "/" for only slashes, "." for empty.
std::string PathBase(const std::string& path);

struct TLSConnectionState {
  std::string Version;
  std::string Cipher;
  std::string PeerSubject;
};

// Errors reported by the transport for a consumer that asked for them.
class ErrorQueue {
 public:
  explicit ErrorQueue(size_t capacity = 1) : capacity_(capacity ? capacity : 1) {}
  // Waits while full; false when the queue was closed.
  bool Push(Error e);
  // Never waits: false when full or closed (the error is dropped).
  bool TryPush(Error e);
  // Waits for an error; none when closed and drained, or when the wait timed out.
  std::optional<Error> Pop(std::optional<Duration> timeout = std::nullopt);
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> items_;
  size_t capacity_;
  bool closed_ = false;
};

using MessageHandler = std::function<Status(const std::string& data)>;
// Sees every message on the connection's io thread as it arrives, before the message
// handler. Returns none to pass the message on to the message handler (which runs one
// message at a time, in arrival order), or the outcome of handling it right there. It
// must not block: it runs where pings, pongs and writes are served.
using FastPathHandler = std::function<std::optional<Status>(const std::string& data)>;
// Told once whether a handed-over frame was written (true) or the connection ended first.
using WrittenHandler = std::function<void(bool written)>;
using DisconnectedHandler = std::function<void(const std::optional<Error>& err)>;
using ReconnectedHandler = std::function<void()>;

// What the protocol client needs of a transport.
class WsClient {
 public:
  virtual ~WsClient() = default;
  virtual void AddOption(DialOption option) = 0;
  virtual std::shared_ptr<ErrorQueue> Errors() = 0;
  virtual bool IsConnected() = 0;
  virtual void SetBasicAuth(const std::string& user, const std::string& password) = 0;
  virtual void SetDisconnectedHandler(DisconnectedHandler h) = 0;
  virtual void SetHeaderValue(const std::string& key, const std::string& value) = 0;
  virtual void SetMessageHandler(MessageHandler h) = 0;
  virtual void SetReconnectedHandler(ReconnectedHandler h) = 0;
  virtual void SetRequestedSubProtocol(const std::string& subProto) = 0;
  virtual void SetTimeoutConfig(const ClientTimeoutConfig& config) = 0;
  virtual Status Start(const std::string& url) = 0;
  virtual void StartWithRetries(const std::string& url) = 0;
  virtual void Stop() = 0;
  virtual Status Write(const std::string& data) = 0;
  // Write, and tell `written` (when the hand-over succeeded) once the frame is out.
  virtual Status WriteThen(const std::string& data, WrittenHandler written) {
    auto st = Write(data);
    if (st && written) written(true);
    return st;
  }
  virtual void SetFastPathHandler(FastPathHandler h) {}
  // Stop, then wait until the end of the connection has been handled (the
  // disconnected handler ran, a reconnection loop ended).
  virtual void StopAndWait() { Stop(); }
};

namespace detail {
class Conn;
struct LoopToken;
}  // namespace detail

class Client : public WsClient {
 public:
  Client();
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void AddOption(DialOption option) override;
  std::shared_ptr<ErrorQueue> Errors() override;
  bool IsConnected() override;
  void SetBasicAuth(const std::string& user, const std::string& password) override;
  void SetDisconnectedHandler(DisconnectedHandler h) override;
  void SetHeaderValue(const std::string& key, const std::string& value) override;
  void SetMessageHandler(MessageHandler h) override;
  void SetReconnectedHandler(ReconnectedHandler h) override;
  void SetRequestedSubProtocol(const std::string& subProto) override;
  void SetTimeoutConfig(const ClientTimeoutConfig& config) override;
  Status Start(const std::string& url) override;
  // Keeps trying Start with the back-off delays until connected or stopped.
  void StartWithRetries(const std::string& url) override;
  void Stop() override;
  Status Write(const std::string& data) override;
  Status WriteThen(const std::string& data, WrittenHandler written) override;
  void SetFastPathHandler(FastPathHandler h) override;
  void StopAndWait() override;

  ClientTimeoutConfig TimeoutConfig();
  // Id and peer of the current connection (empty when none).
  std::string ID();
  std::string RemoteAddr();
  std::optional<TLSConnectionState> TLSState();
  // Source of the random part of the back-off (tests make it predictable).
  void SetRandomSource(RandomFn rnd);

 private:
  Status startAttempt(const std::string& url, const std::shared_ptr<detail::LoopToken>& loop);
  void connectionEnded(const std::shared_ptr<detail::Conn>& conn, const std::optional<Error>& err,
                       bool reconnect);
  void reconnectLoop(const std::shared_ptr<detail::LoopToken>& token);
  void report(const Error& e);
  void reportNow(const Error& e);  // from the io thread: drops when the queue is full
  int draw(int n);
  void reapFinished();

  std::shared_ptr<detail::Conn> webSocket_;
  std::optional<URL> url_;
  MessageHandler messageHandler_;
  FastPathHandler fastPath_;
  std::vector<DialOption> dialOptions_;
  std::vector<std::pair<std::string, std::string>> header_;
  ClientTimeoutConfig timeoutConfig_;
  bool connected_ = false;
  DisconnectedHandler onDisconnected_;
  ReconnectedHandler onReconnected_;
  std::mutex mutex_;
  std::shared_ptr<ErrorQueue> errC_;
  std::shared_ptr<detail::LoopToken> reconnectC_;

  RandomFn random_;
  std::mt19937_64 rng_{std::random_device{}()};
  std::vector<std::shared_ptr<detail::Conn>> conns_;  // every connection whose threads may still run
  bool destroying_ = false;
};

std::shared_ptr<Client> NewClient();
std::shared_ptr<Client> NewTLSClient(const TLSConfig& tls);

// The module logger of the transport (a VoidLogger unless replaced).
void SetLogger(std::shared_ptr<pakto::logging::Logger> l);
std::shared_ptr<pakto::logging::Logger> Log();

}  // namespace ws
