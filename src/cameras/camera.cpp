/*
 * Works out how to reach a camera and performs the authenticated GET against it. Explicitly
 * configured URLs go out as they are; otherwise an endpoint is derived by putting a fixed Axis
 * path on a configured URL. The fetch then hands over to the Digest exchange or sends one request
 * with Basic or no credentials.
 */
#include "cameras/camera.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "cameras/curl_parts.h"
#include "common/ascii.h"
#include "cameras/digest.h"
#include "common/utf8.h"

namespace cameras {

namespace http = common::http;

namespace {

using common::TrimSpace;
using detail::CurlFree;
using detail::UrlDeleter;

constexpr std::string_view kAxisVendor = "axis";
constexpr std::string_view kAxisSnapshotPath = "/axis-cgi/jpg/image.cgi";
constexpr std::string_view kAxisLicensePath = "/local/fflprapp/events.cgi";
constexpr std::string_view kAxisOpticsPath = "/axis-cgi/opticscontrol.cgi";


// The URL with its path replaced and its query dropped; everything else stays.
common::Result<std::string> replacePath(std::string_view url, std::string_view path) {
  // libcurl needs a null-terminated string, which a string_view does not promise, hence the copy;
  // path is copied below for the same reason.
  const std::string text(url);
  auto fail = [&](CURLUcode rc) {
    return common::Fail(common::Errorf("parse \"{}\": {}", http::RedactURL(text), curl_url_strerror(rc)));
  };
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return common::Fail("parse url: out of memory");
  // The flag admits schemes libcurl cannot transfer. No scheme is guessed, so a URL without one
  // fails here.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return fail(rc);
  }
  const std::string p(path);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_PATH, p.c_str(), 0); rc != CURLUE_OK) return fail(rc);
  // A null part removes the query. On port 8080, /view?x=1 thus becomes /axis-cgi/jpg/image.cgi on
  // the same port.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0); rc != CURLUE_OK) return fail(rc);
  char* out = nullptr;
  if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK) return fail(rc);
  std::unique_ptr<char, CurlFree> owned(out);
  return std::string(owned.get());
}

// The vendor comparison is exact, so "Axis" with a capital does not match.
bool axisWithBase(const configs::CameraConfig& cam) { return cam.Vendor == kAxisVendor && !cam.BaseURL.empty(); }

}  // namespace

std::string cameraLabel(const configs::CameraConfig& cam) {
  return fmt::format("{}-slot{}", common::utf8::ToLower(cam.Position), static_cast<int>(cam.Slot));
}

// Position "Front" with slot 2 gives "front-slot2|" followed by the address, so changing the
// address changes the key.
std::string cameraKey(const configs::CameraConfig& cam) {
  std::string label = cameraLabel(cam);
  if (!cam.SnapshotURL.empty()) return label + "|" + cam.SnapshotURL;
  if (!cam.BaseURL.empty()) return label + "|" + cam.BaseURL;
  return label;
}

double cameraMagnification(const configs::CameraConfig& cam) {
  // Zero and negative levels count as unset. The legacy value is returned unchecked, so callers
  // test for above 0 themselves.
  if (cam.Optics.MagnificationLevel > 0) return cam.Optics.MagnificationLevel;
  return cam.Optics.MagnificationLevelLegacy;
}

common::Result<std::string> resolveCameraURL(std::string_view base, std::string_view path) {
  return replacePath(TrimSpace(base), path);
}

common::Result<std::string> cameraSnapshotURL(const configs::CameraConfig& cam) {
  if (!cam.SnapshotURL.empty()) return cam.SnapshotURL;
  if (axisWithBase(cam)) return resolveCameraURL(cam.BaseURL, kAxisSnapshotPath);
  return common::Fail("snapshot_url is empty");
}

common::Result<std::string> cameraLicenseURL(const configs::CameraConfig& cam) {
  if (!cam.LicenseURL.empty()) return cam.LicenseURL;
  if (axisWithBase(cam)) return resolveCameraURL(cam.BaseURL, kAxisLicensePath);
  return common::Fail("licenseplate_url is empty");
}

// Unlike the two lookups above, the derived base URL comes first. The snapshot URL is the fallback
// for any vendor, and only its path and query are replaced.
common::Result<std::string> cameraOpticsURL(const configs::CameraConfig& cam) {
  if (axisWithBase(cam)) return resolveCameraURL(cam.BaseURL, kAxisOpticsPath);
  if (!cam.SnapshotURL.empty()) return replacePath(cam.SnapshotURL, kAxisOpticsPath);
  return common::Fail("optics endpoint unavailable");
}

common::Result<std::string> fetchCameraData(const common::ContextPtr& ctx, const http::Client& client,
                                            const std::string& url, const std::string& accept,
                                            const configs::CameraConfig& cam, std::size_t maxBytes) {
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.maxBodyBytes = maxBytes;
  if (!accept.empty()) req.headers.push_back({"Accept", accept});
  // Digest takes precedence, and Basic credentials are then not set on the request.
  if (cam.Auth.DigestAuth) {
    return fetchWithDigest(ctx, client, req, cam.Auth.Username, cam.Auth.Password, accept, maxBytes);
  }
  // Both parts are needed; with a user name alone the request goes out without credentials.
  if (!cam.Auth.Username.empty() && !cam.Auth.Password.empty()) {
    req.basicAuth = http::BasicAuth{cam.Auth.Username, cam.Auth.Password};
  }
  auto resp = client.Do(ctx, req);
  if (!resp) return common::Fail(resp.error());
  if (resp->status >= 300) return common::Fail(common::Errorf("unexpected status {}", resp->status));
  return std::move(resp->body);
}

std::vector<configs::CameraConfig> listConfiguredCameras() {
  std::vector<configs::CameraConfig> out;
  for (const auto& id : configs::ListServiceIdentifiers()) {
    auto record = configs::GetServiceByIdentifier(id);
    // A record that cannot be loaded is skipped, so the other cameras are still listed.
    if (!record) continue;
    for (const auto& cam : configs::CamerasOf(*record)) {
      if (cameraMagnification(cam) > 0) out.push_back(cam);
    }
  }
  return out;
}

}  // namespace cameras
