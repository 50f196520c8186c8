#pragma once
// OPC UA over TCP: the connection (Hello/Acknowledge) and one secure channel on it,
// with security None or Basic256Sha256 SignAndEncrypt. One request at a time; every
// socket operation waits at most until its deadline.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "scales/opcua/ua_crypto.h"
#include "scales/opcua/ua_services.h"

namespace scales::opcua {

struct ChannelOptions {
  // TCP connect plus Hello/Acknowledge. Not given by the controllers' documentation;
  // 10 s leaves room for a slow controller and still ends a capture on a dead one.
  std::chrono::milliseconds connectTimeout{10000};
  // One request and its complete answer (OpenSecureChannel, every service call).
  std::chrono::milliseconds requestTimeout{10000};
  // Largest chunk we accept, announced in Hello.
  uint32_t receiveBufferSize = 65535;
  // Largest answer we accept (all chunks together) and its number of chunks.
  uint32_t maxMessageSize = 4u << 20;
  uint32_t maxChunkCount = 256;
  uint32_t channelLifetimeMs = 600000;
  // Cancels waits when done; none when null.
  common::ContextPtr context;
};

struct ChannelSecurity {
  MessageSecurityMode mode = MessageSecurityMode::None;
  std::string policyUri = std::string(kPolicyNone);
  std::string serverCertificate;  // DER; required when secured
  std::string clientCertificate;  // DER
  PKey clientKey;
};

struct EndpointAddress {
  std::string host;
  std::string port;
};
// "opc.tcp://host:port[/path]"; IPv6 hosts in brackets.
common::Result<EndpointAddress> ParseEndpointUrl(std::string_view url);

class TcpConn;

class SecureChannel {
 public:
  // Connects to the endpoint and opens a secure channel.
  static common::Result<std::unique_ptr<SecureChannel>> Open(const std::string& endpointUrl, ChannelSecurity security,
                                                             ChannelOptions options);
  // The same on a connected socket, which the channel then owns (tests and fuzzing).
  static common::Result<std::unique_ptr<SecureChannel>> OpenOnSocket(int fd, const std::string& endpointUrl,
                                                                     ChannelSecurity security,
                                                                     ChannelOptions options);
  ~SecureChannel();
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;

  // Sends one request body (type id first) and waits for its answer. A service fault or
  // a bad service result comes back as an error carrying the status code.
  common::Result<Response> Request(const std::string& body);
  // Sends CloseSecureChannel (no answer is awaited) and closes the socket.
  void Close();

  uint32_t NextRequestHandle() { return ++requestHandle_; }
  const ChannelOptions& Options() const { return options_; }
  const ChannelSecurity& Security() const { return security_; }
  bool Secured() const { return security_.mode != MessageSecurityMode::None; }
  const std::string& EndpointUrl() const { return endpointUrl_; }

 private:
  SecureChannel(std::unique_ptr<TcpConn> conn, std::string endpointUrl, ChannelSecurity security,
                ChannelOptions options);
  struct Chunk;
  struct Received;
  using Deadline = std::chrono::steady_clock::time_point;

  common::Status hello(Deadline deadline);
  common::Status openChannel();
  common::Result<Chunk> readChunk(Deadline deadline);
  common::Result<Received> unwrapAsymmetric(const Chunk& c);
  common::Result<Received> unwrapSymmetric(const Chunk& c);
  common::Status checkSequence(uint32_t seq);
  common::Status sendSymmetric(std::string_view type, std::string_view body, uint32_t requestId, Deadline deadline);
  common::Result<std::string> buildSymmetricChunk(std::string_view type, char chunkType, std::string_view body,
                                                  uint32_t requestId);
  common::Result<std::string> buildAsymmetricChunk(std::string_view body, uint32_t requestId);
  common::Result<std::string> receiveMessage(uint32_t requestId, bool asymmetric, Deadline deadline);
  common::Result<Response> decode(const std::string& body);
  common::Status broken(common::Error e);

  std::unique_ptr<TcpConn> conn_;
  std::string endpointUrl_;
  ChannelSecurity security_;
  ChannelOptions options_;
  PKey serverKey_;

  uint32_t sendChunkMax_ = 8192;  // the server's receive buffer
  uint32_t serverMaxMessage_ = 0;
  uint32_t serverMaxChunks_ = 0;

  uint32_t channelId_ = 0;
  uint32_t tokenId_ = 0;
  uint32_t sequence_ = 0;
  bool haveServerSequence_ = false;
  uint32_t serverSequence_ = 0;
  uint32_t requestId_ = 0;
  uint32_t requestHandle_ = 0;
  bool broken_ = false;
  common::Error brokenError_;

  std::string clientNonce_;
  std::string clientSigningKey_, clientEncryptingKey_, clientIv_;
  std::string serverSigningKey_, serverEncryptingKey_, serverIv_;
};

}  // namespace scales::opcua
