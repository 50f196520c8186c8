/*
 * Reads weighings from a Rice Lake indicator over TCP, on a new connection for each request.
 * RequestValue picks the path: alibi polls by command until the weight settles, prints and fetches
 * the record count, while stream sends nothing and takes the frames that arrive. Both go through
 * frameRead, which fills the reading from one frame, and both wrap failures in the driver's error
 * codes. Sample has its own short path in alibi mode so that a check leaves no record behind.
 */
#include "scales/rlws/rlws.h"

#include "common/console.h"
#include "logging/log.h"
#include "scales/numbers.h"
#include "scales/terminal.h"
#include "scales/units.h"

namespace scales::rlws {

namespace {

common::Error sendFailure(const char* command, const common::Error& cause) {
  return MakeError<Error>(ErrorCodeWriteFailure, std::string("failed to send ") + command, cause);
}

common::Error readFailure(const common::Error& cause) {
  return MakeError<Error>(ErrorCodeReadFailure, "failed to read scale", cause);
}

// The polling rounds end when the weight has not settled within the limit.
common::Error notStable(std::chrono::nanoseconds limit) {
  // Shares ErrorCodeReadTimeout with a missing answer; only the message tells the two apart.
  return MakeError<Error>(ErrorCodeReadTimeout, "weight still in motion after " + common::FormatDuration(limit));
}

}  // namespace

common::Result<TCP> ConnectScale(const configs::RLWS& config, const DriverSettings& t) {
  auto conn = DialTerminal(config.IpAddress, config.Port, t, "Connected to scale - Rice Lake Weighing Systems");
  if (!conn) return common::Fail(conn.error());
  TCP tcp;
  tcp.Connection = std::move(*conn);
  tcp.WriteTimeout = t.write;
  return tcp;
}

bool ScaleService::CheckConnection() { return ProbeTCP(Config.IpAddress, Config.Port, Limits.probe); }

common::Status ScaleService::frameRead(TCP& tcp, Scale_Type_RLWS& reading, char startByte, char stopByte) {
  auto frame = tcp.ProtocolReader(Limits.read, startByte, stopByte);
  if (!frame) return common::Fail(frame.error());
  // ParseTo is given no frame: it works on what ProtocolReader just left in tcp, so the two calls
  // must stay in this order on the same object.
  if (auto st = tcp.ParseTo(reading); !st) {
    logging::Log().Debugf("Error while parsing Weight: {}", st.error().Text());
    return st;
  }
  return {};
}

common::Result<Scale_Type_RLWS> ScaleService::alibi(TCP& tcp) {
  Scale_Type_RLWS reading;
  if (auto st = tcp.ProtocolCommandWriter("SX"); !st) return common::Fail(sendFailure("SX", st.error()));
  const auto started = Clock::now();
  std::string status = kMotion;
  while (status == kMotion) {
    // Tested only before a round, so a round begun just inside the limit is still finished: the
    // wait can outlast stableWithin by one write and one read.
    if (Clock::now() - started >= Limits.stableWithin) return common::Fail(notStable(Limits.stableWithin));
    if (auto st = tcp.ProtocolCommandWriter("SF#1"); !st) return common::Fail(sendFailure("SF#1", st.error()));
    if (auto st = frameRead(tcp, reading, '\x02', '\r'); !st) return common::Fail(readFailure(st.error()));
    // Only "M" keeps the loop going; an empty status or another letter ends it.
    status = reading.Status;
  }
  // Sent once, and only after the weight has settled, because a print stores an alibi record. A
  // failure further down does not take that record back.
  if (auto st = tcp.ProtocolCommandWriter("KPRINT"); !st) return common::Fail(sendFailure("KPRINT", st.error()));
  (void)tcp.FlushTCPBuffer(Limits.flush);  // the printout is not ours to read
  // The flush has to come before this command, or leftover printout could be read as the count.
  if (auto st = tcp.ProtocolCommandWriter("ALIBI.COUNT"); !st)
    return common::Fail(sendFailure("ALIBI.COUNT", st.error()));
  auto count = tcp.ProtocolReader(Limits.read, '\r', '\r');
  if (!count) return common::Fail(MakeError<Error>(ErrorCodeReadFailure, "failed to read alibi count", count.error()));
  auto n = ParseInt(TrimSpace(*count));
  if (!n) {
    common::PrintLine("Error parsing value: " + n.error().Text() + "\n");
    return common::Fail(MakeError<Error>(ErrorCodeReadFailure, "Error parsing value:", n.error()));
  }
  // A count of 124 gives number 123. Weight and Unit stay as the last SF#1 frame gave them, since
  // only stream converts.
  reading.SeqNumber = *n - 1;
  return reading;
}

common::Result<Scale_Type_RLWS> ScaleService::stream(TCP& tcp, bool untilStable) {
  Scale_Type_RLWS reading;
  const auto started = Clock::now();
  std::string status = kMotion;
  // Actual mode runs the body once and takes the frame whatever its status; stable mode repeats
  // until the status is no longer "M" or the limit is reached.
  do {
    if (untilStable && Clock::now() - started >= Limits.stableWithin) return common::Fail(notStable(Limits.stableWithin));
    if (auto st = frameRead(tcp, reading, '\x02', '\n'); !st) return common::Fail(readFailure(st.error()));
    status = reading.Status;
  } while (untilStable && status == kMotion);
  // Done after the loop, so that only the frame that is returned gets converted.
  auto [value, unit] = ConvertToSIUnit(reading.Weight, reading.Unit);
  reading.Weight = value;
  reading.Unit = unit;
  return reading;
}

// AlibiMode wins when ActualMode is set as well; with neither set, the stream is read until the
// weight is stable.
common::Result<Reading> ScaleService::RequestValue() {
  auto tcp = ConnectScale(Config, Limits);
  if (!tcp) return common::Fail(MakeError<Error>(ErrorCodeConnection, "Error connecting to scale", tcp.error()));
  // the connection closes with `tcp` on every path
  common::Result<Scale_Type_RLWS> r =
      Config.AlibiMode ? alibi(*tcp) : stream(*tcp, /*untilStable=*/!Config.ActualMode);
  if (!r) return common::Fail(r.error());
  return Reading(std::move(*r));
}

namespace {
std::string describe(const Scale_Type_RLWS& v) {
  return fmt::format("weight {} {}, status {}", v.Weight, v.Unit, v.Status.empty() ? "stable" : v.Status);
}
}  // namespace

std::string ScaleService::Describe(const Reading& reading) const {
  const auto* v = std::any_cast<Scale_Type_RLWS>(&reading);
  return v ? describe(*v) : "read";
}

common::Result<std::string> ScaleService::Sample() {
  // The other modes only read, so the base version can run a full request for them.
  if (!Config.AlibiMode) return Service::Sample();
  auto conn = Conn::Dial(Config.IpAddress, Config.Port, Limits.connect);
  if (!conn) return common::Fail("error connecting to scale: " + conn.error().Text());
  TCP tcp;
  tcp.Connection = std::make_unique<Conn>(std::move(*conn));
  tcp.WriteTimeout = Limits.write;
  // One poll without a motion loop: a moving weight is shown with status M instead of being waited
  // for.
  if (auto st = tcp.ProtocolCommandWriter("SF#1"); !st) return common::Fail("failed to send SF#1: " + st.error().Text());
  auto frame = tcp.ProtocolReader(Limits.read, 0x02, 0x0D);
  tcp.Connection->Close();
  if (!frame) return common::Fail("failed to read scale: " + frame.error().Text());
  Scale_Type_RLWS reading;
  if (auto st = tcp.ParseTo(reading); !st) return common::Fail("invalid answer to SF#1: " + st.error().Text());
  return describe(reading) + " (alibi mode: polled, nothing printed)";
}

// Without a number of the indicator's own (alibi mode numbers every weighing, even as 0),
// the capture numbers the weighing.
common::Result<Measurement> ScaleService::Measure(const Reading& reading) const {
  return MeasureAs<Scale_Type_RLWS>(*this, reading, [&](const Scale_Type_RLWS& r) {
    std::optional<std::int64_t> seq;
    // An alibi count of 1 gives number 0, which is a real number there; in the other modes 0 means
    // that none was set.
    if (r.SeqNumber != 0 || Config.AlibiMode) seq = r.SeqNumber;
    return Measurement{.weight = r.Weight, .seqNumber = seq, .decimals = 2};
  });
}

}  // namespace scales::rlws
