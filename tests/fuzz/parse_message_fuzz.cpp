// Any bytes through ParseRawJsonMessage and ParseMessage end in an error or a
// message; every accepted message is written and read back to the same text.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "messages/profiles.h"
#include "rpc/frames.h"

namespace {

// Each unique id is "pending" with a request chosen by its hash, so results and
// errors reach every confirmation decoder.
class AnyPending : public paktoj::PendingRequestLookup {
 public:
  explicit AnyPending(const paktoj::Endpoint& e) {
    for (const auto& p : e.Profiles) {
      for (const auto& [name, f] : p.Features) {
        requests_.push_back(std::dynamic_pointer_cast<const pakto::Request>(f->GetRequestType().New()));
      }
    }
  }
  std::optional<std::shared_ptr<const pakto::Request>> GetPendingRequest(const std::string& id) override {
    std::size_t h = std::hash<std::string>{}(id);
    if (h % 5 == 0) return std::nullopt;
    return requests_[h % requests_.size()];
  }

 private:
  std::vector<std::shared_ptr<const pakto::Request>> requests_;
};

std::string roundTrip(const paktoj::Endpoint& e, AnyPending& pending, const std::string& text) {
  auto raw = paktoj::ParseRawJsonMessage(text);
  if (!raw) std::abort();  // we wrote something we cannot read
  auto msg = e.ParseMessage(*raw, pending);
  if (!msg || !*msg) std::abort();
  auto out = (*msg)->MarshalJSON();
  if (!out) std::abort();
  return *out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const paktoj::Endpoint endpoint(pakto10::Profiles(), pakto::DialectV10);
  static AnyPending pending(endpoint);

  auto raw = paktoj::ParseRawJsonMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!raw) return 0;
  auto msg = endpoint.ParseMessage(*raw, pending);
  if (!msg) {
    if (msg.error().Code.empty()) std::abort();
    return 0;
  }
  if (!*msg) return 0;
  auto text = (*msg)->MarshalJSON();
  if (!text) return 0;  // e.g. a DataTransfer payload the writer refuses
  // After one normalisation (UTC times, shortest numbers) the text is stable.
  std::string once = roundTrip(endpoint, pending, *text);
  std::string twice = roundTrip(endpoint, pending, once);
  if (once != twice) std::abort();
  return 0;
}
