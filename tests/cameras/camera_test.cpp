#include "cameras/camera.h"

#include <gtest/gtest.h>

#include "camera_test_util.h"
#include "cameras/digest.h"

using namespace camtest;
using common::Context;
using common::http::Client;
using common::http::ClientOptions;
using configs::CameraConfig;

namespace {

CameraConfig Cam(std::string position, int slot) {
  CameraConfig c;
  c.Position = std::move(position);
  c.Slot = static_cast<std::uint8_t>(slot);
  return c;
}

TEST(CameraIdentity, LabelKeyAndMagnification) {
  EXPECT_EQ(cameras::cameraLabel(Cam("Entry", 2)), "entry-slot2");
  EXPECT_EQ(cameras::cameraLabel(Cam("ÄUSSERE Spur", 255)), "äussere spur-slot255");

  auto c = Cam("Exit", 1);
  EXPECT_EQ(cameras::cameraKey(c), "exit-slot1");
  c.BaseURL = " http://10.0.0.5 ";
  EXPECT_EQ(cameras::cameraKey(c), "exit-slot1| http://10.0.0.5 ");
  c.SnapshotURL = "http://10.0.0.6/snap";
  EXPECT_EQ(cameras::cameraKey(c), "exit-slot1|http://10.0.0.6/snap");

  c.Optics.MagnificationLevelLegacy = 4;
  EXPECT_EQ(cameras::cameraMagnification(c), 4);
  c.Optics.MagnificationLevel = 2.5;
  EXPECT_EQ(cameras::cameraMagnification(c), 2.5);
  c.Optics.MagnificationLevel = -1;
  EXPECT_EQ(cameras::cameraMagnification(c), 4);
}

TEST(CameraURLs, Resolution) {
  auto r = cameras::resolveCameraURL("  http://cam.local:8080/old/path?x=1#top \t", "/axis-cgi/jpg/image.cgi");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "http://cam.local:8080/axis-cgi/jpg/image.cgi#top");
  r = cameras::resolveCameraURL("https://user:pw@cam:443", "/local/fflprapp/events.cgi");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "https://user:pw@cam:443/local/fflprapp/events.cgi");
  r = cameras::resolveCameraURL("http://user:pw@[::1:bad", "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("pw"), std::string::npos) << r.error().Text();

  struct Case {
    std::string vendor, base, snapshot, license;
    std::string snapshotWant, licenseWant, opticsWant;  // "!text" is an error text
  };
  const std::vector<Case> cases = {
      {"axis", "http://cam:8080/some/path?q=1", "", "", "http://cam:8080/axis-cgi/jpg/image.cgi",
       "http://cam:8080/local/fflprapp/events.cgi", "http://cam:8080/axis-cgi/opticscontrol.cgi"},
      {"axis", "http://base", "http://snap/s.jpg?a=1", "http://lpr/e", "http://snap/s.jpg?a=1", "http://lpr/e",
       "http://base/axis-cgi/opticscontrol.cgi"},
      {"Axis", "http://base", "", "", "!snapshot_url is empty", "!licenseplate_url is empty",
       "!optics endpoint unavailable"},
      {"other", "", "http://snap:81/cgi/snap.jpg?res=hi", "", "http://snap:81/cgi/snap.jpg?res=hi",
       "!licenseplate_url is empty", "http://snap:81/axis-cgi/opticscontrol.cgi"},
      {"", "", "", "", "!snapshot_url is empty", "!licenseplate_url is empty", "!optics endpoint unavailable"},
  };
  auto check = [](const common::Result<std::string>& got, const std::string& want, const std::string& what) {
    if (want.rfind("!", 0) == 0) {
      ASSERT_FALSE(got) << what << " gave " << *got;
      EXPECT_EQ(got.error().Text(), want.substr(1)) << what;
    } else {
      ASSERT_TRUE(got) << what << ": " << got.error().Text();
      EXPECT_EQ(*got, want) << what;
    }
  };
  for (const auto& c : cases) {
    auto cam = Cam("Lane", 1);
    cam.Vendor = c.vendor;
    cam.BaseURL = c.base;
    cam.SnapshotURL = c.snapshot;
    cam.LicenseURL = c.license;
    std::string what = c.vendor + "|" + c.base + "|" + c.snapshot;
    check(cameras::cameraSnapshotURL(cam), c.snapshotWant, "snapshot " + what);
    check(cameras::cameraLicenseURL(cam), c.licenseWant, "license " + what);
    check(cameras::cameraOpticsURL(cam), c.opticsWant, "optics " + what);
  }
}

