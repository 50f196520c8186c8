/*
 * Takes one weighing from a terminal that streams frames unasked. ConnectScale opens the
 * connection, ReadScale waits for one STX ... CR frame, closes the connection and picks out the
 * weight text, and Measure later turns that text into a number. A schema serves a single
 * ReadScale, since the connection is closed afterwards; another weighing needs a new ConnectScale.
 */
#include "scales/systec_toledo/systec_toledo.h"

#include "common/ascii.h"
#include "logging/log.h"
#include "scales/numbers.h"
#include "scales/terminal.h"

namespace scales::systec_toledo {

common::Result<ScaleSchema> ConnectScale(const configs::SystecToledo& config, const DriverSettings& t) {
  auto conn = DialTerminal(config.IpAddress, config.Port, t);
  if (!conn) return common::Fail(conn.error());
  return ScaleSchema(std::move(*conn), t);
}

common::Result<std::string> ScaleSchema::readScaleRaw(std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!conn_) return common::Fail(NoConnection<Error>());
  std::string frame;
  auto st = conn_->ReadBetween(deadline, '\x02', '\r', frame);
  if (!st) return common::Fail(FrameReadError<Error>(st.error(), timeout));
  return frame;
}

common::Result<Scale_Type_Systec> ScaleSchema::parseScale(const std::string& raw) const {
  if (raw.size() < 2) return common::Fail("message too short");
  // ReadBetween also succeeds when the peer closes in mid-frame, so a cut-off frame gets this far
  // and is refused for its missing CR.
  if (raw.front() != '\x02' || raw.back() != '\r') return common::Fail("fehlende Start- oder Endmarkierung");
  std::vector<std::string> fields;
  std::string cur;
  // The bounds leave out both markers. Runs of blanks yield no empty fields: STX, "A  12.5 kg", CR
  // gives A, 12.5 and kg, and the weight text is 12.5.
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (common::IsSpaceASCII(static_cast<char>(c))) {
      if (!cur.empty()) fields.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so it is emptied before the next field.
      cur.clear();
    } else {
      cur += static_cast<char>(c);
    }
  }
  if (!cur.empty()) fields.push_back(std::move(cur));
  if (fields.size() < 3) return common::Fail("unerwartetes Nachrichtenformat");
  return Scale_Type_Systec{fields[1]};
}

common::Result<Scale_Type_Systec> ScaleSchema::ReadScale() {
  auto raw = readScaleRaw(timeouts_.read);
  // Closing before the result is checked releases the socket after a failed read too.
  if (conn_) conn_->Close();
  if (!raw) return common::Fail(raw.error());
  return parseScale(*raw);
}

bool ScaleService::CheckConnection() { return ProbeTCP(Config.IpAddress, Config.Port, Limits.probe); }

common::Result<Reading> ScaleService::RequestValue() { return ReadOnce<Error>(ConnectScale(Config, Limits)); }

std::string ScaleService::Describe(const Reading& reading) const {
  const auto* v = std::any_cast<Scale_Type_Systec>(&reading);
  return v ? "weight " + v->Weight_gross : "read";
}

// The weight text goes on exactly as the terminal sent it; the scale numbers nothing.
common::Result<Measurement> ScaleService::Measure(const Reading& reading) const {
  return MeasureAs<Scale_Type_Systec>(*this, reading, [](const Scale_Type_Systec& r) -> common::Result<Measurement> {
    // parseScale does not check that the field is numeric; a text that is no number is first
    // refused here.
    auto weight = ParseFloat(r.Weight_gross);
    if (!weight) return common::Fail(WeightTextError(r.Weight_gross, weight.error()));
    return Measurement{.weight = *weight, .terminalText = r.Weight_gross};
  });
}

}  // namespace scales::systec_toledo
