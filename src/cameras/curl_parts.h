#pragma once
// Owners of libcurl URL handles and strings, shared by the camera units.
#include <curl/curl.h>

#include <string_view>

namespace cameras::detail {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

}  // namespace cameras::detail
