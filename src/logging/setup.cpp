/*
 * Chooses the log file and connects a logger to it, to standard error and, if a DSN is set, to an
 * error reporter. ConfigureLogger creates the reporter first, so a failure there returns before
 * the logger is changed. SetupLogger does this for the process logger and then makes the reporter
 * process-wide.
 */
#include "logging/setup.h"

#include <sys/stat.h>

#include <filesystem>

namespace logging {

bool isWriteable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    Plain("Path doesn't exist");
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    Plain("Path isn't a directory");
    return false;
  }
  // Only the owner's bit is looked at; a file that still cannot be written shows up on the
  // first write as "Failed to write to log".
  if ((st.st_mode & S_IWUSR) == 0) {
    Plain("Write permission bit is not set on this file for user");
    return false;
  }
  return true;
}

common::Result<LoggerSetup> ConfigureLogger(Logger& log, const LoggerSettings& s) {
  LoggerSetup out;
  if (!s.sentryDSN.empty()) {
    ReporterOptions ro = s.reporting;
    ro.dsn = s.sentryDSN;
    ro.tags = {{"organisation", s.sentryOrganisation}};
    auto r = ErrorReporter::Create(std::move(ro));
    if (!r) return common::Fail(r.error());
    out.reporter = std::move(*r);
  }

  // Decided once per call: a preferred directory that fails the test is not created, and the
  // fallback path is used.
  out.logFile = isWriteable(s.preferredLogDir)
                    ? (std::filesystem::path(s.preferredLogDir) / kLogFileName).string()
                    : s.fallbackLogFile;
  log.SetLevel(s.debugMode ? Level::Debug : Level::Info);
  RotationSettings rs = s.rotation;
  rs.filename = out.logFile;
  out.file = std::make_shared<RotatingFile>(rs);
  log.SetOutputs({StderrOutput(), out.file});
  if (out.reporter) log.AddHook(std::make_shared<ReportingHook>(out.reporter));
  return out;
}

LoggerSetup SetupLogger(const LoggerSettings& s) {
  auto r = ConfigureLogger(Log(), s);
  if (!r) PlainFatal(r.error().Text());
  // The reporter is null here when no DSN was given.
  SetProcessReporter(r->reporter);
  return *r;
}

}  // namespace logging
