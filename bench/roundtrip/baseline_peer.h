#pragma once
// The baseline of the round-trip benchmark: a WebSocket client that connects to the central
// system like the gateway does and answers every call with a canned confirmation after one
// request/response exchange with the scale terminal. No parsing beyond the call id, no
// database, no logging: what is left is the socket work that any gateway has to do.
#include <cstdint>
#include <memory>
#include <string>

namespace roundtrip {

struct PeerOptions {
  std::uint16_t csPort = 0;     // central system on 127.0.0.1
  std::string path = "/baseline";
  std::string subprotocol = "pakto1.0";
  std::uint16_t scalePort = 0;  // Rhewa terminal on 127.0.0.1
  bool byteReads = false;       // one byte per read, as the drivers read
};

class BaselinePeer {
 public:
  // Connects and completes the handshake, then answers on its own thread; throws on failure.
  explicit BaselinePeer(const PeerOptions& o);
  ~BaselinePeer();
  BaselinePeer(const BaselinePeer&) = delete;
  BaselinePeer& operator=(const BaselinePeer&) = delete;

  // Ends the connection and joins the thread.
  void Stop();
  // Text of the failure that ended the peer early, empty while all is well.
  std::string Failure() const;
  // The kernel's id of the answering thread (for counting its system calls).
  int ThreadId() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace roundtrip
