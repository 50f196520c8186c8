#include "scales/service.h"

#include <cmath>

#include "logging/log.h"
#include "scales/numbers.h"
#include "scales/tcp.h"
#include "scales/terminal.h"

namespace scales {

Measurement MakeMeasurement(std::string weightText, double readingWeight, std::optional<std::int64_t> seqNumber) {
  Measurement m;
  m.weight = ParseFloat(weightText);
  m.weightText = std::move(weightText);
  m.readingWeight = readingWeight;
  m.seqNumber = seqNumber;
  return m;
}

common::Status CheckFinite(const Measurement& m) {
  if (m.weight && std::isfinite(*m.weight) && std::isfinite(m.readingWeight)) return common::Ok();
  WeightTextDetail d;
  d.text = m.weightText;
  std::string text = m.weight ? fmt::format("parsing {:?}: value out of range", m.weightText) : m.weight.error().Text();
  return common::Fail(common::Error::WithDetail(std::move(text), std::move(d)));
}

common::Result<std::unique_ptr<Conn>> DialTerminal(const std::string& host, const std::string& port, const Timeouts& t,
                                                   const char* connected) {
  auto conn = Conn::Dial(host, port, t.connect);
  if (!conn) {
    logging::Log().Warn("Error connecting to scale: " + conn.error().Text());
    return common::Fail(common::Error::Wrapped("error connecting to scale", conn.error()));
  }
  logging::Log().Info(connected);
  return std::make_unique<Conn>(std::move(*conn));
}

common::Result<std::string> Service::Sample() {
  auto r = RequestValue();
  if (!r) return common::Fail(r.error());
  return Describe(*r);
}

bool ProbeTCP(const std::string& host, const std::string& port, std::chrono::nanoseconds timeout, bool keepAlive) {
  auto conn = Conn::Dial(host, port, timeout, keepAlive);
  if (!conn) {
    logging::Log().Warn("Error connecting to scale: " + conn.error().Text());
    return false;
  }
  conn->Close();
  return true;
}

}  // namespace scales
