#pragma once
// The licence-plate sequence of one camera for one weighing: zoom in, poll the camera's
// plate events around the weighing, store them, restore the zoom.
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/time_text.h"
#include "cameras/digest.h"
#include "cameras/optics.h"
#include "configs/service_config.h"
#include "plates/validation.h"

namespace cameras {

// Timings of the sequence; tests shorten them.
struct PlatePollingOptions {
  std::chrono::milliseconds pollPause{5000};  // at most this long between two polls
  // The plates a candidate must be (camera_lpr_* settings).
  plates::licensePlateValidationConfig validation;
  // Body cap of one plate list.
  std::size_t maxListBytes = kPlateListMaxBytes;
};

common::Status captureLicensePlateSequence(const common::ContextPtr& ctx,
                                           std::shared_ptr<const common::http::Client> client,
                                           const configs::CameraConfig& cam, const std::string& serviceId,
                                           common::SysTime baseTime, std::chrono::nanoseconds windowBefore,
                                           std::chrono::nanoseconds windowAfter, const PlatePollingOptions& polling,
                                           const OpticsOptions& optics);

}  // namespace cameras

// --- the parts of the sequence, for the capture path's tests and the fuzzer ---

namespace cameras {

// One plate reading inside the weighing's window that passed validation.
struct LPRCandidate {
  std::string plate;       // as read, trimmed
  std::string normalized;  // as validation returned it
  std::string eventKey;
  common::SysTime eventTime{};
  std::chrono::nanoseconds diff{0};  // distance to the capture's base time
  std::string label;                 // cameraLabel
};

// One `event` of the camera's list, texts as they stand in the document.
struct LPREventXML {
  std::string TS;
  std::string LPR_UTF8;
  std::string THRESHOLD;
  std::string COUNTRY;
};

// Stores a non-empty batch of candidates.
using LPRCandidateRecorder = std::function<common::Status(const std::vector<LPRCandidate>&)>;

// The best candidate found (empty plate when none) and the error that ended the sequence.
struct PlateOutcome {
  LPRCandidate best;
  std::optional<common::Error> err;
};

// The events of a plate list document: UTF-8 only, no DTD processing, no entities beyond
// the predefined and numeric ones.
common::Result<std::vector<LPREventXML>> decodeLicensePlateXML(std::string_view body);

std::string licensePlateEventKey(std::string_view serviceId, std::string_view licenseURL, std::string_view ts,
                                 std::string_view normalized);

// The events inside [windowStart, windowEnd] whose plate passes the validation.
std::vector<LPRCandidate> licensePlateCandidates(const std::vector<LPREventXML>& events, common::SysTime baseTime,
                                                 common::SysTime windowStart, common::SysTime windowEnd,
                                                 const std::string& label, const std::string& licenseURL,
                                                 const std::string& serviceId,
                                                 const plates::licensePlateValidationConfig& validation = {});

LPRCandidate bestLicensePlateCandidateFromSlice(const std::vector<LPRCandidate>& candidates);

common::Result<std::vector<LPRCandidate>> fetchLicensePlateCandidates(const common::ContextPtr& ctx,
                                                                      const common::http::Client& client,
                                                                      const configs::CameraConfig& cam,
                                                                      const std::string& serviceId,
                                                                      common::SysTime baseTime,
                                                                      common::SysTime windowStart,
                                                                      common::SysTime windowEnd,
                                                                      const PlatePollingOptions& polling = {});

// Inserts into "lpr_events" (a reading already there stays) and wakes the matcher.
LPRCandidateRecorder newLicensePlateRecorder(const std::string& serviceId, const std::string& label);

PlateOutcome pollLicensePlateWithRecorder(const common::ContextPtr& ctx, const common::http::Client& client,
                                          common::SysTime baseTime, common::SysTime windowStart,
                                          common::SysTime deadline, const configs::CameraConfig& cam,
                                          const std::string& serviceId, const LPRCandidateRecorder& recorder,
                                          const PlatePollingOptions& polling);

PlateOutcome waitForLicensePlateWithRecorder(const common::ContextPtr& ctx,
                                             std::shared_ptr<const common::http::Client> client,
                                             const configs::CameraConfig& cam, const std::string& serviceId,
                                             common::SysTime baseTime, double zoom,
                                             std::chrono::nanoseconds windowBefore,
                                             std::chrono::nanoseconds windowAfter,
                                             const LPRCandidateRecorder& recorder, const PlatePollingOptions& polling,
                                             const OpticsOptions& optics);

}  // namespace cameras
