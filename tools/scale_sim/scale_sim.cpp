/*
 * Listens on a TCP port and gives each accepted connection its own thread, which plays the
 * configured terminal until the client leaves or the simulator stops. Start opens the socket and
 * launches the accept loop; that loop spawns workers running serve, which reads commands or paces
 * output and sends through a Sender that applies the configured fault. The threads share one
 * State, with a mutex for the log and worker list and atomics for the counters. Blocking waits for
 * input and pauses go through waitInput, which also watches an eventfd, so Stop can wake the
 * threads and then join them.
 */
#include "scale_sim.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace scalesim {

// The options, descriptors and port are set before the accept thread starts and stay unchanged
// while threads run, so they are read without a lock. The mutex guards workers, received,
// connections and stopped.
struct Simulator::State {
  Options o;
  int listenFd = -1;
  int stopFd = -1;
  std::uint16_t port = 0;
  std::thread acceptThread;
  // Both counters are shared by the connections, so a client that reconnects sees the numbers go
  // on rather than restart.
  std::atomic<std::int64_t> seq{0};
  std::atomic<std::int64_t> alibiCount{0};

  mutable std::mutex mu;
  // One per open connection; finished ones are joined at the next accept, so a long run keeps
  // no dead threads (each holds its stack until joined).
  struct Worker {
    std::thread thread;
    // Held by the thread and by the list entry, so the flag keeps its address when the vector
    // moves its entries.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;
  std::string received;
  int connections = 0;
  bool stopped = false;

  void acceptLoop();
  void serve(int fd);
  void record(const char* data, size_t n) {
    std::lock_guard lk(mu);
    received.append(data, n);
  }
  // Waits up to the time for input (or for ever with a negative time): 1 input, 0 time passed, -1 stop.
  int waitInput(int fd, int timeoutMs) const {
    // The stop descriptor comes first, so a poll with a count of 1 watches it alone; a negative fd
    // thus turns the wait into a pause that Stop can cut short.
    pollfd p[2] = {{stopFd, POLLIN, 0}, {fd, POLLIN, 0}};
    while (true) {
      int r = ::poll(p, fd >= 0 ? 2 : 1, timeoutMs);
      if (r < 0 && errno == EINTR) continue;
      // Stop wins when input is ready too. A hang-up on the connection counts as input, and the
      // read that follows reports the end.
      if (r < 0 || p[0].revents) return -1;
      return r == 0 ? 0 : 1;
    }
  }
  // True when the full time passed; false means stop or a poll error, and the caller should give
  // up.
  bool sleepFor(std::chrono::milliseconds d) const { return waitInput(-1, static_cast<int>(d.count())) == 0; }
};

namespace {

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL makes a vanished client an
    // error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string numberText(double v) { return fmt::format("{}", v); }

// Zero-padded to at least seven characters, counting sign and point: 1234 gives 0001234, -5 gives
// -000005 and 12.5 gives 00012.5. Fractions are rounded to one decimal.
std::string rlwsWeight(double w) {
  if (std::floor(w) == w) return fmt::format("{:07d}", static_cast<long long>(w));
  return fmt::format("{:07.1f}", w);
}

// One connection's output, with the configured fault.
class Sender {
 public:
  Sender(const Simulator::State& s, int fd) : s_(s), fd_(fd) {}

  // False when the connection is to end.
  bool Frame(const std::string& frame) {
    // Once muted, frames are dropped but reported as sent, so the connection stays open and its
    // input is still read.
    if (mute_) return true;
    switch (s_.o.fault) {
      case Fault::None: return sendAll(fd_, frame);
      case Fault::Silent: mute_ = true; return true;
      case Fault::HalfFrame:
        mute_ = true;
        // The half length rounds down: a 15-byte frame sends 7 bytes. Muting first makes this the
        // last output on the connection.
        return sendAll(fd_, std::string_view(frame).substr(0, frame.size() / 2));
      case Fault::CloseEarly:
        sendAll(fd_, std::string_view(frame).substr(0, frame.size() / 2));
        return false;
      case Fault::Slow:
        for (char c : frame) {
          // The pause follows each byte, including the last, and ends early on Stop.
          if (!sendAll(fd_, std::string_view(&c, 1)) || !s_.sleepFor(s_.o.slowDelay)) return false;
        }
        return true;
    }
    return true;
  }
  // Text that is not a frame (printouts, counters): only a silent terminal holds it back.
  bool Text(const std::string& text) {
    if (mute_ || s_.o.fault == Fault::Silent) return true;
    return sendAll(fd_, text);
  }

