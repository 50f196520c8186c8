#pragma once
// A scripted OPC UA peer on 127.0.0.1 for answers a real server never gives: each
// accepted connection runs the script, which reads the client's chunks and writes bytes.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "scales/opcua/ua_binary.h"
#include "scales/opcua/ua_crypto.h"
#include "scales/opcua/ua_services.h"

namespace opcuatest {

struct ClientChunk {
  std::string type;  // "HEL", "OPN", "MSG", "CLO"
  char chunkType = 'F';
  uint32_t requestId = 0;
  std::string policy;  // OPN: the security policy URI
  std::string body;    // after the sequence header (security None only); HEL: the message
};

class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  // The next chunk of the client; type "" when the client closed or 5 s passed.
  ClientChunk Read();
  void Send(const std::string& bytes);
  // Ends the connection from our side.
  void Close();

  // Answers the Hello with an Acknowledge of the given receive buffer size.
  void Ack(uint32_t receiveBuffer = 65535);
  // Answers an OpenSecureChannel request (security None).
  void OpenResponse(uint32_t requestId);
  // One MSG chunk of security None carrying (part of) a response body.
  void Msg(uint32_t requestId, const std::string& body, char chunkType = 'F');

 private:
  int fd_;
  uint32_t seq_ = 1;
};

class FakeServer {
 public:
  explicit FakeServer(std::function<void(Peer&)> script);
  ~FakeServer();
  int Port() const { return port_; }
  std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Chunk and message bytes for scripts.
std::string ChunkBytes(const std::string& type, char chunkType, const std::string& payload);
std::string ResponseHeaderBytes(uint32_t typeId, uint32_t status = 0);
std::string EndpointsResponse(const std::vector<scales::opcua::EndpointDescription>& eps);

}  // namespace opcuatest
