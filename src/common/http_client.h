#pragma once
// The product's one HTTP client (libcurl underneath). A Client holds settings only; every
// request gets its own transfer, so one Client may be used from many tasks at once.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/version.h"
#include "common/context.h"
#include "common/error.h"
#include "common/url.h"

namespace common::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first value of the header (names compared without regard to case); empty when absent.
std::string HeaderValue(const Headers& headers, std::string_view name);

struct TLSConfig {
  bool insecureSkipVerify = false;  // no check of the server's certificate or name
  std::string caFile;               // PEM certificates trusted in addition to the system pool
  std::string caPEM;                // the same, given as text
  std::string clientCertFile;       // PEM client certificate ...
  std::string clientKeyFile;        // ... and its key (may be the same file)
};

struct BasicAuth {
  std::string username;
  std::string password;
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string data;         // content when filePath is empty
  std::string filePath;     // content read from this file
  std::string fileName;     // filename attribute; file parts default to the file's base name
  std::string contentType;  // empty: libcurl's guess for files, none for fields

  static FormPart Field(std::string name, std::string value) {
    return FormPart{std::move(name), std::move(value), "", "", ""};
  }
  static FormPart File(std::string name, std::string path, std::string contentType = "") {
    return FormPart{std::move(name), "", std::move(path), "", std::move(contentType)};
  }
  static FormPart Bytes(std::string name, std::string fileName, std::string data, std::string contentType = "") {
    return FormPart{std::move(name), std::move(data), "", std::move(fileName), std::move(contentType)};
  }
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;               // sent as is; set Content-Type among the headers
  std::vector<FormPart> form;     // multipart/form-data body when not empty (instead of body)
  std::optional<BasicAuth> basicAuth;
  std::chrono::milliseconds timeout{0};  // whole exchange; 0 takes the client's
  // When set, the limit is on a stall instead of the whole exchange: the request fails only
  // when no byte was taken by the peer (acknowledged, not merely queued in our socket) and
  // none received for this long. For large bodies over a slow line.
  std::chrono::milliseconds stallTimeout{0};
  // SO_SNDBUF of the connection (0: the system's): a small buffer keeps what the sender
  // counts as sent close to what has left over a slow line.
  int sendBufferBytes = 0;
  size_t maxBodyBytes = 0;               // in-memory body cap; 0 takes the client's
  // Past the cap: keep the first maxBodyBytes, stop reading and give back the answer with
  // Response::truncated set, so that its status is known (default: the request fails).
  bool truncateBody = false;
  // A 2xx body is streamed into this file (written beside it, renamed when complete);
  // other answers keep their body in Response::body.
  std::string downloadTo;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final answer (after redirects)
  std::string body;
  std::string effectiveURL;
  bool truncated = false;  // the body was cut at the cap (Request::truncateBody)

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
  bool Success() const { return status >= 200 && status < 300; }
};

// Why a request failed; reachable through Error::As<RequestFailure>().
struct RequestFailure : ErrorDetail {
  enum class Kind { Timeout, Cancelled, Connect, TLS, File, TooLarge, BadRequest, Other };
  RequestFailure(Kind k, int c, bool s = false) : kind(k), curlCode(c), sent(s) {}
  Kind kind;
  int curlCode;  // 0 when the failure is not libcurl's
  // The connection was made and the request had begun to go out: the peer was reached.
  bool sent;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // per request; 0 for none
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  TLSConfig tls;
  bool followRedirects = true;
  long maxRedirects = 10;
  bool useEnvironmentProxy = false;  // otherwise no proxy is consulted
  std::string userAgent = std::string(kProductName) + "/" + kVersion;
  size_t maxBodyBytes = 256u << 20;  // in-memory bodies above this fail the request; 0 for no limit
};

class Client {
 public:
  Client();
  explicit Client(ClientOptions options);

  // Runs one request. A completed exchange is a Response whatever its status (a 401 is not
  // an error); transport failures, time-outs and cancellation are errors with a
  // RequestFailure detail and the text `METHOD "url": reason`.
  Result<Response> Do(const ContextPtr& ctx, const Request& req) const;
  Result<Response> Get(const ContextPtr& ctx, const std::string& url, Headers headers = {}) const;

  const ClientOptions& Options() const { return opts_; }

 private:
  ClientOptions opts_;
  std::string caPEM_;
  std::optional<Error> caError_;
};

}  // namespace common::http