 private:
  const Simulator::State& s_;
  int fd_;
  bool mute_ = false;
};

}  // namespace

std::string RhewaFrame(const Options& o, std::int64_t seq) {
  std::string date = o.date, time = o.time;
  if (date.empty() || time.empty()) {
    std::time_t now = std::time(nullptr);
    // gmtime_r fills a local struct because several connection threads may build frames at once.
    // Missing date and time come from one clock reading, so they agree around midnight.
    std::tm tm{};
    gmtime_r(&now, &tm);
    if (date.empty()) date = fmt::format("{:02d}.{:02d}.{:04d}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
    if (time.empty()) time = fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  // terminal;seq;date;time;scale;weighing kind;;unit;gross;tare;net;
  return fmt::format("01;{};{};{};1;B;;{};{};{};{};\x03\r\n", seq, date, time, o.unit, numberText(o.weight),
                     numberText(o.tare), numberText(o.weight - o.tare));
}

// A hex escape runs on through following hex digits; G is not one, so \x02 ends where intended.
// Keep that in mind when changing the letter.
std::string SystecFrame(const Options& o) { return fmt::format("\x02G   {} {}\r", numberText(o.weight), o.unit); }

// For 1234, K, G and a blank status the frame is STX, a space, 0001234KG, the blank and the end
// text.
std::string RLWSFrame(double weight, char unit, char weightType, char status, const char* end) {
  return fmt::format("\x02 {}{}{}{}{}", rlwsWeight(weight), unit, weightType, status, end);
}

Simulator::Simulator(std::unique_ptr<State> s) : s_(std::move(s)) {}

Simulator::~Simulator() { Stop(); }

std::unique_ptr<Simulator> Simulator::Start(const Options& o, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<Simulator> {
    if (error) *error = why;
    return nullptr;
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With an empty host, AI_PASSIVE yields the wildcard address, so the simulator listens on every
  // interface. Just the first resolved address is tried.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(o.port);
  int rc = ::getaddrinfo(o.host.empty() ? nullptr : o.host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(fmt::format("resolve {}: {}", o.host, ::gai_strerror(rc)));
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
    // The error text is taken before the cleanup calls, which could change errno.
    std::string why = std::strerror(errno);
    ::freeaddrinfo(res);
    if (fd >= 0) ::close(fd);
    return fail(fmt::format("listen on {}:{}: {}", o.host, o.port, why));
  }
  ::freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  auto st = std::make_unique<State>();
  st->o = o;
  st->listenFd = fd;
  // The bound port is read back from the socket because port 0 lets the system choose; it sits in
  // a different struct for IPv4 and IPv6.
  st->port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  st->stopFd = ::eventfd(0, EFD_CLOEXEC);
  st->seq = o.seq;
  st->alibiCount = o.alibiCount;
  State* raw = st.get();
  // Started last, since the loop reads the fields set above. The raw pointer stays valid because
  // the Simulator owns the State and its destructor calls Stop, which joins the thread.
  st->acceptThread = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<Simulator>(new Simulator(std::move(st)));
}

void Simulator::Stop() {
  if (!s_) return;
  {
    std::lock_guard lk(s_->mu);
    // A repeated call returns here, so an explicit Stop followed by the destructor does not close
    // the descriptors twice.
    if (s_->stopped) return;
    s_->stopped = true;
  }
  // Nobody reads the eventfd, so it stays readable after this one write and wakes every thread
  // polling it, now or later.
  std::uint64_t one = 1;
  (void)!::write(s_->stopFd, &one, sizeof one);
  // The accept thread goes first, so no worker can be added after the list is taken.
  if (s_->acceptThread.joinable()) s_->acceptThread.join();
  std::vector<State::Worker> workers;
  {
    std::lock_guard lk(s_->mu);
    // Taken out under the lock but joined without it: a worker may need the mutex in record before
    // it can finish, and joining while holding it would deadlock.
    workers.swap(s_->workers);
  }
  for (auto& w : workers) w.thread.join();
  ::close(s_->listenFd);
  ::close(s_->stopFd);
}

std::uint16_t Simulator::Port() const { return s_->port; }

std::string Simulator::Received() const {
  std::lock_guard lk(s_->mu);
  return s_->received;
}

int Simulator::Connections() const {
  std::lock_guard lk(s_->mu);
  return s_->connections;
}

void Simulator::State::acceptLoop() {
  while (true) {
    if (waitInput(listenFd, -1) != 1) return;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu);
    // Stop may have begun after the wait returned. Checking under the same lock that covers adding
    // the worker means no thread is started that Stop would miss.
    if (stopped) {
      ::close(fd);
      return;
    }
    ++connections;
    std::erase_if(workers, [](Worker& w) {
      // The flag is set as the thread's last step, so this join does not hold up the accept loop
      // behind a live client.
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back(Worker{std::thread([this, fd, done] {
                               serve(fd);
                               ::close(fd);
                               done->store(true);
                             }),
                             done});
  }
}

void Simulator::State::serve(int fd) {
  Sender out(*this, fd);
  char buf[512];
  std::string pending;
  // Reads what is there; false at end of stream or stop.
  auto readInput = [&](int timeoutMs) -> int {
    int w = waitInput(fd, timeoutMs);
    // Passes on 0 for time passed and -1 for stop; a read error or end of stream also becomes -1,
    // so callers leave on any negative result.
    if (w <= 0) return w;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return -1;
    record(buf, static_cast<size_t>(n));
    pending.append(buf, static_cast<size_t>(n));
    return 1;
  };
  const char unitLetter = o.unit.empty() ? 'K' : o.unit[0];

  switch (o.kind) {
    case Kind::Script: {
      // The script passes through the fault handling as one frame. Afterwards input is still read,
      // which keeps it recorded and notices when the client closes.
      if (!out.Frame(o.script) || o.closeAfterScript) return;
      while (readInput(-1) >= 0) pending.clear();
      return;
    }
    case Kind::Rhewa: {
      while (readInput(-1) >= 0) {
        size_t at;
        // A request split over two reads waits in pending until complete, and several in one read
        // each get an answer. Bytes before a request are dropped with it.
        while ((at = pending.find("<FP0>")) != std::string::npos) {
          pending.erase(0, at + 5);
          // The sequence number advances when a frame is built, not when a fixed frame is sent.
          std::string frame = o.frame.empty() ? RhewaFrame(o, seq++) : o.frame;
          if (!out.Frame(frame)) return;
        }
      }
      return;
    }
    case Kind::Systec:
    case Kind::RLWS: {
      // A demand port leaves the switch for the command loop below; the stream loop ends by
      // returning.
      if (o.kind == Kind::RLWS && o.rlwsPort == RLWSPort::Demand) break;
      for (int i = 0;; ++i) {
        std::string frame = o.frame;
        if (frame.empty() && o.kind == Kind::Systec) frame = SystecFrame(o);
        if (frame.empty()) {
          bool moving = i < o.motionFrames;
          // With weight 1234, 3 motion frames and step 6 the frames carry 1216, 1222 and 1228 with
          // status M, then 1234 with a blank. The count starts anew for each connection.
          double w = moving ? o.weight - (o.motionFrames - i) * o.motionStep : o.weight;
          frame = RLWSFrame(w, unitLetter, o.weightType, moving ? 'M' : ' ');
        }
        if (!out.Frame(frame)) return;
        // the period passes while input is drained
        auto until = std::chrono::steady_clock::now() + o.period;
        while (true) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
          // The deadline is fixed, so incoming data does not shift the next frame. Leaving at zero
          // also matters because a negative timeout would wait for ever.
          if (left.count() <= 0) break;
          int r = readInput(static_cast<int>(left.count()));
          if (r < 0) return;
          pending.clear();
        }
      }
    }
  }

  // RLWS demand port: commands end with CR LF
  int polls = 0;
  while (readInput(-1) >= 0) {
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string cmd = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      while (!cmd.empty() && (cmd.back() == '\r' || cmd.back() == ' ')) cmd.pop_back();
      bool ok = true;
      if (cmd == "SF#1") {
        // Motion advances with each SF#1 on this connection, not with time, so a client that polls
        // slowly still sees every motion frame.
        bool moving = polls < o.motionFrames;
        double w = moving ? o.weight - (o.motionFrames - polls) * o.motionStep : o.weight;
        ++polls;
        ok = out.Frame(o.frame.empty() ? RLWSFrame(w, unitLetter, o.weightType, moving ? 'M' : ' ') : o.frame);
      } else if (cmd == "KPRINT") {
        // Counted before printing: starting from 56, the first KPRINT prints 57 and a following
        // ALIBI.COUNT answers 57. The print carries the settled weight even while SF#1 reports
        // motion.
        ++alibiCount;
        ok = out.Text(fmt::format("\r\n  {} {} {}\r\n  ALIBI {}\r\n", rlwsWeight(o.weight), unitLetter, o.weightType,
                                  alibiCount.load()));
      } else if (cmd == "ALIBI.COUNT") {
        ok = out.Text(fmt::format("\r\n{}\r\n", o.countText.empty() ? std::to_string(alibiCount.load()) : o.countText));
      }
      // Unknown commands leave ok true and get no answer; a failed send or an early-close fault
      // ends the connection.
      if (!ok) return;
    }
  }
}

// Matches exact lower-case words and leaves *out untouched when it returns false.
bool ParseFault(const std::string& s, Fault* out) {
  if (s == "none") *out = Fault::None;
  else if (s == "silent") *out = Fault::Silent;
  else if (s == "half") *out = Fault::HalfFrame;
  else if (s == "slow") *out = Fault::Slow;
  else if (s == "close") *out = Fault::CloseEarly;
  else return false;
  return true;
}

// "toledo" is accepted as another word for Systec. Script has no word here, so it can be chosen
// just through Options.
bool ParseKind(const std::string& s, Kind* out) {
  if (s == "rhewa") *out = Kind::Rhewa;
  else if (s == "systec" || s == "toledo") *out = Kind::Systec;
  else if (s == "rlws") *out = Kind::RLWS;
  else return false;
  return true;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the end has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x':
        // Exactly two hex digits are used: \x414 gives the letter A followed by 4. With fewer, as
        // in \x4, the text is kept literally, like an unknown escape.
        if (i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
          out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
          i += 2;
          break;
        }
        [[fallthrough]];
      default:
        out += '\\';
        out += c;
    }
  }
  return out;
}

}  // namespace scalesim
