// qelvo-cs-sim: an operator console that plays the central system for one gateway.
// It answers the gateway's own calls (boot, heartbeat, notifications) and sends the
// operator's commands, from standard input or a script, one call at a time.
#include <ctime>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "configs/service_config.h"
#include "configs/service_internal.h"
#include "cs_server/server.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const char* kUsage = R"(usage: qelvo-cs-sim [options]
  --listen HOST:PORT     listen address, 127.0.0.1 only; port 0 picks a free one (default 127.0.0.1:0)
  --user NAME            require HTTP Basic credentials NAME:PASSWORD from the gateway
  --password PASSWORD
  --boot-status S        answer to BootNotification: Accepted (default), Pending or Rejected
  --interval N           heartbeat interval in seconds sent with the boot answer (default 60)
  --timeout SECONDS      how long a command waits for its answer (default 15)
  --script FILE          run the commands in FILE and exit; non-zero when any of them failed
  --wait-connect SECONDS wait for the gateway to connect and boot before the first command
Commands (standard input or script, one per line, # starts a comment):
  capture <serviceId>          get-config [key...]        set-config <key> <value>
  set-services <file.yaml>     trigger <message> [connectorId]
  reset [Soft|Hard]            clear-cache                firmware <url>
  raw <json>                   wait-connect [seconds]     sleep <ms>
  help                         quit
)";

// Taken by Say alone. Say may run while mu_ is held, so code that holds printMu must never take
// mu_.
std::mutex printMu;

// Local time with milliseconds: 45123 microseconds are cut to 45 and printed as .045.
std::string Clock() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return fmt::format("{}.{:03d}", buf, static_cast<int>(tv.tv_usec / 1000));
}

