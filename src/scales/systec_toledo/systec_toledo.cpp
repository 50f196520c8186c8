#include "scales/systec_toledo/systec_toledo.h"

#include "logging/log.h"

namespace scales::systec_toledo {

namespace {
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

common::Result<ScaleSchema> ConnectScale(const configs::SystecToledo& config, const Timeouts& t) {
  auto conn = Conn::Dial(config.IpAddress, config.Port, t.connect);
  if (!conn) {
    logging::Log().Warn("Error connecting to scale: " + conn.error().Text());
    return common::Fail(common::Error::Wrapped("error connecting to scale", conn.error()));
  }
  logging::Log().Info("Connected to scale");
  return ScaleSchema(std::make_unique<Conn>(std::move(*conn)), t);
}

common::Result<std::string> ScaleSchema::readScaleRaw(std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!conn_) return common::Fail(MakeError<Error>(ErrorCodeReadFailure, "failed to read scale", common::Error("connection is nil")));
  std::string frame;
  auto st = conn_->ReadBetween(deadline, '\x02', '\r', frame);
  if (!st) {
    if (IsTimeout(st.error()))
      return common::Fail(MakeError<Error>(ErrorCodeReadTimeout, "timeout after " + common::FormatDuration(timeout)));
    logging::Log().Infof("Error while reading: {}", st.error().Text());
    return common::Fail(MakeError<Error>(ErrorCodeReadFailure, "failed to read scale", st.error()));
  }
  return frame;
}

common::Result<Scale_Type_Systec> ScaleSchema::parseScale(const std::string& raw) const {
  if (raw.size() < 2) return common::Fail("message too short");
  if (raw.front() != '\x02' || raw.back() != '\r') return common::Fail("fehlende Start- oder Endmarkierung");
  std::vector<std::string> fields;
  std::string cur;
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (isSpace(c)) {
      if (!cur.empty()) fields.push_back(std::move(cur));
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
  if (conn_) conn_->Close();
  if (!raw) return common::Fail(raw.error());
  return parseScale(*raw);
}

bool ScaleService::CheckConnection() { return ProbeTCP(Config.IpAddress, Config.Port, Limits.probe); }

common::Result<Reading> ScaleService::RequestValue() {
  auto schema = ConnectScale(Config, Limits);
  if (!schema) return common::Fail(MakeError<Error>(ErrorCodeConnection, "Error connecting to scale", schema.error()));
  auto r = schema->ReadScale();
  if (!r) return common::Fail(r.error());
  return Reading(std::move(*r));
}

}  // namespace scales::systec_toledo
