// The core API simulator the uploader's tests are judged by: an upload whose body is cut off
// (the sender killed, a connection reset) is no upload, and the same body sent whole is one.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core_sim/core_sim.h"

namespace coresimtest {
namespace {

using namespace std::chrono_literals;

// Sends the request's bytes on a loopback connection of its own, then closes it without
// reading an answer.
bool sendAndClose(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

TEST(CoreSim, AnUploadWhoseBodyIsCutOffIsNoUpload) {
  coresim::CoreSim sim;
  httplib::Client c("127.0.0.1", sim.Port());
  auto login = c.Post("/api/v2/auth/login", R"({"username":"gateway","password":"secret"})", "application/json");
  ASSERT_TRUE(login && login->status == 200);
  const std::string token = nlohmann::json::parse(login->body).value("token", "");
  ASSERT_FALSE(token.empty()) << login->body;

  const std::string boundary = "qelvo-cut-test";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"ulid\"\r\n\r\n01JCUT00000000000000000000\r\n"
                           "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"images\"; filename=\"lane-a_entry_slot1_1.jpg\"\r\n"
                           "Content-Type: image/jpeg\r\n\r\n" + std::string(8192, 'x') + "\r\n--" + boundary + "--\r\n";
  const std::string head = "POST /api/v2/scales/camera/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           token + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // The ulid part whole, the image half-way: what a kill in the middle of the upload leaves.
  ASSERT_TRUE(sendAndClose(sim.Port(), head + body.substr(0, body.size() / 2)));
  ASSERT_TRUE(sim.WaitFor([&] { return sim.CutUploads() + sim.Uploads().size() > 0; }, 10s)) << "nothing seen";
  EXPECT_TRUE(sim.Uploads().empty()) << "a cut body was recorded as an upload";
  EXPECT_EQ(sim.CutUploads(), 1u);

  // The same body whole is recorded.
  auto up = c.Post("/api/v2/scales/camera/upload", {{"Authorization", "Bearer " + token}}, body,
                   "multipart/form-data; boundary=" + boundary);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200) << up->body;
  ASSERT_EQ(sim.Uploads().size(), 1u);
  EXPECT_EQ(sim.Uploads()[0].ulid, "01JCUT00000000000000000000");
  EXPECT_EQ(sim.Uploads()[0].parts.size(), 2u);
  EXPECT_EQ(sim.CutUploads(), 1u);
}

}  // namespace
}  // namespace coresimtest
