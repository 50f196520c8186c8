/*
 * Hands out ids for outgoing calls from one process-wide, mutex-guarded generator, or from a
 * custom function when one is set.
 */
#include "rpc/message_id.h"

#include <mutex>
#include <random>

namespace paktoj {

namespace {

struct Generator {
  std::mutex mu;
  std::mt19937 rng{std::random_device{}()};
  std::function<std::string()> custom;
};

Generator& generator() {
  static Generator g;
  return g;
}

}  // namespace

std::string NewMessageId() {
  auto& g = generator();
  std::unique_lock<std::mutex> lock(g.mu);
  if (g.custom) {
    // Copied and then called unlocked, so a custom generator may itself call these functions
    // without deadlocking.
    auto custom = g.custom;
    lock.unlock();
    return custom();
  }
  return std::to_string(static_cast<std::uint32_t>(g.rng()));
}

void SetMessageIdGenerator(std::function<std::string()> gen) {
  auto& g = generator();
  std::lock_guard<std::mutex> lock(g.mu);
  g.custom = std::move(gen);
}

}  // namespace paktoj
