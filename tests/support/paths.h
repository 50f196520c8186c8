#pragma once
// Where the build and source trees are: QELVO_BUILD_DIR / QELVO_SOURCE_DIR when set, else the
// trees this helper library was configured in.
#include <string>

namespace testsupport {

std::string BuildDir();
std::string SourceDir();
// A program of the build: $BUILD/bin/<name>.
std::string BinaryPath(const std::string& name = "qelvo-scale-reader");
// The node-opcua simulator folder.
std::string OpcuaSimDir();

}  // namespace testsupport

namespace testsupport {

// A program on PATH as an absolute path (the e2e harness does not search PATH), or empty.
std::string OnPath(const std::string& name);

}  // namespace testsupport
