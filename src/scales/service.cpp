#include "scales/service.h"

#include "logging/log.h"
#include "scales/tcp.h"

namespace scales {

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
