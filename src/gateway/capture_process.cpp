#include "gateway/capture_process.h"

#include <algorithm>
#include <cstdio>
#include <variant>

#include <fmt/format.h>

#include "common/console.h"
#include "common/metrics.h"
#include "logging/log.h"
#include "scales/registry.h"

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

// Standard output, as the operators' tooling reads it.
// Writes the sequence row; its id is the sequence number. The id comes from the insert
// itself: reading back the service's last row would answer a failed insert with the number
// of the previous weighing.
std::optional<std::int64_t> sequenceRow(const store::Weighings& weighings, double weight, const std::string& serviceId,
                                        std::string_view serviceType) {
  (void)weighings.CreateIfNotExists();
  store::WeighingsItem row;
  row.Datetime = common::Now();
  row.Weight = weight;
  row.ServiceID = serviceId;
  row.ServiceType = std::string(serviceType);
  auto id = weighings.InsertOne(row);
  if (!id) {
    common::PrintLine(fmt::format("Fehler beim Abfragen des Strings: {}\n", id.error().Text()));
    logging::Log().WithField("message", kMessage).Errorf("sequence row of service {} not stored: {}", serviceId,
                                                         id.error().Text());
    return std::nullopt;
  }
  return *id;
}

// Counts the answer and keeps what the local status view shows of a service's last capture:
// the texts the answer carries, empty for an answer without a weight.
void noteCapture(const std::string& serviceId, const std::string& result, const std::string& weight,
                 const std::string& seq, std::chrono::steady_clock::time_point start,
                 std::chrono::nanoseconds scaleTook) {
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // The id comes from the central system: only configured ones get series of their own, so
  // that made-up ids cannot crowd them out.
  const auto ids = configs::ListServiceIdentifiers();
  const bool known = std::find(ids.begin(), ids.end(), serviceId) != ids.end();
  const std::string label = known ? serviceId : "unknown";
  common::metrics::Add("captures_total", {{"service", label}, {"result", result}});
  common::metrics::Observe("capture_duration_seconds", {{"service", label}}, took.count());
  if (!known) return;
  common::metrics::Note("service", serviceId,
                        {{"result", result}, {"weight", weight}, {"seq", seq}, {"scale_took", common::FormatDuration(std::chrono::duration_cast<std::chrono::microseconds>(scaleTook))}});
}

// The service's measurement of the reading, numbered by a sequence row where the scale numbers
// nothing; nullopt when that failed (the reason is already printed and logged).
std::optional<scales::Measurement> measureReading(const scales::Reading& reading, const scales::Service& service,
                                                  const store::Weighings& weighings) {
  auto m = service.Measure(reading);
  if (!m) {
    if (const auto* w = m.error().As<scales::WeightTextDetail>()) {
      common::PrintLine(fmt::format("Fehler beim Parsen des Strings: {}\n", m.error().Text()));
      logging::Log().WithField("message", kMessage).Errorf("weight \"{}\" of service {} is not a number", w->text,
                                                           configs::IdentifierOf(service.Record()));
    } else {
      logging::Log().WithField("message", std::string(service.TypeName())).Error("unknown service type");
    }
    return std::nullopt;
  }
  if (!m->seqNumber) {
    auto id = sequenceRow(weighings, m->weight, configs::IdentifierOf(service.Record()), service.Kind());
    if (!id) return std::nullopt;
    m->seqNumber = *id;
  }
  return *m;
}

}  // namespace

core::CaptureProcessConfirmation OnCaptureProcess(const core::CaptureProcessRequest& request, const CaptureDeps& deps) {
  const common::SysTime requestTime = common::Now();
  auto log = logging::Log().WithField("message", kMessage);
  log.Infof("CaptureProcess request received. ServiceId: {}", request.ServiceId);

  const auto start = std::chrono::steady_clock::now();
  std::chrono::nanoseconds scaleTook{};
  core::CaptureProcessConfirmation conf;
  auto answer = [&](const char* status) {
    noteCapture(request.ServiceId, status, "", "", start, scaleTook);
    conf.Status = status;
    conf.ProcessValue.reset();
    return conf;
  };

  auto service = deps.dispatcher ? deps.dispatcher(request.ServiceId)
                                 : scales::NewService(request.ServiceId, deps.scaleDrivers);
  if (!service) return answer(core::CaptureProcessStatusRejected);

  auto reading = (*service)->RequestValue();
  scaleTook = std::chrono::steady_clock::now() - start;
  if (!reading) {
    if (auto code = (*service)->CaptureCode(reading.error())) {
      switch (*code) {
        case scales::ErrorCodeConnection: return answer(core::CaptureProcessStatusRejected);
        case scales::ErrorCodeReadFailure: return answer(core::CaptureProcessStatusError);
        case scales::ErrorCodeReadTimeout: return answer(core::CaptureProcessStatusInProgress);
        default: break;
      }
    }
    log.Errorf("Error while requesting value from service: {}", reading.error().Text());
    return answer(core::CaptureProcessStatusRejected);
  }

  auto measurement = measureReading(*reading, **service, deps.weighings);
  if (!measurement) {
    // A failed conversion has no weight to report: answering "Accepted" would tell the
    // central system a weighing was taken. No camera evidence for a weighing that is not there.
    log.Errorf("conversion of the reading of service {} failed", request.ServiceId);
    return answer(core::CaptureProcessStatusError);
  }

  // The answer's texts, formatted here once.
  const std::string weightText = scales::WeightText(*measurement);
  const std::string seqText = std::to_string(measurement->seqNumber.value_or(0));
  ProcessValue value;
  value.Timestamp = types::DateTime(common::Now());
  value.SampledValue = std::vector<types::SampledValue>{sampled(weightText, "weight"), sampled(seqText, "seqNumber")};
  if (deps.captureCameraArtifacts) {
    auto ulid = deps.captureCameraArtifacts(**service, request.ServiceId, *measurement, requestTime);
    if (!ulid) {
      log.Warnf("capturing camera artifacts failed: {}", ulid.error().Text());
    } else if (!ulid->empty()) {
      value.SampledValue->push_back(sampled(*ulid, "ulid"));
    }
  }

  log.Debugf("ProcessValue: {}", FormatProcessValue(value));
  noteCapture(request.ServiceId, core::CaptureProcessStatusAccepted, weightText, seqText, start, scaleTook);
  conf.Status = core::CaptureProcessStatusAccepted;
  conf.ProcessValue = std::vector<ProcessValue>{value};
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
      out += fmt::format("{{{} {} {} {} {}}}", s.Value, s.Context, s.Format, s.Measurand, s.Unit);
    }
  }
  out += "]}";
  return out;
}

}  // namespace gateway
