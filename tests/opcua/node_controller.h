#pragma once
// A node-opcua controller of tools/opcua-sim as a child process: started with its
// options, ready once it prints its "ready" line, driven by lines on its standard input,
// stopped with SIGTERM.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace opcuatest {

// tools/opcua-sim of the source tree.
std::string SimDir();
// Empty when the controllers can run; otherwise why not (node_modules missing, ...).
std::string WhyUnavailable();

class NodeController {
 public:
  NodeController() = default;
  ~NodeController() { Stop(); }
  NodeController(const NodeController&) = delete;
  NodeController& operator=(const NodeController&) = delete;

  // Runs `node <script> --port 0 <args>` and waits for the ready line. Error text or "".
  std::string Start(const std::string& script, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Stop();

  // Sends one control line and waits for its "ok ..." / "error ..." answer.
  std::string Command(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits for an output line that contains text; false on time-out.
  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout);

  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }
  std::string Endpoint() const { return endpoint_; }
  // Node ids by name as the controller printed them ("RequestStatus" -> "ns=1;s=...").
  std::string Node(const std::string& name) const;
  const std::string& LogFile() const { return logFile_; }

 private:
  void readLoop(int fd);

  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string endpoint_;
  std::map<std::string, std::string> nodes_;
  std::string logFile_;
  std::string pkiDir_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  size_t consumed_ = 0;  // lines already matched by Command/WaitForLine
  bool eof_ = false;
};

}  // namespace opcuatest
