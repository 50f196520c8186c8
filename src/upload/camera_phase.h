#pragma once
// The camera phase of a weighing ends when its capture has recorded every image it will
// get. A capture cut short (a stop, a database that refused the end) leaves the phase open
// and the weighing unsent; the uploader closes such phases on every run, taking in the
// complete images of the weighing that lie in the storage directory.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "store/weighings.h"

namespace upload {

// Captures of this process whose camera phase is running: their rows are left alone.
void BeginCapture(std::string_view ulid);
void EndCapture(std::string_view ulid);
bool CaptureRunning(std::string_view ulid);

struct ClosedPhases {
  std::size_t rows = 0;
  bool adoptedImages = false;  // some closed row has images: the uploader has work
};

// Ends the open camera phase of every camera row whose capture is not running in this
// process, adding the complete image files of that weighing found in dir to its row. Logs
// logLine (with ulid and image count) for each. Fails without closing anything more when the
// directory cannot be read (closing then would give those images up for good).
common::Result<ClosedPhases> CloseAbandonedCameraPhases(const store::Weighings& weighings, const std::string& dir,
                                                        const char* logLine);

}  // namespace upload
