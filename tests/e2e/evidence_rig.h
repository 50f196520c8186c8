#pragma once
// A weighbridge on loopback for the evidence tests: a central system that asks for captures,
// one scale terminal, cameras, the core API and the gateway binary, with the short timings
// (upload tick 1 s, retry pause 200 ms) that let a test see several upload runs in seconds.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "camera_sim.h"
#include "core_sim/core_sim.h"
#include "cs_server/server.h"
#include "e2e/harness.h"

namespace e2e {

class EvidenceRig {
 public:
  // Starts the central system and the scale terminal; the core API reads upload bodies at
  // coreReadRate bytes per second (0: at once).
  explicit EvidenceRig(std::size_t coreReadRate = 0);
  ~EvidenceRig();
  EvidenceRig(const EvidenceRig&) = delete;
  EvidenceRig& operator=(const EvidenceRig&) = delete;

  camsim::CameraSim& AddCamera(camsim::Options o);
  // A camera entry of a service: position, slot 1, the simulator's snapshot (and, with plates,
  // its base URL as vendor axis with plate reading).
  static std::string Camera(const std::string& position, const camsim::CameraSim& cam, bool plates = false);
  // A Rhewa service on the rig's terminal with these camera entries.
  std::string Service(const std::string& id, const std::string& cameras) const;

  // Writes both configuration files: the services, the core API as the rig's (unless
  // withUploads is false) and further global settings (camera_request_timeout_seconds among
  // them replaces the rig's 5 s).
  void Configure(const std::string& services, const std::string& extra = "", bool withUploads = true);
  // Starts the gateway and waits until it is connected to the central system; false (and a
  // test failure) when it does not connect.
  bool StartGateway();

  // Asks for a capture and waits for the answer: the ULID it carries, or empty (no answer
  // within the bound, a refusal, or no gateway connected).
  std::string Capture(const std::string& service, std::chrono::milliseconds bound = std::chrono::seconds(15));
  // The same, giving the whole answer payload (null when none came in time, the error details
  // of a CALLERROR).
  nlohmann::json CaptureAnswer(const std::string& service, std::chrono::milliseconds bound = std::chrono::seconds(15));
  // Every ULID the gateway has answered with so far, in answer order.
  std::vector<std::string> AnsweredULIDs() const;

  // Rows of a query on the gateway's database (read-only, through the sqlite3 program).
  nlohmann::json Query(const std::string& sql) const;
  // The row's value of a column, "" when the row is missing or the value is NULL.
  std::string Column(const std::string& ulid, const std::string& column) const;
  // Waits until the row's ImageFiles holds `count` names.
  bool WaitImages(const std::string& ulid, std::size_t count, std::chrono::milliseconds bound);

  // The uploads the core API took for a ULID, in arrival order.
  std::vector<coresim::UploadRecord> UploadsOf(const std::string& ulid) const;
  // The image file names of an upload.
  static std::vector<std::string> ImageNames(const coresim::UploadRecord& up);

  std::string ImagesDir() const { return gw.Path("images"); }

  Harness scale;
  Harness gw;
  cs::Server cs;
  // Keeps what it receives below the scale's working directory (storedPath of a part).
  coresim::CoreSim core;

 private:
  std::string scalePort_;
  std::vector<std::unique_ptr<camsim::CameraSim>> cams_;
  int next_ = 0;
};

// Sends a CaptureProcess for the service under this message id and waits for its answer: the
// whole frame ([3, id, payload] or [4, id, code, description, details]), null when none came
// within the bound or the call could not be sent.
nlohmann::json CallCapture(cs::Server& cs, const std::string& id, const std::string& service,
                           std::chrono::milliseconds bound = std::chrono::seconds(15));
// The "ulid" sampled value of a CaptureProcess confirmation payload, or empty.
std::string ULIDOf(const nlohmann::json& confirmation);

// Nanoseconds since the epoch of a database time text ("2026-12-16 00:45:01.25+00:00"), or -1.
long long DBTimeNanos(const std::string& text);
// The capture time in an image file name (".._<nanoseconds>.jpg"), or -1.
long long ImageNameNanos(const std::string& name);
// Image names joined with "|" (the form of the ImageFiles column) split again.
std::vector<std::string> SplitImageFiles(const std::string& joined);

}  // namespace e2e
