#pragma once
// Camera identity and endpoints: labels, keys, URL resolution and the plain authenticated
// camera GET shared by snapshots, plate polling and optics.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/http_client.h"
#include "configs/service_config.h"

namespace cameras {

// "%s-slot%d": position lower-cased (Unicode), slot in decimal.
std::string cameraLabel(const configs::CameraConfig& cam);
// "label|address" (snapshot_url, else base_url, untrimmed), or the label alone.
std::string cameraKey(const configs::CameraConfig& cam);
// optics.magnificationLevel when above 0, else optics.magnificationlevel.
double cameraMagnification(const configs::CameraConfig& cam);

// Base URL trimmed and parsed; path replaced, query removed; scheme, user info, host, port
// and fragment kept.
common::Result<std::string> resolveCameraURL(std::string_view base, std::string_view path);
common::Result<std::string> cameraSnapshotURL(const configs::CameraConfig& cam);
common::Result<std::string> cameraLicenseURL(const configs::CameraConfig& cam);
common::Result<std::string> cameraOpticsURL(const configs::CameraConfig& cam);

// Authenticated camera GET (Digest, Basic or none by the camera's auth); a status of 300 or
// more is "unexpected status %d". The body is read up to maxBytes; more fails the request.
common::Result<std::string> fetchCameraData(const common::ContextPtr& ctx, const common::http::Client& client,
                                            const std::string& url, const std::string& accept,
                                            const configs::CameraConfig& cam, std::size_t maxBytes);

// Every configured camera with a zoom level above 0, in configuration order.
std::vector<configs::CameraConfig> listConfiguredCameras();

}  // namespace cameras