// Text and newline go out under one lock, since frames are logged on another thread than the
// commands. The flush lets a reader behind a pipe follow live, and means that nothing is left in
// the buffer when main ends with _Exit.
void Say(const std::string& line) {
  std::lock_guard lk(printMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string UtcNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// The text after the first n words, as typed.
std::string Rest(const std::string& line, size_t n) {
  // For "set-config key a  b" and n = 2 the result is "a  b", with the double space that Words
  // would lose.
  size_t i = 0;
  for (size_t k = 0; k < n; ++k) {
    // Each round goes to the start of a word and then to its end. A line with too few words gives
    // an empty text.
    i = line.find_first_not_of(" \t", i);
    if (i == std::string::npos) return "";
    i = line.find_first_of(" \t", i);
    if (i == std::string::npos) return "";
  }
  i = line.find_first_not_of(" \t", i);
  return i == std::string::npos ? "" : line.substr(i);
}

struct Options {
  uint16_t port = 0;
  std::optional<std::string> user, password;
  std::string bootStatus = "Accepted";
  int interval = 60;
  int timeoutSeconds = 15;
  std::string script;
  // Negative: no wait before the first command.
  double waitConnect = -1;
};

// One row of the table printed at the end. weight and seq stay empty when the answer has none, and
// are shown as "-".
struct Capture {
  std::string service, status, weight, seq;
};

// Outcome of one command.
enum class Outcome { Ok, Failed };

// Commands run on the caller's thread, one at a time, while frames come in through onFrame on a
// thread of the server. The two meet in waiting_ and answers_ under mu_: exchange registers an id,
// sends and sleeps on cv_, and onFrame files the answer under that id and wakes it.
class Console {
 public:
  explicit Console(const Options& o) : opts_(o), server_(serverOptions(o)) {}

  void Start() {
    // Set before the server starts, so that the first frame already finds a handler.
    server_.SetHandler([this](int session, const std::string& text) { return onFrame(session, text); });
    server_.Start();
  }
  std::string URL() const { return server_.URL(); }
  const std::vector<Capture>& Captures() const { return captures_; }

  // Waits for an open session whose boot notification has arrived.
  bool WaitConnected(std::chrono::milliseconds timeout) {
    // A gateway that booted earlier counts at once, but not after its session has closed. The boot
    // status sent does not matter: a gateway answered with Pending or Rejected counts as connected
    // too.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return bootedSession_ != 0 && sessionOpen(bootedSession_); }) ||
           (bootedSession_ != 0 && sessionOpen(bootedSession_));
  }

  // Runs one command line; quit sets *quit.
  Outcome Run(const std::string& rawLine, bool* quit) {
    std::string line = rawLine;
    // A raw line keeps its #, since JSON text may contain one. In other commands the rest of the
    // line is dropped wherever the # stands.
    if (auto h = line.find('#'); h != std::string::npos && line.rfind("raw", 0) != 0) line.erase(h);
    auto w = Words(line);
    if (w.empty()) return Outcome::Ok;
    const std::string& cmd = w[0];
    // A wrong call counts as a failure, so a mistyped line makes a script fail.
    auto usage = [&](const char* how) {
      Say(fmt::format("usage: {}", how));
      return Outcome::Failed;
    };
    if (cmd == "quit" || cmd == "exit") {
      *quit = true;
      return Outcome::Ok;
    }
    if (cmd == "help") {
      Say(kUsage);
      return Outcome::Ok;
    }
    if (cmd == "sleep") {
      if (w.size() != 2) return usage("sleep <ms>");
      // stol throws on text that is not a number; the loop in main catches that and counts the
      // command as failed.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(w[1])));
      return Outcome::Ok;
    }
    if (cmd == "wait-connect") {
      double s = w.size() > 1 ? std::stod(w[1]) : opts_.timeoutSeconds;
      // Fractions are allowed: 0.5 waits 500 ms.
      if (WaitConnected(std::chrono::milliseconds(static_cast<long>(s * 1000)))) {
        Say("connected: gateway has booted");
        return Outcome::Ok;
      }
      Say(fmt::format("FAILED: no gateway connected and booted within {} s", s));
      return Outcome::Failed;
    }
    if (cmd == "capture") {
      if (w.size() != 2) return usage("capture <serviceId>");
      return capture(w[1]);
    }
    if (cmd == "get-config") {
      json p = json::object();
      // Without keys the payload stays an empty object, which in OCPP asks for the whole
      // configuration.
      if (w.size() > 1) p["key"] = std::vector<std::string>(w.begin() + 1, w.end());
      auto a = call("GetConfiguration", p);
      if (!a) return Outcome::Failed;
      for (auto& k : a->value("configurationKey", json::array()))
        Say(fmt::format("  {}{} = {}", k.value("key", ""), k.value("readonly", false) ? " (read-only)" : "",
                        k.contains("value") ? k["value"].get<std::string>() : "<unset>"));
      for (auto& k : a->value("unknownKey", json::array())) Say(fmt::format("  {} is unknown", k.get<std::string>()));
      return Outcome::Ok;
    }
    if (cmd == "set-config") {
      if (w.size() < 3) return usage("set-config <key> <value>");
      // The value is the rest of the line as typed, so it may contain spaces.
      return status(call("ChangeConfiguration", {{"key", w[1]}, {"value", Rest(line, 2)}}), "Accepted");
    }
    if (cmd == "set-services") {
      if (w.size() != 2) return usage("set-services <file.yaml>");
      // The file is read and decoded here first, so a bad one fails with its own message and
      // nothing is sent to the gateway.
      auto root = configs::detail::ReadYamlFile(w[1]);
      if (!root) {
        Say(fmt::format("FAILED: {}", root.error().Text()));
        return Outcome::Failed;
      }
      auto list = configs::detail::DecodeServicesKey(*root);
      if (!list) {
        Say(fmt::format("FAILED: {}: {}", w[1], list.error().Text()));
        return Outcome::Failed;
      }
      // The whole list travels as the single string value of one configuration key.
      std::string packed = configs::CompressServiceConfig(*list);
      Say(fmt::format("packed {} service(s) from {} into {} characters", list->Services.size(), w[1], packed.size()));
      return status(call("ChangeConfiguration", {{"key", "scale-services"}, {"value", packed}}), "Accepted");
    }
    if (cmd == "trigger") {
      if (w.size() < 2 || w.size() > 3) return usage("trigger <message> [connectorId]");
      json p = {{"requestedMessage", w[1]}};
      // Left out unless given, so that the gateway can tell no connector from connector 0.
      if (w.size() == 3) p["connectorId"] = std::stoi(w[2]);
      return status(call("TriggerMessage", p), "Accepted");
    }
    if (cmd == "reset") return status(call("Reset", {{"type", w.size() > 1 ? w[1] : "Soft"}}), "Accepted");
    if (cmd == "clear-cache") return status(call("ClearCache", json::object()), "Accepted");
    if (cmd == "firmware") {
      if (w.size() != 2) return usage("firmware <url>");
      // The OCPP answer to UpdateFirmware carries no status, so any result counts as success.
      return call("UpdateFirmware", {{"location", w[1]}, {"retrieveDate", UtcNow()}}) ? Outcome::Ok : Outcome::Failed;
    }
    if (cmd == "raw") return raw(Rest(line, 1));
    Say(fmt::format("unknown command \"{}\"; type help", cmd));
    return Outcome::Failed;
  }

 private:
  static cs::ServerOptions serverOptions(const Options& o) {
    cs::ServerOptions so;
    // One of the two options is enough to demand credentials; the other then counts as empty.
    if (o.user || o.password) so.BasicAuth = std::make_pair(o.user.value_or(""), o.password.value_or(""));
    so.ListenPort = o.port;
    return so;
  }

  // An id that the server no longer lists counts as closed.
  bool sessionOpen(int id) const {
    for (auto& s : server_.Sessions())
      if (s.Id == id) return s.Open;
    return false;
  }

  // By default dump throws on invalid UTF-8. Replacing the bad bytes lets such a frame still be
  // logged.
  static std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

  // Every frame from the gateway: its calls are answered here, answers to ours are handed over.
  std::vector<std::string> onFrame(int session, const std::string& text) {
    json f = json::parse(text, nullptr, false);
    // Unparsable text gives a discarded value, which is not an array and so ends here too. The
    // code below relies on three elements, an integer type and a string id.
    if (!f.is_array() || f.size() < 3 || !f[0].is_number_integer() || !f[1].is_string()) {
      Say(fmt::format("{} <- (unreadable frame) {}", Clock(), text));
      return {};
    }
    int type = f[0].get<int>();
    std::string id = f[1].get<std::string>();
    // The OCPP message types: 2 is a call, 3 a result, 4 an error.
    if (type == 2 && f.size() >= 4 && f[2].is_string()) {
      std::string action = f[2].get<std::string>();
      Say(fmt::format("{} <- {} {}", Clock(), action, compact(f[3])));
      std::optional<json> reply = answer(action);
      std::string out;
      if (reply) {
        out = cs::ResultFrame(id, *reply);
        Say(fmt::format("{} -> {} result {}", Clock(), action, compact(*reply)));
      } else {
        // The gateway is waiting for an answer to its call, so an action unknown here gets an
        // error frame and not silence.
        out = cs::ErrorFrame(id, "NotImplemented", "this console does not handle " + action);
        Say(fmt::format("{} -> {} error NotImplemented", Clock(), action));
      }
      if (action == "BootNotification") {
        std::lock_guard lk(mu_);
        // The latest boot wins, so after a reconnect WaitConnected looks at the new session.
        bootedSession_ = session;
        cv_.notify_all();
      }
      return {out};
    }
    if (type == 3 || type == 4) {
      // Held from the lookup to the storing, so exchange cannot time out in between and leave an
      // answer behind that nobody collects.
      std::lock_guard lk(mu_);
      auto it = waiting_.find(id);
      std::string action = it == waiting_.end() ? "(unknown call " + id + ")" : it->second;
      if (type == 3)
        Say(fmt::format("{} <- {} result {}", Clock(), action, compact(f[2])));
      else
        Say(fmt::format("{} <- {} error {} {}", Clock(), action, compact(f[2]), f.size() > 3 ? compact(f[3]) : ""));
      // An answer that comes after the time-out finds no entry: it is logged as an unknown call
      // and dropped, so answers_ does not grow.
      if (it != waiting_.end()) {
        answers_[id] = f;
        cv_.notify_all();
      }
      return {};
    }
    Say(fmt::format("{} <- (unexpected frame) {}", Clock(), text));
    return {};
  }

  std::optional<json> answer(const std::string& action) {
    if (action == "BootNotification")
      return json{{"status", opts_.bootStatus}, {"interval", opts_.interval}, {"currentTime", UtcNow()}};
    if (action == "Heartbeat") return json{{"currentTime", UtcNow()}};
    if (action == "StatusNotification" || action == "FirmwareStatusNotification" ||
        action == "DiagnosticsStatusNotification")
      return json::object();
    return std::nullopt;
  }

  // Sends a call frame and waits for its answer: the full answer frame, or none after a
  // time-out or when nothing is connected.
  std::optional<json> exchange(const std::string& id, const std::string& action, const std::string& frame,
                               const json& payload) {
    {
      // Registered before sending, because the answer can arrive before Send returns, and onFrame
      // drops answers to unknown ids.
      std::lock_guard lk(mu_);
      waiting_[id] = action;
    }
    Say(fmt::format("{} -> {} {}", Clock(), action, compact(payload)));
    if (!server_.Send(frame)) {
      Say("FAILED: no gateway is connected");
      std::lock_guard lk(mu_);
      waiting_.erase(id);
      return std::nullopt;
    }
    std::unique_lock lk(mu_);
    // Waits for its own id, so a boot that signals the same cv_ does not end it.
    bool got = cv_.wait_for(lk, std::chrono::seconds(opts_.timeoutSeconds), [&] { return answers_.count(id) > 0; });
    // Still under the lock of the wait: from here on a late answer is no longer stored.
    waiting_.erase(id);
    if (!got) {
      // mu_ is not needed for printing, and onFrame can go on meanwhile.
      lk.unlock();
      Say(fmt::format("FAILED: {} got no answer within {} s", action, opts_.timeoutSeconds));
      return std::nullopt;
    }
    json a = std::move(answers_[id]);
    answers_.erase(id);
    return a;
  }

  // A call whose result payload is returned; call errors and time-outs give none.
  std::optional<json> call(const std::string& action, const json& payload) {
    // Gives cs-1, cs-2 and so on. The ids must differ between calls, as answers are matched by id
    // alone.
    std::string id = fmt::format("cs-{}", ++nextId_);
    auto a = exchange(id, action, cs::CallFrame(id, action, payload), payload);
    if (!a) return std::nullopt;
    if ((*a)[0] == 4) {
      Say(fmt::format("FAILED: {} answered with error {}: {}", action, compact((*a)[2]),
                      a->size() > 3 ? compact((*a)[3]) : ""));
      return std::nullopt;
    }
    // Only the payload, so callers never see the frame around it.
    return (*a)[2];
  }

  Outcome status(const std::optional<json>& a, const std::string& want) {
    if (!a) return Outcome::Failed;
    std::string s = a->value("status", "");
    Say(fmt::format("answer: status {}", s.empty() ? "(none)" : s));
    // Only the exact word passes: a ChangeConfiguration answered with RebootRequired is printed
    // but counts as failed. A missing status reads as empty and fails as well.
    return s == want ? Outcome::Ok : Outcome::Failed;
  }

  Outcome capture(const std::string& service) {
    const auto start = std::chrono::steady_clock::now();
    auto a = call("CaptureProcess", {{"serviceId", service}});
    // The full round trip as seen here, including the logging of the frames. After a time-out it
    // shows roughly the time waited.
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    Capture c{service, a ? a->value("status", "") : "no answer", "", ""};
    if (a) {
      auto pv = a->value("processValue", json());
      // An answer without process values, such as a rejection, leaves weight and seq empty.
      if (pv.is_array()) {
        for (auto& p : pv) {
          for (auto& sv : p.value("sampledValue", json::array())) {
            std::string m = sv.value("measurand", "");
            std::string v = sv.value("value", "");
            // A value of 12.5 with the unit kg becomes "12.5 kg". If several samples carry a
            // weight, the last one stays.
            if (m == "weight") c.weight = sv.contains("unit") ? v + " " + sv["unit"].get<std::string>() : v;
            if (m == "seqNumber") c.seq = v;
          }
        }
      }
    }
    Say(fmt::format("capture {}: status={} weight={} seqNumber={} took={:.3f}ms", c.service, c.status,
                    c.weight.empty() ? "-" : c.weight, c.seq.empty() ? "-" : c.seq, took.count()));
    // Kept on failure too, so the final table has a row for each capture that was sent.
    captures_.push_back(c);
    return c.status == "Accepted" ? Outcome::Ok : Outcome::Failed;
  }

  Outcome raw(const std::string& text) {
    json f = json::parse(text, nullptr, false);
    if (f.is_discarded()) {
      Say("FAILED: raw: not JSON");
      return Outcome::Failed;
    }
    // A call frame waits for its answer like any command; anything else is just sent.
    if (f.is_array() && f.size() >= 4 && f[0] == 2 && f[1].is_string() && f[2].is_string()) {
      // Sent exactly as typed, not written anew from the parsed JSON. The id is the operator's own
      // and must not repeat one in flight.
      auto a = exchange(f[1].get<std::string>(), f[2].get<std::string>(), text, f[3]);
      // exchange gives back the full frame, so an error answer (4) is told from a result (3) here.
      return a && (*a)[0] == 3 ? Outcome::Ok : Outcome::Failed;
    }
    Say(fmt::format("{} -> (raw) {}", Clock(), compact(f)));
    // No answer is awaited: Ok says only that the server accepted the text for sending.
    return server_.Send(text) ? Outcome::Ok : Outcome::Failed;
  }

  Options opts_;
  cs::Server server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> waiting_;  // id -> action of our calls in flight
  // Call id to complete answer frame. onFrame adds an entry only while the id is in waiting_, and
  // exchange removes it.
  std::map<std::string, json> answers_;
  // 0 until the first boot.
  int bootedSession_ = 0;
  std::atomic<int> nextId_{0};
  // Used only on the thread that runs the commands, so it needs no lock.
  std::vector<Capture> captures_;
};

void PrintTable(const std::vector<Capture>& rows) {
  // 7 is the length of the heading "service"; longer ids widen the column.
  size_t w = 7;
  for (auto& r : rows) w = std::max(w, r.service.size());
  Say("");
  Say(fmt::format("{:<{}}  {:<10}  {:>14}  {}", "service", w, "status", "weight", "seqNumber"));
  for (auto& r : rows)
    Say(fmt::format("{:<{}}  {:<10}  {:>14}  {}", r.service, w, r.status, r.weight.empty() ? "-" : r.weight,
                    r.seq.empty() ? "-" : r.seq));
}

// Returns 2 for wrong usage, while a listen error or a failed script gives 1.
int Fail(const std::string& why) {
  std::fprintf(stderr, "qelvo-cs-sim: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Every option except help takes a value, so a last argument standing alone is wrong whatever
    // it is.
    if (i + 1 >= args.size()) return Fail("missing value or unknown option " + a);
    std::string v = args[++i];
    try {
      if (a == "--listen") {
        auto c = v.rfind(':');
        std::string host = c == std::string::npos ? "127.0.0.1" : v.substr(0, c);
        if (host != "127.0.0.1" && host != "localhost") return Fail("--listen: only 127.0.0.1 is served");
        o.port = static_cast<uint16_t>(std::stoul(c == std::string::npos ? v : v.substr(c + 1)));
      } else if (a == "--user") {
        o.user = v;
      } else if (a == "--password") {
        o.password = v;
      } else if (a == "--boot-status") {
        if (v != "Accepted" && v != "Pending" && v != "Rejected") return Fail("--boot-status: Accepted, Pending or Rejected");
        o.bootStatus = v;
      } else if (a == "--interval") {
        o.interval = std::stoi(v);
      } else if (a == "--timeout") {
        o.timeoutSeconds = std::stoi(v);
      } else if (a == "--script") {
        o.script = v;
      } else if (a == "--wait-connect") {
        o.waitConnect = std::stod(v);
      } else {
        return Fail("unknown option " + a);
      }
    } catch (const std::exception&) {
      // Catches what stoi, stoul and stod throw for text that is no number or is out of range.
      return Fail("bad value for " + a + ": " + v);
    }
  }

  // Opened before the console starts, so an unreadable script ends the program before a port is
  // taken.
  std::ifstream scriptFile;
  if (!o.script.empty()) {
    scriptFile.open(o.script);
    if (!scriptFile) {
      std::fprintf(stderr, "qelvo-cs-sim: cannot read script %s\n", o.script.c_str());
      return 2;
    }
  }

  Console console(o);
  try {
    console.Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qelvo-cs-sim: cannot listen on 127.0.0.1:%u: %s\n", o.port, e.what());
    return 1;
  }
  Say(fmt::format("qelvo-cs-sim listening on {}", console.URL()));
  Say(fmt::format("gateways connect to {}/<gateway_identifier>", console.URL()));

  bool scripted = !o.script.empty();
  int failures = 0;
  bool quit = false;
  if (o.waitConnect >= 0) {
    bool quitIgnored = false;
    // Goes through Run, so it prints and counts like a typed command. A failed wait does not keep
    // the commands from running.
    if (console.Run(fmt::format("wait-connect {}", o.waitConnect), &quitIgnored) != Outcome::Ok) ++failures;
  }
  std::istream& in = scripted ? static_cast<std::istream&>(scriptFile) : std::cin;
  if (!scripted && failures == 0) Say("type help for the commands");
  std::string line;
  int lineNo = 0;
  while (!quit && std::getline(in, line)) {
    ++lineNo;
    // Blank and comment-only lines are not echoed: in "  # note" both searches give 2, while in
    // "capture a # note" they give 0 and 10.
    if (scripted && !Words(line).empty() && line.find_first_not_of(" \t") != line.find('#'))
      Say(fmt::format("{} > {}", Clock(), line));
    try {
      // A failed command does not stop a script; the rest still runs, and the exit code tells of
      // the failure.
      if (console.Run(line, &quit) != Outcome::Ok) {
        ++failures;
        if (scripted) Say(fmt::format("script {} line {} failed: {}", o.script, lineNo, line));
      }
    } catch (const std::exception& e) {
      // Reached by bad numbers such as "sleep abc" and by answers whose fields have an unexpected
      // type.
      ++failures;
      Say(fmt::format("FAILED: {}: {}", line, e.what()));
    }
  }
  if (!console.Captures().empty()) PrintTable(console.Captures());
  if (scripted) {
    Say(failures == 0 ? "script passed" : fmt::format("script FAILED ({} failure(s))", failures));
    // Ends without destructors, so the server and its open sessions are not wound down first.
    std::_Exit(failures == 0 ? 0 : 1);
  }
  // Typed sessions end with 0 even if commands failed.
  std::_Exit(0);
}
