// Pieces of -check whose faults would show secrets or garble the table, and the camera rows
// against a simulated camera on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/check.h"
#include "camera_sim.h"
#include "configs/global_config.h"
#include "configs/service_config.h"
#include "support/net.h"

namespace {

TEST(FormatCheckTable, AlignsColumnsAndCounts) {
  std::vector<app::CheckRow> rows = {
      {"rhewa-1", "rhewa", "127.0.0.1:4001", true, std::chrono::milliseconds(12), "weight 12500 kg"},
      {"central system", "central system", "", false, std::chrono::milliseconds(12345), "control_centre_url is empty"},
  };
  std::string t = app::FormatCheckTable(rows);
  std::vector<std::string> lines;
  for (size_t from = 0, nl; (nl = t.find('\n', from)) != std::string::npos; from = nl + 1) lines.push_back(t.substr(from, nl - from));
  ASSERT_EQ(lines.size(), 4u) << t;
  const size_t result = lines[0].find("RESULT");
  EXPECT_EQ(lines[1].substr(result, 4), "PASS") << t;
  EXPECT_EQ(lines[2].substr(result, 4), "FAIL") << t;
  EXPECT_NE(lines[2].find("12.3s"), std::string::npos) << t;
  EXPECT_EQ(lines[3], "1 of 2 checks passed");
}

// Each camera gets what a capture would ask of it, once: the snapshot, the plate list when
// licenseplate_enabled, getOptics when a magnification is set. The zoom is never moved.
TEST(RunChecks, CameraRows) {
  using nlohmann::json;
  struct Case {
    std::string name;
    camsim::Options sim;
    json camera;  // base_url and auth added
    std::string password;
    // kind -> "PASS" or the text the failing row must hold; kinds not listed must not appear.
    std::map<std::string, std::string> want;
  };
  camsim::Options basic;
  basic.auth = camsim::Auth::Basic, basic.username = "cam", basic.password = "cam-secret-1";
  basic.anchorAtSnapshot = false, basic.magnification = 1.5, basic.opticsId = "7";
  camsim::PlateEvent reading;
  reading.plate = "LK-AB123", reading.offset = std::chrono::milliseconds(-60000);
  basic.events = {reading};
  camsim::Options digest = basic;
  digest.auth = camsim::Auth::Digest;
  camsim::Options noOptics = basic;
  noOptics.opticsPath = "/not-here";

  const json plain = {{"position", "Front"}, {"slot", 1}, {"vendor", "axis"}};
  json full = plain;
  full["licenseplate_enabled"] = true;
  full["optics"] = {{"magnificationLevel", 3}};
  json legacyZoom = plain;
  legacyZoom["optics"] = {{"magnificationlevel", 2}};
  json notXML = full;  // the plate list answered by the snapshot, a JPEG
  notXML["licenseplate_url"] = "@/axis-cgi/jpg/image.cgi";
  json noPlateURL = {{"position", "Rear"}, {"slot", 2}, {"snapshot_url", "@/axis-cgi/jpg/image.cgi"},
                     {"licenseplate_enabled", true}};

  Case cases[] = {
      {"basic, all three", basic, full, "cam-secret-1",
       {{"camera snapshot", "PASS"}, {"camera plates", "PASS"}, {"camera optics", "PASS"}}},
      {"digest, all three", digest, full, "cam-secret-1",
       {{"camera snapshot", "PASS"}, {"camera plates", "PASS"}, {"camera optics", "PASS"}}},
      {"snapshot only", basic, plain, "cam-secret-1", {{"camera snapshot", "PASS"}}},
      {"legacy zoom key", basic, legacyZoom, "cam-secret-1", {{"camera snapshot", "PASS"}, {"camera optics", "PASS"}}},
      {"wrong password", digest, full, "wrong-secret-2",
       {{"camera snapshot", "unexpected status 401"},
        {"camera plates", "unexpected status 401"},
        {"camera optics", "unexpected status 401"}}},
      {"plate list not XML, no optics API", noOptics, notXML, "cam-secret-1",
       {{"camera snapshot", "PASS"}, {"camera plates", "decode license plate xml"}, {"camera optics", "unexpected status 404"}}},
      {"plates on without a URL", basic, noPlateURL, "cam-secret-1",
       {{"camera snapshot", "PASS"}, {"camera plates", "licenseplate_url is empty"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    camsim::CameraSim sim(c.sim);
    ASSERT_TRUE(sim.Start());
    json cam = c.camera;
    for (const char* k : {"licenseplate_url", "snapshot_url"}) {
      if (cam.contains(k)) cam[k] = sim.BaseURL() + cam[k].get<std::string>().substr(1);
    }
    if (cam.value("vendor", "") == "axis") cam["base_url"] = sim.BaseURL();
    cam["auth"] = {{"username", "cam"}, {"password", c.password}, {"digest_auth", c.sim.auth == camsim::Auth::Digest}};
    configs::GlobalConfig g;
    g.GatewayId = "gw";
    configs::SetGlobalConfigInstance(g);
    configs::SetServiceConfigInstance(configs::ServiceConfig{{json{{"identifier", "rhewa-1"},
                                                                    {"protocol", "tcp"},
                                                                    {"ip_address", "127.0.0.1"},
                                                                    {"port", testsupport::ClosedPort()},
                                                                    {"cameras", json::array({cam})}}}});
    app::CheckOptions o;
    o.timeout = std::chrono::seconds(5);
    const auto rows = app::RunChecks(o);
    std::map<std::string, app::CheckRow> got;
    for (const auto& r : rows) {
      if (r.kind.rfind("camera", 0) == 0) got[r.kind] = r;
      EXPECT_EQ(r.detail.find(c.password), std::string::npos) << r.detail;
    }
    EXPECT_EQ(got.size(), c.want.size()) << app::FormatCheckTable(rows);
    const std::string label = cam.contains("vendor") ? "rhewa-1/front-slot1" : "rhewa-1/rear-slot2";
    for (const auto& [kind, want] : c.want) {
      SCOPED_TRACE(kind);
      auto it = got.find(kind);
      ASSERT_NE(it, got.end()) << app::FormatCheckTable(rows);
      const auto& r = it->second;
      EXPECT_EQ(r.name, label);
      if (want != "licenseplate_url is empty") {
        EXPECT_EQ(r.address.rfind(sim.BaseURL() + "/", 0), 0u) << r.address;
      }
      if (want == "PASS") {
        EXPECT_TRUE(r.ok) << r.detail;
      } else {
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.detail.find(want), std::string::npos) << r.detail;
      }
    }
    // One request per row that could ask (a Digest exchange adds its challenge), and no zoom
    // change. The simulator logs a request after answering it: wait for the log.
    auto admitted = [](const std::vector<camsim::RequestRecord>& log) {
      return static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const auto& r) { return r.status != 401; }));
    };
    if (c.password == c.sim.password) {
      auto plates = c.want.find("camera plates");
      const size_t asked = c.want.size() - (plates != c.want.end() && plates->second == "licenseplate_url is empty");
      sim.WaitFor([&](const auto& log) { return admitted(log) >= asked; }, std::chrono::seconds(10));
      EXPECT_EQ(admitted(sim.Requests()), asked);
    }
    const auto reqs = sim.Requests();
    EXPECT_TRUE(sim.ZoomChanges().empty());
    for (const auto& r : reqs) EXPECT_EQ(r.body.find("setMagnification"), std::string::npos) << r.body;
    if (got.count("camera plates") && got["camera plates"].ok) {
      EXPECT_NE(got["camera plates"].detail.find("1 event"), std::string::npos) << got["camera plates"].detail;
    }
    if (got.count("camera optics") && got["camera optics"].ok) {
      EXPECT_NE(got["camera optics"].detail.find("opticsId 7, magnification 1.5"), std::string::npos)
          << got["camera optics"].detail;
    }
    sim.Stop();
  }
}

}  // namespace
