/*
 * Fetches one weighing per TCP connection from a Rhewa terminal and turns it into a reading.
 * RequestValue dials through ConnectScale and hands the schema to ReadOnce, which calls ReadScale:
 * that sends the command, collects the frame, closes the connection and decodes the text. Measure
 * and Describe later work on the stored reading alone, without the terminal. A failed connection
 * is reported under ErrorCodeConnection, while a record that cannot be decoded fails with a plain
 * text error.
 */
#include "scales/rhewa/rhewa.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "scales/numbers.h"
#include "scales/rhewa/terminal_time.h"
#include "scales/terminal.h"
#include "scales/units.h"

namespace scales::rhewa {

namespace {

bool endsWithETX(const std::string& f) {
  return f.size() >= 3 && f[f.size() - 3] == '\x03' && f[f.size() - 2] == '\r' && f[f.size() - 1] == '\n';
}

std::string listText(const std::vector<std::string>& parts) {
  return "[" + fmt::format("{}", fmt::join(parts, " ")) + "]";
}

}  // namespace

common::Result<ScaleSchema> ConnectScale(const configs::Rhewa& config, const DriverSettings& t) {
  auto conn = DialTerminal(config.IpAddress, config.Port, t);
  if (!conn) return common::Fail(conn.error());
  return ScaleSchema(std::move(*conn), t);
}

common::Result<std::string> ScaleSchema::readScaleRaw(std::chrono::nanoseconds timeout) {
  // One deadline covers both the write and the read: with a time-out of 5 s, a write that takes 1
  // s leaves 4 s for the answer.
  const auto deadline = Clock::now() + timeout;
  if (!conn_) return common::Fail(NoConnection<Error>());
  // a failed write shows up as a time-out or read failure below
  (void)conn_->Write(kCommand, deadline);
  std::string frame;
  bool tooLong = false;
  auto st = conn_->ReadFrame(deadline, [&](char c) {
    frame += c;
    if (endsWithETX(frame)) return true;
    // The end mark is tested first, so a frame that completes exactly at kMaxFrameBytes still
    // counts as whole; tooLong is set only when the limit is reached without it.
    tooLong = frame.size() >= kMaxFrameBytes;
    return tooLong;
  });
  if (st && tooLong) st = common::Fail(FrameTooLong());
  if (!st) return common::Fail(FrameReadError<Error>(st.error(), timeout));
  return frame;
}

common::Result<Scale_Type_RHEWA> ScaleSchema::parseScale(const std::string& raw) const {
  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    size_t semi = raw.find(';', from);
    // Empty fields are kept so that positions stay fixed: "a;;b" gives three parts, the middle one
    // empty.
    parts.emplace_back(raw.substr(from, semi == std::string::npos ? std::string::npos : semi - from));
    if (semi == std::string::npos) break;
    from = semi + 1;
  }
  // Index 10 (net weight) is the highest one used below, hence at least 11 parts; further fields
  // are ignored.
  if (parts.size() < 11) return common::Fail(common::Errorf("invalid scale data: {}", raw));
  for (auto& p : parts) p = std::string(TrimSpace(p));
  logging::Log().Debugf("parts: {}", listText(parts));

  Scale_Type_RHEWA r;
  // A bad date or time only logs a warning, unlike the numbers below, whose failure rejects the
  // whole record.
  r.Timestamp = ParseTerminalDateTime(parts[2], parts[3]);
  auto seq = ParseInt(parts[1]);
  if (!seq) {
    logging::Log().Errorf("Error converting seqNr to int: {}", seq.error().Text());
    return common::Fail(common::Errorf("invalid scale data: {} sequenceNumber not readable at pos:1", raw));
  }
  r.SeqNumber = *seq;
  auto net = ParseFloat(parts[10]);
  if (!net) {
    logging::Log().Errorf("Error converting weight_net to float: {}", net.error().Text());
    return common::Fail(common::Errorf("invalid scale data: {} weight_net not readable at pos:10", raw));
  }
  r.Weight_net = *net;
  auto gross = ParseFloat(parts[8]);
  if (!gross) {
    logging::Log().Errorf("Error converting weight_gross to float: {}", gross.error().Text());
    return common::Fail(common::Errorf("invalid scale data: {} weight_gross not readable at pos:8", raw));
  }
  r.Weight_gross = *gross;
  r.Unit = parts[7];
  return r;
}

common::Result<Scale_Type_RHEWA> ScaleSchema::ReadScale() {
  auto raw = readScaleRaw(timeouts_.read);
  // Closed before the result is looked at, so a failed read releases the connection too.
  if (conn_) conn_->Close();
  if (!raw) return common::Fail(raw.error());
  auto r = parseScale(*raw);
  if (!r) return r;
  // Only the gross weight is converted, so from here on Unit belongs to Weight_gross and no longer
  // describes Weight_net.
  auto [value, unit] = ConvertToSIUnitStrict(r->Weight_gross, r->Unit);
  r->Weight_gross = value;
  r->Unit = unit;
  return r;
}

bool ScaleService::CheckConnection() { return ProbeTCP(Config.IpAddress, Config.Port, Limits.probe, false); }

common::Result<Reading> ScaleService::RequestValue() { return ReadOnce<Error>(ConnectScale(Config, Limits)); }

common::Result<Measurement> ScaleService::Measure(const Reading& reading) const {
  return MeasureAs<Scale_Type_RHEWA>(*this, reading, [](const Scale_Type_RHEWA& r) {
    return Measurement{.weight = r.Weight_gross, .seqNumber = r.SeqNumber, .decimals = 2};
  });
}

std::string ScaleService::Describe(const Reading& reading) const {
  const auto* v = std::any_cast<Scale_Type_RHEWA>(&reading);
  return v ? fmt::format("weight {} {}, seqNumber {}", v->Weight_gross, v->Unit, v->SeqNumber) : "read";
}

std::optional<int> ScaleService::CaptureCode(const common::Error& e) const {
  if (const auto* d = e.As<Error>()) return d->Code;
  return std::nullopt;
}

}  // namespace scales::rhewa
