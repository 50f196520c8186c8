#pragma once
// Plays a scale terminal on a TCP port: a Rhewa terminal (answers <FP0>), a Systec/Toledo
// terminal (continuous output) or an RLWS indicator (continuous output, or a demand port that
// answers SF#1, KPRINT and ALIBI.COUNT), with faults for testing the gateway's error paths.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace scalesim {

enum class Kind { Rhewa, Systec, RLWS, Script };
enum class Fault {
  None,
  Silent,      // accepts and reads, never sends
  HalfFrame,   // sends the first half of a frame, then nothing
  Slow,        // sends each byte after a delay
  CloseEarly,  // sends the first half of a frame, then closes
};
enum class RLWSPort { Stream, Demand };

struct Options {
  Kind kind = Kind::Rhewa;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port

  double weight = 1234;     // gross weight
  double tare = 0;          // Rhewa: net = gross - tare
  std::string unit = "kg";  // Rhewa/Systec unit text; RLWS unit letter (K, L, T, G, O)
  std::int64_t seq = 1;     // Rhewa sequence number of the first answer, counts up
  std::string date;         // Rhewa date text; empty: today (DD.MM.YYYY, UTC)
  std::string time;         // Rhewa time text; empty: now (HH:MM:SS, UTC)

  RLWSPort rlwsPort = RLWSPort::Stream;
  int motionFrames = 0;       // RLWS frames reporting motion (M) before the weight settles
  double motionStep = 6;      // the weight of motion frame i is weight - (motionFrames - i) * step
  char weightType = 'G';
  std::int64_t alibiCount = 56;  // records in the alibi memory; KPRINT stores one more
  std::string countText;      // ALIBI.COUNT answer body instead of the counter

  std::chrono::milliseconds period{100};  // continuous output interval
  std::string frame;  // replaces every frame (Rhewa answer, Systec or RLWS frame) when set
  std::string script;             // Script: bytes sent once on connect
  bool closeAfterScript = false;  // Script: close after sending

  Fault fault = Fault::None;
  std::chrono::milliseconds slowDelay{50};
};

// Frames as the simulator sends them.
std::string RhewaFrame(const Options& o, std::int64_t seq);
std::string SystecFrame(const Options& o);
std::string RLWSFrame(double weight, char unit, char weightType, char status, const char* end = "\r\n");

class Simulator {
 public:
  // Listens at once; nullptr and the reason in *error when that fails.
  static std::unique_ptr<Simulator> Start(const Options& o, std::string* error = nullptr);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Closes every connection and joins every thread.
  void Stop();
  std::uint16_t Port() const;
  // Every byte received so far, all connections.
  std::string Received() const;
  int Connections() const;

  struct State;

 private:
  explicit Simulator(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Parses "none|silent|half|slow|close" and "rhewa|systec|rlws".
bool ParseFault(const std::string& s, Fault* out);
bool ParseKind(const std::string& s, Kind* out);
// "\x02", "\r", "\n", "\t", "\\" escapes in a command-line text.
std::string Unescape(const std::string& s);

}  // namespace scalesim
