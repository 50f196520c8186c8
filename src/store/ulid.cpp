#include "store/ulid.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <random>

namespace store {

namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::uint64_t kMaxMillis = (std::uint64_t{1} << 48) - 1;

// One generator for the process, seeded once from a cryptographic source. Within one
// millisecond the random part counts up from the previous one, so ULIDs of the same
// tick never collide (a fresh time-seeded generator per call could repeat itself).
class Generator {
 public:
  Generator() {
    std::array<std::uint32_t, 8> seed{};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), sizeof(seed)) != 1) {
      std::random_device rd;
      for (auto& w : seed) w = rd();
    }
    std::seed_seq seq(seed.begin(), seed.end());
    rng_.seed(seq);
  }

  std::string Make(std::uint64_t ms) {
    std::uint16_t hi;
    std::uint64_t lo;
    {
      std::lock_guard lk(mu_);
      if (ms == lastMs_ && !(lastHi_ == UINT16_MAX && lastLo_ == UINT64_MAX)) {
        lo = lastLo_ + 1;
        hi = static_cast<std::uint16_t>(lastHi_ + (lo == 0 ? 1 : 0));
      } else {
        hi = static_cast<std::uint16_t>(rng_());
        lo = rng_();
      }
      lastMs_ = ms;
      lastHi_ = hi;
      lastLo_ = lo;
    }
    // The 128 bits as two halves: 32-bit ARM compilers have no 128-bit integer.
    std::uint64_t h = (ms << 16) | hi, l = lo;
    std::string out(26, '0');
    for (int i = 25; i >= 0; --i) {
      out[static_cast<size_t>(i)] = kCrockford[static_cast<unsigned>(l & 31)];
      l = (l >> 5) | (h << 59);
      h >>= 5;
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::mt19937_64 rng_;
  std::uint64_t lastMs_ = UINT64_MAX;
  std::uint16_t lastHi_ = 0;
  std::uint64_t lastLo_ = 0;
};

Generator& generator() {
  static Generator g;
  return g;
}

}  // namespace

std::string GenerateULID(common::SysTime t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::uint64_t m = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  if (m > kMaxMillis) m = kMaxMillis;
  return generator().Make(m);
}

}  // namespace store
