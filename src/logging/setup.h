#pragma once
// Pointing the process logger at its outputs: console, rotating file, error reporting.
#include <memory>
#include <string>

#include "common/error.h"
#include "logging/error_report.h"
#include "logging/log.h"
#include "logging/rotating_file.h"

namespace logging {

inline constexpr const char* kPreferredLogDir = "/var/log/brevik/";
inline constexpr const char* kFallbackLogFile = "./log/qelvo-scale-reader.log";
inline constexpr const char* kLogFileName = "qelvo-scale-reader.log";
// Environment variable holding the error-reporting DSN; unset or empty switches reporting off.
inline constexpr const char* kSentryDSNEnv = "SENTRY_DSN";

struct LoggerSettings {
  bool debugMode = false;
  std::string sentryOrganisation;
  std::string sentryDSN;  // empty: no error reporting
  std::string preferredLogDir = kPreferredLogDir;
  std::string fallbackLogFile = kFallbackLogFile;
  RotationSettings rotation;  // filename is filled in by the choice of file
  ReporterOptions reporting;  // dsn and tags are filled in from the fields above
};

struct LoggerSetup {
  std::string logFile;
  std::shared_ptr<RotatingFile> file;
  std::shared_ptr<ErrorReporter> reporter;  // nullptr while reporting is off
};

// Configures the logger: error reporting, file choice, level, outputs (standard error, then
// the file) and the reporting hook. Fails only when error reporting cannot be set up.
common::Result<LoggerSetup> ConfigureLogger(Logger& log, const LoggerSettings& s);

// ConfigureLogger on the process logger; on failure the reason goes to standard error and the
// process ends with exit code 1. The reporter becomes the process reporter (ReportError).
LoggerSetup SetupLogger(const LoggerSettings& s);

// Whether the directory exists, is a directory and has its owner's write bit set; says which
// check failed through the plain process logger.
bool isWriteable(const std::string& path);

}  // namespace logging
