#include "logging/log.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace logging {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

static bool needsQuoting(std::string_view v) {
  for (unsigned char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return true;
  }
  return false;
}

std::string QuoteValue(std::string_view v) {
  if (!needsQuoting(v)) return std::string(v);
  std::string out = "\"";
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

static std::string rfc1123z(common::SysTime t) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto c = common::ToLocal(t);
  long off = c.utcOffsetSec;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", days[c.weekday], c.day,
                     months[c.month - 1], c.year, c.hour, c.minute, c.second, sign, off / 3600, (off / 60) % 60);
}

std::string FormatRecord(const Record& r) {
  std::string line = "time=" + QuoteValue(rfc1123z(r.time));
  line += " level=";
  line += LevelName(r.level);
  if (!r.message.empty()) line += " msg=" + QuoteValue(r.message);
  for (const auto& [k, v] : r.fields) line += " " + k + "=" + QuoteValue(v);
  return line;
}

namespace {
// Writes the whole line to standard error: 1, or the failing call's result (errno as it left it).
ssize_t writeAllToStderr(std::string_view line, bool socket) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = socket ? ::send(2, line.data() + off, line.size() - off, MSG_NOSIGNAL)
                       : ::write(2, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n;
    off += static_cast<size_t>(n);
  }
  return 1;
}

std::string stderrFailure(ssize_t n, int err) {
  return fmt::format("write /dev/stderr: {}", n < 0 ? std::strerror(err) : "nothing written");
}

// What standard error is, asked once (one system call less per line) and again after
// RecheckStandardError.
enum StderrKind : int { kUnknown, kPlain, kSocket, kPipe };
std::atomic<int> stderrKind{kUnknown};

int standardErrorKind() {
  int k = stderrKind.load(std::memory_order_relaxed);
  if (k != kUnknown) return k;
  struct stat st {};
  // Unknown counts as a pipe: holding the signal is always safe.
  k = ::fstat(2, &st) != 0 || S_ISFIFO(st.st_mode) ? kPipe : S_ISSOCK(st.st_mode) ? kSocket : kPlain;
  stderrKind.store(k, std::memory_order_relaxed);
  return k;
}

class StderrOut : public Output {
 public:
  std::string Write(std::string_view line) override {
    // Only a pipe or a socket can raise SIGPIPE. A file or a terminal takes a plain write, a
    // socket (the journal) one that asks for no signal; only a pipe needs the signal held.
    const int kind = standardErrorKind();
    if (kind != kPipe) {
      ssize_t n = writeAllToStderr(line, kind == kSocket);
      return n > 0 ? std::string() : stderrFailure(n, errno);
    }
    return writeHoldingSigpipe(line);
  }

 private:
  // Standard error may be a pipe nobody reads any more: that write must fail, not end the
  // process by SIGPIPE. The signal is held for this thread and a pending one taken back.
  static std::string writeHoldingSigpipe(std::string_view line) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    sigset_t pending;
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    std::string err;
    ssize_t n = writeAllToStderr(line, false);
    if (n <= 0) {
      const int e = errno;
      err = stderrFailure(n, e);
      if (n < 0 && e == EPIPE && !wasPending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
  }
};
}  // namespace

void RecheckStandardError() { stderrKind.store(kUnknown, std::memory_order_relaxed); }

std::shared_ptr<Output> StderrOutput() {
  static auto out = std::make_shared<StderrOut>();
  return out;
}

Logger::Logger() : outputs_{StderrOutput()} {}

void Logger::SetLevel(Level l) {
  std::lock_guard lk(mu_);
  level_ = l;
}
Level Logger::GetLevel() const {
  std::lock_guard lk(mu_);
  return level_;
}
void Logger::SetOutputs(std::vector<std::shared_ptr<Output>> outs) {
  std::lock_guard lk(mu_);
  outputs_ = std::move(outs);
}
void Logger::AddHook(std::shared_ptr<Hook> h) {
  std::lock_guard lk(mu_);
  hooks_.push_back(std::move(h));
}
void Logger::SetExitFunc(std::function<void(int)> fn) {
  std::lock_guard lk(mu_);
  exitFn_ = std::move(fn);
}

void Logger::Write(Record r) {
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    std::lock_guard lk(mu_);
    if (r.level > level_) return;
    std::string line = FormatRecord(r) + "\n";
    // A broken standard error must not keep the line from the file, nor the reverse.
    std::vector<std::pair<size_t, std::string>> failed;
    for (size_t i = 0; i < outputs_.size(); ++i) {
      std::string err = outputs_[i]->Write(line);
      if (!err.empty()) failed.emplace_back(i, std::move(err));
    }
    bool stderrListed = false;
    for (auto& out : outputs_) stderrListed = stderrListed || out == StderrOutput();
    for (const auto& [i, err] : failed) {
      std::string msg = fmt::format("Failed to write to log, {}\n", err);
      for (size_t j = 0; j < outputs_.size(); ++j) {
        if (j != i) (void)outputs_[j]->Write(msg);
      }
      if (!stderrListed) (void)StderrOutput()->Write(msg);
    }
    hooks = hooks_;
  }
  for (auto& h : hooks) {
    if (h->Wants(r.level)) h->Fire(r);
  }
}

void Logger::SetExitFlushTimeout(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  exitFlush_ = d;
}

void Logger::flushHooks() {
  std::vector<std::shared_ptr<Hook>> hooks;
  std::chrono::milliseconds max;
  {
    std::lock_guard lk(mu_);
    hooks = hooks_;
    max = exitFlush_;
  }
  for (auto& h : hooks) h->Flush(max);
}

int ClaimExit(int code) {
  static std::atomic<int> claimed{-1};
  int expected = -1;
  if (claimed.compare_exchange_strong(expected, code)) return code;
  return expected;
}

void Logger::exit(int code) {
  // Claimed before the wait for the hooks, so an interrupt within it cannot turn the exit into 0.
  code = ClaimExit(code);
  flushHooks();
  std::function<void(int)> fn;
  {
    std::lock_guard lk(mu_);
    fn = exitFn_;
  }
  if (fn) fn(code);
  std::fflush(nullptr);
  std::_Exit(code);
}

void Entry::Log(Level l, std::string msg) const {
  if (l > logger_->GetLevel()) return;
  logger_->Write(Record{common::Now(), l, std::move(msg), fields_});
}

void Entry::Fatal(std::string msg) const {
  logger_->Write(Record{common::Now(), Level::Fatal, std::move(msg), fields_});
  logger_->exit(1);
}

void Entry::Panic(std::string msg) const {
  logger_->Write(Record{common::Now(), Level::Panic, msg, fields_});
  logger_->flushHooks();
  std::fflush(nullptr);
  std::abort();
}

void RunTask(std::string_view task, const std::function<void()>& body) {
  std::string failure;
  try {
    body();
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  Log().WithField("task", task).Fatal("Something goes totally wrong:" + failure);
}

common::TaskRunner TaskGuard(std::string task) {
  return [task = std::move(task)](const std::function<void()>& body) { RunTask(task, body); };
}

Logger& Log() {
  static auto* l = new Logger();  // never destroyed: background tasks may log during exit
  return *l;
}

void Plain(std::string_view text) {
  auto c = common::ToLocal(common::Now());
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}", c.year, c.month, c.day, c.hour,
                                 c.minute, c.second, text);
  if (line.empty() || line.back() != '\n') line += '\n';
  StderrOutput()->Write(line);
}

void PlainFatal(std::string_view text) {
  Plain(text);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace logging
