#pragma once
// The process-wide structured logger `Log` and the plain process logger.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/task_group.h"
#include "common/time_text.h"

namespace logging {

enum class Level { Panic = 0, Fatal, Error, Warn, Info, Debug, Trace };

std::string_view LevelName(Level l);

using Fields = std::map<std::string, std::string>;

struct Record {
  common::SysTime time;
  Level level;
  std::string message;
  Fields fields;
};

// One formatted line (without the line break) in the log's text format.
std::string FormatRecord(const Record& r);
// The value as written in a line: bare, or double-quoted with escapes.
std::string QuoteValue(std::string_view v);

// An output the formatted line goes to ("line\n").
class Output {
 public:
  virtual ~Output() = default;
  // Returns an error text, empty on success.
  virtual std::string Write(std::string_view line) = 0;
};

// Sees every record at one of its levels (error reporting).
class Hook {
 public:
  virtual ~Hook() = default;
  virtual bool Wants(Level l) const { return l <= Level::Warn; }
  virtual void Fire(const Record& r) = 0;
  // Called before a fatal or panic record ends the process: a bounded chance to deliver
  // what is still queued.
  virtual void Flush(std::chrono::milliseconds max) {}
};

class Logger;

// A record under construction: the fields attached so far.
class Entry {
 public:
  explicit Entry(Logger& l) : logger_(&l) {}
  Entry(Logger& l, Fields f) : logger_(&l), fields_(std::move(f)) {}

  template <class V>
  Entry WithField(std::string key, const V& value) const {
    Fields f = fields_;
    f[std::move(key)] = fmt::format("{}", value);
    return Entry(*logger_, std::move(f));
  }

  void Log(Level l, std::string msg) const;
  void Trace(std::string msg) const { Log(Level::Trace, std::move(msg)); }
  void Debug(std::string msg) const { Log(Level::Debug, std::move(msg)); }
  void Info(std::string msg) const { Log(Level::Info, std::move(msg)); }
  void Warn(std::string msg) const { Log(Level::Warn, std::move(msg)); }
  void Error(std::string msg) const { Log(Level::Error, std::move(msg)); }
  [[noreturn]] void Fatal(std::string msg) const;
  [[noreturn]] void Panic(std::string msg) const;

  template <class... A> void Tracef(fmt::format_string<A...> f, A&&... a) const { Trace(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A> void Debugf(fmt::format_string<A...> f, A&&... a) const { Debug(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A> void Infof(fmt::format_string<A...> f, A&&... a) const { Info(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A> void Warnf(fmt::format_string<A...> f, A&&... a) const { Warn(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A> void Errorf(fmt::format_string<A...> f, A&&... a) const { Error(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A> [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) const { Fatal(fmt::format(f, std::forward<A>(a)...)); }

 private:
  Logger* logger_;
  Fields fields_;
};

class Logger {
 public:
  Logger();

  template <class V>
  Entry WithField(std::string key, const V& value) { return Entry(*this).WithField(std::move(key), value); }

  void Log(Level l, std::string msg) { Entry(*this).Log(l, std::move(msg)); }
  void Trace(std::string msg) { Entry(*this).Trace(std::move(msg)); }
  void Debug(std::string msg) { Entry(*this).Debug(std::move(msg)); }
  void Info(std::string msg) { Entry(*this).Info(std::move(msg)); }
  void Warn(std::string msg) { Entry(*this).Warn(std::move(msg)); }
  void Error(std::string msg) { Entry(*this).Error(std::move(msg)); }
  [[noreturn]] void Fatal(std::string msg) { Entry(*this).Fatal(std::move(msg)); }
  [[noreturn]] void Panic(std::string msg) { Entry(*this).Panic(std::move(msg)); }
  template <class... A> void Tracef(fmt::format_string<A...> f, A&&... a) { Trace(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A> void Debugf(fmt::format_string<A...> f, A&&... a) { Debug(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A> void Infof(fmt::format_string<A...> f, A&&... a) { Info(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A> void Warnf(fmt::format_string<A...> f, A&&... a) { Warn(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A> void Errorf(fmt::format_string<A...> f, A&&... a) { Error(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A> [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) { Fatal(fmt::format(f, std::forward<A>(a)...)); }

  void SetLevel(Level l);
  Level GetLevel() const;
  bool Enabled(Level l) const { return l <= GetLevel(); }
  // Outputs in the order records are written to them; the default is standard error alone.
  // Every output is tried; one that fails is reported on the others ("Failed to write to log").
  void SetOutputs(std::vector<std::shared_ptr<Output>> outs);
  void AddHook(std::shared_ptr<Hook> h);
  // What a fatal record does after it is written (default: exit code 1). Tests replace it.
  void SetExitFunc(std::function<void(int)> fn);
  // How long a fatal or panic record waits for the hooks to deliver (default 2 s).
  void SetExitFlushTimeout(std::chrono::milliseconds d);

  // Writes one record as a unit.
  void Write(Record r);

 private:
  friend class Entry;
  [[noreturn]] void exit(int code);
  void flushHooks();

  mutable std::mutex mu_;
  Level level_ = Level::Info;
  std::vector<std::shared_ptr<Output>> outputs_;
  std::vector<std::shared_ptr<Hook>> hooks_;
  std::function<void(int)> exitFn_;
  std::chrono::milliseconds exitFlush_{2000};
};

// The one process-wide logger.
Logger& Log();

// The first of a fatal record and an interrupt decides the process's exit code: the result
// is the code the process ends with (the given one, or the one claimed before).
int ClaimExit(int code);

// Runs a task body at a thread's boundary: a failure that escapes it is logged at fatal
// level (exit code 1) instead of ending the process in std::terminate without a line.
void RunTask(std::string_view task, const std::function<void()>& body);
// RunTask for every thread of a task group.
common::TaskRunner TaskGuard(std::string task);

// Standard error as an output.
std::shared_ptr<Output> StderrOutput();
// Standard error's kind of file is looked at once; call this after pointing descriptor 2
// elsewhere.
void RecheckStandardError();

// The plain process logger: "YYYY/MM/DD HH:MM:SS text" in local time on standard error.
void Plain(std::string_view text);
template <class... A> void Plainf(fmt::format_string<A...> f, A&&... a) { Plain(fmt::format(f, std::forward<A>(a)...)); }
[[noreturn]] void PlainFatal(std::string_view text);
template <class... A> [[noreturn]] void PlainFatalf(fmt::format_string<A...> f, A&&... a) { PlainFatal(fmt::format(f, std::forward<A>(a)...)); }

}  // namespace logging
