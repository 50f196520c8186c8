// Frame layer costs per capture: parsing and validating the central system's call,
// and building, validating and writing the confirmation. The plain JSON parse of
// the same text is the baseline measured in the same run.
#include <benchmark/benchmark.h>

#include "messages/core/core.h"
#include "messages/profiles.h"
#include "rpc/frames.h"

namespace {

const std::string kCall = R"([2,"3141592653","CaptureProcess",{"serviceId":"weighbridge-scale-01"}])";

// Reports no outstanding request for any id. That is enough here, because the only frame parsed is
// a call (type 2), not a result or error that answers an earlier request.
class NothingPending : public paktoj::PendingRequestLookup {
 public:
  std::optional<std::shared_ptr<const pakto::Request>> GetPendingRequest(const std::string&) override {
    return std::nullopt;
  }
};

void BM_JsonParseBaseline(benchmark::State& state) {
  for (auto _ : state) {
    // Parses the same kCall text that the validating benchmark below reads, so the difference
    // between the two is the cost of the frame layer.
    auto j = nlohmann::json::parse(kCall);
    benchmark::DoNotOptimize(j);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonParseBaseline);

void BM_ParseValidateCaptureProcess(benchmark::State& state) {
  // Built once, outside the loop, so that setting up the profiles is not timed.
  paktoj::Endpoint endpoint(pakto10::Profiles(), pakto::DialectV10);
  NothingPending pending;
  for (auto _ : state) {
    auto raw = paktoj::ParseRawJsonMessage(kCall);
    auto msg = endpoint.ParseMessage(*raw, pending);
    // Tests both the outcome of parsing and the message inside it. Either one missing marks the
    // run as an error, so a refused call does not pass for a fast one.
    if (!msg || !*msg) state.SkipWithError("capture call refused");
    benchmark::DoNotOptimize(msg);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseValidateCaptureProcess);

void BM_BuildEncodeCaptureConfirmation(benchmark::State& state) {
  using namespace pakto10;
  paktoj::Endpoint endpoint(Profiles(), pakto::DialectV10);
  auto conf = std::make_shared<core::CaptureProcessConfirmation>();
  conf->Status = core::CaptureProcessStatusAccepted;
  types::ProcessValue pv;
  // Taken once, so every iteration encodes the same timestamp and reading the clock stays out of
  // the timing.
  pv.Timestamp = types::DateTime::Now();
  pv.SampledValue = std::vector<types::SampledValue>{{.Value = "24560", .Measurand = "weight"},
                                                     {.Value = "1187", .Measurand = "seqNumber"},
                                                     {.Value = "01JNR3K7W2Q8XGZ4M5T6V7B8C9", .Measurand = "ulid"}};
  conf->ProcessValue = std::vector<types::ProcessValue>{pv};
  // Converted to the base type here, once, so that no iteration repeats the conversion.
  std::shared_ptr<const pakto::Response> payload = conf;
  for (auto _ : state) {
    auto result = endpoint.CreateCallResult(payload, "3141592653");
    auto text = result->MarshalJSON();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildEncodeCaptureConfirmation);

}  // namespace
