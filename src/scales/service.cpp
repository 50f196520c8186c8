#include "scales/service.h"

#include <charconv>
#include <cmath>

#include "logging/log.h"
#include "scales/numbers.h"
#include "scales/tcp.h"
#include "scales/terminal.h"

namespace scales {

std::string WeightText(const Measurement& m) {
  if (m.terminalText) return *m.terminalText;
  if (m.decimals) return fmt::format("{:.{}f}", m.weight, *m.decimals);
  return fmt::format("{}", m.weight);
}

double WeightAsSent(const Measurement& m) {
  // The shortest text and the terminal's own read as the weight itself.
  if (!m.decimals) return m.weight;
  // The number of the text itself: weight * 100 would round in binary first, and the text
  // rounds an exact tie (0.125) to even ("0.12").
  const std::string digits = WeightText(m);
  double v = m.weight;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return v;
}

common::Error WeightTextError(std::string text, const common::Error& why) {
  WeightTextDetail d;
  d.text = std::move(text);
  return common::Error::WithDetail(why.Text(), std::move(d));
}

common::Status CheckFinite(const Measurement& m) {
  if (std::isfinite(m.weight)) return common::Ok();
  const std::string text = WeightText(m);
  // In the parser's own words for "inf" or "nan", which it never takes.
  auto parsed = ParseFloat(text);
  return common::Fail(
      WeightTextError(text, parsed ? common::Errorf("parsing {:?}: value out of range", text) : parsed.error()));
}

common::Result<std::unique_ptr<Conn>> DialTerminal(const std::string& host, const std::string& port, const DriverSettings& t,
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

common::Status TryConnect(const std::string& host, const std::string& port, std::chrono::nanoseconds timeout) {
  auto conn = Conn::Dial(host, port, timeout);
  if (!conn) return common::Fail(conn.error());
  return common::Ok();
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
