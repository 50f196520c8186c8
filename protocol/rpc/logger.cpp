/*
 * Holds the module's one logger in an atomic shared pointer, so it can be swapped while other
 * threads log.
 */
#include "rpc/logger.h"

#include <atomic>

namespace paktoj {

namespace {

std::shared_ptr<pakto::logging::Logger> voidLogger() {
  static const auto v = std::make_shared<pakto::logging::VoidLogger>();
  return v;
}

std::atomic<std::shared_ptr<pakto::logging::Logger>>& current() {
  static std::atomic<std::shared_ptr<pakto::logging::Logger>> l{voidLogger()};
  return l;
}

}  // namespace

void SetLogger(std::shared_ptr<pakto::logging::Logger> logger) {
  current().store(logger ? std::move(logger) : voidLogger());
}

// The returned copy keeps the logger alive even if SetLogger replaces it meanwhile.
std::shared_ptr<pakto::logging::Logger> Log() { return current().load(); }

}  // namespace paktoj