class CameraFetch : public ::testing::Test {
 protected:
  common::Result<std::string> Fetch(const CameraConfig& cam, const std::string& accept = "image/jpeg",
                                    size_t maxBytes = cameras::kSnapshotMaxBytes) {
    return cameras::fetchCameraData(Context::Background(), client, camera.URL("/snap.jpg"), accept, cam, maxBytes);
  }
  ScriptedCamera camera;
  Client client = TestClient();
};

TEST_F(CameraFetch, AuthenticationByConfiguration) {
  camera.SetScript([](const httplib::Request& req, int n) -> Reply {
    return Reply{200, {}, "img:" + req.get_header_value("Authorization")};
  });
  auto cam = Cam("Entry", 1);
  auto body = Fetch(cam);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "img:");
  cam.Auth.Username = "user";
  body = Fetch(cam);  // a user name without a password sends no credentials
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "img:");
  cam.Auth.Password = "pw";
  body = Fetch(cam, "application/xml");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "img:Basic dXNlcjpwdw==");
  EXPECT_EQ(camera.SeenRequests().back().accept, "application/xml");

  cam.Auth.DigestAuth = true;
  camera.SetScript([](const httplib::Request& req, int n) -> Reply {
    const std::string challenge = R"(Digest realm="r", nonce="n", qop="auth")";
    if (n > 1 && ValidDigest(req, "pw", challenge)) return Reply{200, {}, "digest-ok"};
    return Reply{401, {{"WWW-Authenticate", challenge}}};
  });
  body = Fetch(cam);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, "digest-ok");
  EXPECT_EQ(camera.SeenRequests().size(), 2u);
}

TEST_F(CameraFetch, StatusTransportAndSizeErrors) {
  auto cam = Cam("Entry", 1);
  camera.SetScript([](const httplib::Request&, int) { return Reply{302, {{"Location", "/elsewhere-loop"}}, ""}; });
  Client noRedirects = TestClient(false);
  auto body = cameras::fetchCameraData(Context::Background(), noRedirects, camera.URL("/snap.jpg"), "", cam, 0);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(), "unexpected status 302");

  camera.SetScript([](const httplib::Request&, int) { return Reply{500, {}, "boom"}; });
  body = Fetch(cam);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(), "unexpected status 500");

  camera.SetScript([](const httplib::Request&, int) { return Reply{200, {}, std::string(2048, 'j')}; });
  body = Fetch(cam, "image/jpeg", 2047);
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().Text().find("response body exceeds 2047 bytes"), std::string::npos) << body.error().Text();
  body = Fetch(cam, "image/jpeg", 2048);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 2048u);

  // Nothing listens there; the URL in the error carries no credentials.
  int closed = testsupport::ClosedPortNumber();
  body = cameras::fetchCameraData(Context::Background(), client,
                                  "http://admin:topsecret@127.0.0.1:" + std::to_string(closed) + "/snap.jpg", "", cam,
                                  cameras::kSnapshotMaxBytes);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text().find("topsecret"), std::string::npos) << body.error().Text();
}

TEST(CameraList, ConfiguredCamerasWithZoomInOrder) {
  auto camera = [](const std::string& pos, double level, double legacy) {
    return configs::ServiceMap{{"position", pos},
                               {"slot", 1},
                               {"optics", {{"magnificationLevel", level}, {"magnificationlevel", legacy}}}};
  };
  configs::SetServiceConfigInstance(configs::ServiceConfig{{
      {{"identifier", "s1"}, {"protocol", "tcp"}, {"cameras", {camera("A", 2, 0), camera("B", 0, 0)}}},
      {{"identifier", "broken"}, {"protocol", "no-such-protocol"}, {"cameras", {camera("X", 3, 0)}}},
      {{"identifier", "s2"}, {"protocol", "rlws"}, {"cameras", {camera("C", 0, 1.5), camera("A", 2, 0)}}},
      {{"protocol", "tcp"}, {"cameras", {camera("NoId", 3, 0)}}},
  }});
  testing::internal::CaptureStdout();
  auto list = cameras::listConfiguredCameras();
  testing::internal::GetCapturedStdout();
  std::vector<std::string> labels;
  for (const auto& c : list) labels.push_back(cameras::cameraLabel(c));
  EXPECT_EQ(labels, (std::vector<std::string>{"a-slot1", "c-slot1", "a-slot1"}));
  configs::SetServiceConfigInstance({});
}

}  // namespace
