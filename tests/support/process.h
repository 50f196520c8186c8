#pragma once
// Starting a program as a child the way the end-to-end tests and the round-trip bench need it:
// its own process group, default signal handling, output into files. Built without the test
// libraries, so the bench can compile it in.
#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // NAME=value, exactly these
  std::string workDir;
  std::string outPath;  // standard output and error, truncated; standard input is /dev/null
  std::string errPath;
  // Killed when the thread that started it ends (a bench stopped hard leaves nothing behind).
  bool dieWithParent = false;
};

// The child's pid; throws std::runtime_error when the files cannot be opened or fork fails.
pid_t StartChild(const ChildOptions& o);

// The file's content, empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace testsupport
