#pragma once
// A small central system for tests and commissioning: a WebSocket server on
// 127.0.0.1 that accepts a gateway on any path, checks its subprotocol and Basic
// credentials, records every frame, sends frames on demand and answers calls.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace cs {

using Duration = std::chrono::milliseconds;

template <class NextLayer>
class Session;

struct ServerOptions {
  // Required subprotocol, chosen in the answer; empty accepts a request without one.
  std::string Subprotocol = "pakto1.0";
  // Required Basic credentials; none accepts any (or no) Authorization.
  std::optional<std::pair<std::string, std::string>> BasicAuth;
  // Answer every upgrade with this HTTP status and body (0: accept).
  int RefuseStatus = 0;
  std::string RefuseBody;
  // TLS: server certificate and key; when ClientCAPEM is set a client certificate
  // signed by it is required.
  bool TLS = false;
  std::string CertPEM;
  std::string KeyPEM;
  std::string ClientCAPEM;
  // false: sessions never read after the handshake, so pings go unanswered.
  bool AnswerPings = true;
  // Port on 127.0.0.1; 0 picks an ephemeral one.
  uint16_t ListenPort = 0;
};

struct SessionInfo {
  int Id = 0;
  std::string Path;
  std::string Authorization;
  std::string RequestedProtocols;
  std::string ClientCertSubject;
  bool Open = false;
  int CloseCode = 0;  // code of the client's close frame, 0 when none arrived
  int PingsReceived = 0;
};

struct Frame {
  int Session = 0;
  std::string Text;
  std::chrono::steady_clock::time_point At;
};

struct HandshakeRecord {
  std::string Path;
  std::string Authorization;
  std::string RequestedProtocols;
  int Status = 0;  // 101 when upgraded
};

class Server {
 public:
  // Replies to one received frame (text frames to send back, possibly none).
  using Handler = std::function<std::vector<std::string>(int session, const std::string& frame)>;
  // Answers a call [2, id, action, payload]: a payload gives [3, id, payload]; none sends nothing.
  using CallAnswer = std::function<std::optional<nlohmann::json>(const std::string& action, const nlohmann::json& payload)>;

  explicit Server(ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 with an ephemeral port; throws when that fails.
  void Start();
  void Stop();

  uint16_t Port() const { return port_; }
  // ws://127.0.0.1:port or wss://127.0.0.1:port (no path).
  std::string URL() const;

  void SetHandler(Handler h);
  void AnswerCalls(CallAnswer a);
  // Takes effect for sessions that connect afterwards (and after the next read).
  void SetAnswerPings(bool on);
  // Changes the credentials and refusal of later handshakes.
  void SetBasicAuth(std::optional<std::pair<std::string, std::string>> auth);
  void SetRefuse(int status, std::string body);

  // Sends to the newest open session (or the given one); false when there is none.
  bool Send(const std::string& frame);
  bool SendTo(int session, const std::string& frame);
  // Sends a close frame with the code to the newest open session.
  bool Close(int code, const std::string& reason = "");
  // Cuts the TCP connection of the newest open session without a close frame.
  bool Drop();

  std::vector<Frame> Frames() const;
  std::vector<std::string> FrameTexts() const;
  std::vector<SessionInfo> Sessions() const;
  std::vector<HandshakeRecord> Handshakes() const;
  int OpenSessions() const;

  bool WaitFrames(size_t n, Duration timeout) const;
  bool WaitSessions(size_t n, Duration timeout) const;
  bool WaitHandshakes(size_t n, Duration timeout) const;
  // Waits until the newest session has ended (or there is none).
  bool WaitClosed(Duration timeout) const;
  bool WaitFor(const std::function<bool()>& pred, Duration timeout) const;

  struct Impl;

 private:
  friend struct Impl;
  template <class>
  friend class Session;
  ServerOptions opts_;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Frame> frames_;
  std::vector<SessionInfo> sessions_;
  std::vector<HandshakeRecord> handshakes_;
  Handler handler_;
};

// Builds frames of the gateway protocol for tests.
std::string CallFrame(const std::string& id, const std::string& action, const nlohmann::json& payload);
std::string ResultFrame(const std::string& id, const nlohmann::json& payload);
std::string ErrorFrame(const std::string& id, const std::string& code, const std::string& description,
                       const nlohmann::json& details = nlohmann::json::object());

}  // namespace cs
