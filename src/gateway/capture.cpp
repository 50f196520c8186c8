/*
 * Answers a request to weigh on one scale. OnCaptureProcess looks the service up, asks it for a
 * reading and has ConvertToProcessValue turn that into a weight and a sequence number; an optional
 * camera step may then add an ULID. The conversion tries the known driver types one after another,
 * and where it takes no number from the scale it stores a row in the weighings table and uses the
 * row's id. Failures travel as empty optionals or error results and end as a status without a
 * process value.
 */
#include "gateway/capture.h"

#include <cstdio>
#include <variant>

#include <fmt/format.h>

#include "logging/log.h"
#include "scales/numbers.h"
#include "scales/ptm/ptm.h"
#include "scales/registry.h"
#include "scales/rhewa/rhewa.h"
#include "scales/rlws/rlws.h"
#include "scales/siwarex/siwarex.h"
#include "scales/systec_toledo/systec_toledo.h"

namespace gateway {

namespace core = pakto10::core;
namespace types = pakto10::types;

namespace {

constexpr const char* kMessage = "CaptureProcess";

types::SampledValue sampled(std::string value, const char* measurand) {
  types::SampledValue v;
  v.Value = std::move(value);
  v.Measurand = measurand;
  return v;
}

// The timestamp is the moment of conversion, after the scale has answered, not the moment the
// request came in. Weight comes first and seqNumber second; an ULID may be appended later.
ProcessValue makeValue(std::string weight, std::string seq) {
  ProcessValue pv;
  pv.Timestamp = pakto10::types::DateTime(common::Now());
  pv.SampledValue = std::vector<types::SampledValue>{sampled(std::move(weight), "weight"),
                                                     sampled(std::move(seq), "seqNumber")};
  return pv;
}

// Fixed two decimals, so 1200 becomes "1200.00" and 12.5 becomes "12.50".
std::string twoDecimals(double v) { return fmt::format("{:.2f}", v); }

// Standard output, as the operators' tooling reads it.
void printLine(const std::string& line) {
  // fputs adds no line end, so callers put the "\n" into the text themselves. The flush makes the
  // line visible at once even when stdout is a pipe, which is normally block-buffered.
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// Writes the sequence row; its id is the sequence number. The id comes from the insert
// itself: reading back the service's last row would answer a failed insert with the number
// of the previous weighing.
std::optional<std::int64_t> sequenceRow(const store::Weighings& weighings, double weight, const std::string& serviceId,
                                        const char* serviceType) {
  (void)weighings.CreateIfNotExists();
  store::WeighingsItem row;
  row.Datetime = common::Now();
  row.Weight = weight;
  row.ServiceID = serviceId;
  row.ServiceType = serviceType;
  // Only this result decides whether there is a sequence number; the outcome of CreateIfNotExists
  // above is dropped. On failure the caller gets nullopt, and the capture is answered as an error
  // instead of carrying an invented number.
  auto id = weighings.InsertOne(row);
  if (!id) {
    printLine(fmt::format("Fehler beim Abfragen des Strings: {}\n", id.error().Text()));
    logging::Log().WithField("message", kMessage).Errorf("sequence row of service {} not stored: {}", serviceId,
                                                         id.error().Text());
    return std::nullopt;
  }
  return *id;
}

}  // namespace

// Returns nullopt when the weight text is no number, the sequence row could not be stored or the
// reading has an unknown type. The pointer form of any_cast yields null on a mismatch instead of
// throwing, and it matches the exact type only, so a new driver's reading type needs a branch of
// its own here.
std::optional<ProcessValue> ConvertToProcessValue(const scales::Reading& reading, const scales::Service& service,
                                                  const store::Weighings& weighings) {
  // Held in a local variable because std::get_if in the RLWS branch takes its address and returns
  // a pointer into it.
  const configs::ServiceRecord record = service.Record();
  const std::string& serviceId = configs::IdentifierOf(record);

  if (auto* r = std::any_cast<scales::rhewa::Scale_Type_RHEWA>(&reading)) {
    return makeValue(twoDecimals(r->Weight_gross), std::to_string(r->SeqNumber));
  }
  if (auto* r = std::any_cast<scales::systec_toledo::Scale_Type_Systec>(&reading)) {
    // This scale delivers its weight as text. The parsed number serves as a check and goes into
    // the sequence row, while the answer repeats the scale's own text, so "1200.5" is not
    // reformatted to "1200.50".
    auto weight = scales::ParseFloat(r->Weight_gross);
    if (!weight) {
      printLine(fmt::format("Fehler beim Parsen des Strings: {}\n", weight.error().Text()));
      logging::Log().WithField("message", kMessage).Errorf("weight \"{}\" of service {} is not a number", r->Weight_gross,
                                                           serviceId);
      return std::nullopt;
    }
    auto id = sequenceRow(weighings, *weight, serviceId, "systec_toledo");
    if (!id) return std::nullopt;
    return makeValue(r->Weight_gross, std::to_string(*id));
  }
  if (auto* r = std::any_cast<scales::rlws::Scale_Type_RLWS>(&reading)) {
    bool alibi = false;
    if (auto* cfg = std::get_if<configs::RLWS>(&record)) alibi = cfg->AlibiMode;
    std::int64_t seq = r->SeqNumber;
    // A row is written only when the scale sent 0 and alibi mode is off. SeqNumber 17 is answered
    // as "17" in either mode; 0 in alibi mode is answered as "0" without a row.
    if (seq == 0 && !alibi) {
      auto id = sequenceRow(weighings, r->Weight, serviceId, "rlws");
      if (!id) return std::nullopt;
      seq = *id;
    }
    return makeValue(twoDecimals(r->Weight), std::to_string(seq));
  }
  if (auto* r = std::any_cast<scales::ptm::Scale_Type_PTM>(&reading)) {
    auto id = sequenceRow(weighings, r->Weight_gross, serviceId, "opcua_ptm");
    if (!id) return std::nullopt;
    return makeValue(twoDecimals(r->Weight_gross), std::to_string(*id));
  }
  if (auto* r = std::any_cast<scales::siwarex::Scale_Type_SIWAREX>(&reading)) {
    // Shortest text that reads back to the same number: 1200 -> "1200", 12.5 -> "12.5".
    return makeValue(fmt::format("{}", r->Weight_gross), std::to_string(r->IdProtocol));
  }
  logging::Log().WithField("message", std::string(service.TypeName())).Error("unknown service type");
  return std::nullopt;
}

core::CaptureProcessConfirmation OnCaptureProcess(const core::CaptureProcessRequest& request, const CaptureDeps& deps) {
  // Taken before the scale is read, so the camera step gets the time of the request however long
  // the reading lasts.
  const common::SysTime requestTime = common::Now();
  auto log = logging::Log().WithField("message", kMessage);
  log.Infof("CaptureProcess request received. ServiceId: {}", request.ServiceId);

  core::CaptureProcessConfirmation conf;
  // Common exit for the answers without a weight: it clears ProcessValue, so a status other than
  // Accepted goes out without one.
  auto answer = [&](const char* status) {
    conf.Status = status;
    conf.ProcessValue.reset();
    return conf;
  };

  auto service = deps.dispatcher ? deps.dispatcher(request.ServiceId)
                                 : scales::Dispatcher(request.ServiceId, deps.scaleTimeouts);
  if (!service) return answer(core::CaptureProcessStatusRejected);

  auto reading = (*service)->RequestValue();
  if (!reading) {
    // Only errors of this type carry a code that is mapped to a status of its own. Any other
    // error, or an unlisted code, falls through to the log line and Rejected; the three mapped
    // codes return before that line.
    if (auto* rh = reading.error().As<scales::rhewa::Error>()) {
      switch (rh->Code) {
        case scales::ErrorCodeConnection: return answer(core::CaptureProcessStatusRejected);
        case scales::ErrorCodeReadFailure: return answer(core::CaptureProcessStatusError);
        case scales::ErrorCodeReadTimeout: return answer(core::CaptureProcessStatusInProgress);
        default: break;
      }
    }
    log.Errorf("Error while requesting value from service: {}", reading.error().Text());
    return answer(core::CaptureProcessStatusRejected);
  }

  auto value = ConvertToProcessValue(*reading, **service, deps.weighings);
  if (!value) {
    // A failed conversion has no weight to report: answering "Accepted" would tell the
    // central system a weighing was taken. No camera evidence for a weighing that is not there.
    log.Errorf("conversion of the reading of service {} failed", request.ServiceId);
    return answer(core::CaptureProcessStatusError);
  }

  if (deps.captureCameraArtifacts) {
    auto ulid = deps.captureCameraArtifacts(**service, request.ServiceId, *value, requestTime);
    // The weighing stands whatever the cameras did: an error is only logged, an empty ULID adds
    // nothing, and a non-empty one becomes the third sampled value. The answer is Accepted in all
    // three cases.
    if (!ulid) {
      log.Warnf("capturing camera artifacts failed: {}", ulid.error().Text());
    } else if (!ulid->empty()) {
      value->SampledValue->push_back(sampled(*ulid, "ulid"));
    }
  }

  log.Debugf("ProcessValue: {}", FormatProcessValue(*value));
  conf.Status = core::CaptureProcessStatusAccepted;
  conf.ProcessValue = std::vector<ProcessValue>{*value};
  return conf;
}

std::string FormatProcessValue(const ProcessValue& value) {
  std::string out = "{";
  out += value.Timestamp ? value.Timestamp->FormatTimestamp() : "<nil>";
  out += " [";
  if (value.SampledValue) {
    bool first = true;
    for (const auto& s : *value.SampledValue) {
      if (!first) out += ' ';
      first = false;
      // The doubled braces print literal ones. Value 12.50 and Measurand weight with empty
      // Context, Format and Unit give "{12.50   weight }": the separating spaces stay, so a field
      // keeps its position.
      out += fmt::format("{{{} {} {} {} {}}}", s.Value, s.Context, s.Format, s.Measurand, s.Unit);
    }
  }
  out += "]}";
  return out;
}

}  // namespace gateway
