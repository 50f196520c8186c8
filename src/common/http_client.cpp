/*
 * Performs HTTP requests with libcurl, one easy handle and one multi handle per request. Do sets
 * the options, runs the transfer in a loop that watches for cancellation and stalls, then turns
 * the outcome into a Response or a RequestFailure. The callbacks share a Transfer on Do's stack,
 * collecting headers and either filling the body in memory or writing a ".part" file that is
 * renamed at the end. A callback can just stop the transfer, so it leaves flags from which Do
 * works out the reason.
 */
#include "common/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "common/ascii.h"
#include "common/files.h"
#include "common/time_text.h"

namespace common::http {

namespace {

using Kind = RequestFailure::Kind;

// libcurl's global setup must come before its other calls; each Client constructor passes through
// here, and call_once keeps concurrent constructors from running it twice.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Everything one transfer's callbacks touch.
struct Transfer {
  CURL* easy = nullptr;
  const Request* req = nullptr;
  size_t maxBody = 0;
  Response resp;
  std::string partPath;  // download target while it is written
  FILE* file = nullptr;
  bool fileFailed = false;
  std::string fileError;
  bool tooLarge = false;
  bool decided = false;  // whether the body goes to the file
  bool toFile = false;
  curl_socket_t sock = CURL_SOCKET_BAD;  // the transfer's connection, once made
};

// Remembers the socket so progressOf can ask the kernel about its send queue. A smaller send
// buffer keeps less unsent data in the kernel. If a redirect opens another connection, the newer
// socket takes the place of the old one.
int onSocket(void* p, curl_socket_t fd, curlsocktype purpose) {
  auto* t = static_cast<Transfer*>(p);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  t->sock = fd;
  if (int n = t->req->sendBufferBytes; n > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
  return CURL_SOCKOPT_OK;
}

// What the peer has taken so far: bytes received, and bytes sent less those still waiting
// for the peer's acknowledgement in our socket. Changes only when the line moves.
struct Progress {
  curl_off_t taken = 0;
  curl_off_t received = 0;
  bool operator==(const Progress&) const = default;
};
Progress progressOf(const Transfer& t) {
  Progress p;
  curl_off_t up = 0, down = 0;
  long headers = 0;
  curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(t.easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
  curl_easy_getinfo(t.easy, CURLINFO_HEADER_SIZE, &headers);
  int queued = 0;
  if (t.sock != CURL_SOCKET_BAD && ::ioctl(t.sock, SIOCOUTQ, &queued) != 0) queued = 0;
  // libcurl counts a byte as uploaded once the kernel has it. With 100000 uploaded and 60000 still
  // queued, the peer has taken 40000, so acknowledgements arriving count as progress even while
  // libcurl hands over nothing new.
  p.taken = up - queued;
  p.received = down + headers;
  return p;
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after a redirect or an interim 1xx): forget the previous headers.
    t->resp.headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over. The full size is still
  // returned, as a smaller count would make libcurl abort.
  if (colon != std::string_view::npos) {
    t->resp.headers.push_back(
        Header{std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1)))});
  }
  return size * n;
}

// Returning 0 for a chunk makes libcurl end the transfer with CURLE_WRITE_ERROR, so the cause is
// recorded in the Transfer first. The choice between file and memory is made once, at the first
// chunk, when the status is known: a 2xx body goes to the file, while an error answer stays in
// memory where the caller can read it.
size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  if (!t->decided) {
    t->decided = true;
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->toFile = !t->req->downloadTo.empty() && code >= 200 && code < 300;
    if (t->toFile) {
      t->file = std::fopen(t->partPath.c_str(), "wb");
      if (!t->file) {
        t->fileFailed = true;
        t->fileError = fmt::format("open {}: {}", t->partPath, std::strerror(errno));
        return 0;
      }
    }
  }
  if (t->toFile) {
    if (std::fwrite(data, 1, len, t->file) != len) {
      t->fileFailed = true;
      t->fileError = fmt::format("write {}: {}", t->partPath, std::strerror(errno));
      return 0;
    }
    return len;
  }
  // With a cap of 10 and 8 bytes held, a chunk of 2 still fits and a chunk of 5 does not.
  // Truncating then keeps 2 bytes of it, so the body ends at exactly 10.
  if (t->maxBody > 0 && t->resp.body.size() + len > t->maxBody) {
    t->tooLarge = true;
    if (t->req->truncateBody) t->resp.body.append(data, t->maxBody - t->resp.body.size());
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

// Adds the extra CA certificates to the store libcurl has already filled from the system pool.
CURLcode onSSLContext(CURL*, void* sslctx, void* p) {
  const auto* pem = static_cast<const std::string*>(p);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (!bio) return CURLE_OUT_OF_MEMORY;
  // Reads certificates until none is left. The store takes its own reference, so this one is
  // released each time.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate of a system certificate is harmless
    X509_free(cert);
  }
  // The loop ends on a failed read, which leaves an entry in OpenSSL's error queue that a later
  // TLS call on this thread could mistake for its own.
  ERR_clear_error();
  BIO_free(bio);
  return CURLE_OK;
}

// Sorts what the flags in Do have not already explained: size cap, download file and timeout
// failures are reported before this is asked.
Kind kindOf(CURLcode c) {
  switch (c) {
    case CURLE_OPERATION_TIMEDOUT: return Kind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CLIENTCERT: return Kind::TLS;
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_FILE_COULDNT_READ_FILE: return Kind::File;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return Kind::BadRequest;
    default: return Kind::Other;
  }
}

// Lets a cancellation wake the transfer's poll; cleared before the multi handle goes away,
// because a cancel callback may still be running when the request has finished.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

}  // namespace

// The first match wins, and a missing header looks the same as one with an empty value.
std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return "";
}

Client::Client() : Client(ClientOptions{}) {}

Client::Client(ClientOptions options) : opts_(std::move(options)) {
  globalInit();
  caPEM_ = opts_.tls.caPEM;
  if (!opts_.tls.caFile.empty()) {
    if (auto pem = ReadFile(opts_.tls.caFile)) {
      // The line break keeps the file's first BEGIN line apart from inline text that does not end
      // in one.
      caPEM_ += "\n" + *pem;
    } else {
      const auto* f = pem.error().As<FileError>();
      // Kept rather than thrown, as a constructor has no result to return; each Do then fails with
      // it before connecting, instead of going on without the requested CA.
      caError_ = Errorf("read CA file {}: {}", opts_.tls.caFile, std::strerror(f ? f->code : EIO));
    }
  }
}

Result<Response> Client::Get(const ContextPtr& ctx, const std::string& url, Headers headers) const {
  Request r;
  r.url = url;
  r.headers = std::move(headers);
  return Do(ctx, r);
}

// Failures before the transfer loop carry sent as false, so a caller can tell that nothing went
// out. The request must stay alive and unchanged during the call, because libcurl reads its body
// in place. Once the multi handle exists, the path runs through one clean-up sequence: note what
// was sent, unhook the context, collect the result, detach the waker and free the handle. Only
// then is the outcome judged.
Result<Response> Client::Do(const ContextPtr& ctx, const Request& req) const {
  std::string what = fmt::format("{} \"{}\"", req.method, RedactURL(req.url));
  bool sent = false;  // set once the transfer has run: whether the request began to go out
  // Captures sent by reference, so the same helper reports the right value before and after the
  // transfer.
  auto failure = [&](Kind k, int code, const std::string& reason) {
    return Fail(Error::WithDetail(fmt::format("{}: {}", what, reason), RequestFailure(k, code, sent)));
  };
  auto cancelledFailure = [&] {
    if (ctx->DeadlineExceeded()) return failure(Kind::Timeout, 0, "deadline exceeded");
    return failure(Kind::Cancelled, 0, "request cancelled");
  };
  if (caError_) return failure(Kind::TLS, 0, caError_->Text());
  if (ctx && ctx->Done()) return cancelledFailure();

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return failure(Kind::Other, 0, "cannot create a transfer");
  CURL* e = easy.get();
  Transfer t;
  t.easy = e;
  t.req = &req;
  // The request's cap takes precedence over the client's; if the chosen one is 0, onBody applies
  // no limit.
  t.maxBody = req.maxBodyBytes > 0 ? req.maxBodyBytes : opts_.maxBodyBytes;
  if (!req.downloadTo.empty()) t.partPath = req.downloadTo + ".part";

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would affect the whole multithreaded
  // process.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two schemes, so an answer cannot lead the transfer to a file or
  // another protocol.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, opts_.followRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, opts_.maxRedirects);
  if (!opts_.useEnvironmentProxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (!opts_.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opts_.userAgent.c_str());
  const auto stall = req.stallTimeout;
  // A stall limit replaces the total limit, so a long transfer may run on as long as bytes move.
  // Otherwise the request's timeout comes before the client's: 5 s on the request and 30 s on the
  // client gives 5 s.
  auto timeout = stall.count() > 0 ? std::chrono::milliseconds(0) : req.timeout.count() > 0 ? req.timeout : opts_.timeout;
  if (timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);
  if (opts_.connectTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectTimeout.count()));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  // TLS
  if (opts_.tls.insecureSkipVerify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!caPEM_.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &caPEM_);
  }
  if (!opts_.tls.clientCertFile.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERT, opts_.tls.clientCertFile.c_str());
    // Without a key file the key is expected in the certificate's PEM file. libcurl copies the
    // path, so the temporary string may go.
    curl_easy_setopt(e, CURLOPT_SSLKEY,
                     (opts_.tls.clientKeyFile.empty() ? opts_.tls.clientCertFile : opts_.tls.clientKeyFile).c_str());
  }

  if (req.basicAuth) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(e, CURLOPT_USERNAME, req.basicAuth->username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, req.basicAuth->password.c_str());
  }

  // Headers; an empty Expect stops libcurl from waiting for 100-continue on large bodies.
  std::unique_ptr<curl_slist, SlistDeleter> hdrs;
  // curl_slist_append returns the head of the list, so ownership is given up for the call and
  // taken back from its result.
  auto addHeader = [&](const std::string& line) { hdrs.reset(curl_slist_append(hdrs.release(), line.c_str())); };
  for (const auto& h : req.headers) {
    // libcurl reads "Name:" as an order to drop that header; "Name;" is its form for sending one
    // with no value.
    addHeader(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (HeaderValue(req.headers, "Expect").empty()) addHeader("Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs.get());

  // Body
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  if (!req.form.empty()) {
    mime.reset(curl_mime_init(e));
    for (const auto& p : req.form) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      if (!p.filePath.empty()) {
        // Checked here so the failure can name the system's reason before anything is sent.
        if (::access(p.filePath.c_str(), R_OK) != 0) {
          return failure(Kind::File, 0, fmt::format("form file {}: {}", p.filePath, std::strerror(errno)));
        }
        // On failure libcurl leaves the part in place, so the request must not go out.
        if (CURLcode fc = curl_mime_filedata(part, p.filePath.c_str()); fc != CURLE_OK) {
          return failure(Kind::File, fc, fmt::format("form file {}: {}", p.filePath, curl_easy_strerror(fc)));
        }
      } else {
        curl_mime_data(part, p.data.data(), p.data.size());
      }
      if (!p.fileName.empty()) curl_mime_filename(part, p.fileName.c_str());
      if (!p.contentType.empty()) curl_mime_type(part, p.contentType.c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get());
    // A form makes the request a POST; this changes just the method word and keeps the body.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      // The explicit size lets the body hold zero bytes, since libcurl would otherwise measure it
      // with strlen. POST, PUT and PATCH announce a length even for an empty body, while a DELETE
      // without one sends none.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // Run the transfer on a multi handle so that a cancellation interrupts its wait at once.
  CURLM* multi = curl_multi_init();
  if (!multi) return failure(Kind::Other, 0, "cannot create a transfer");
  curl_multi_add_handle(multi, e);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  int hook = 0;
  if (ctx) {
    hook = ctx->OnCancel([waker] {
      std::lock_guard lk(waker->mu);
      // A wakeup that arrives between the Done check and the poll is not lost: libcurl makes the
      // next poll return at once.
      if (waker->multi) curl_multi_wakeup(waker->multi);
    });
  }
  bool cancelled = false, stalled = false;
  CURLMcode mc = CURLM_OK;
  using Steady = std::chrono::steady_clock;
  // A fifth of the stall limit, held between 10 ms and 1 s: 500 ms polls every 100 ms, 30 s every
  // second and 20 ms every 10 ms, so a stall is noticed soon after its limit.
  const int pollMs = stall.count() > 0 ? static_cast<int>(std::clamp<std::int64_t>(stall.count() / 5, 10, 1000)) : 1000;
  Progress lastProgress;
  auto lastMove = Steady::now();
  for (;;) {
    if (ctx && ctx->Done()) {
      cancelled = true;
      break;
    }
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK || running == 0) break;
    if (stall.count() > 0) {
      auto now = Steady::now();
      // Movement in either direction restarts the stall clock.
      if (auto p = progressOf(t); !(p == lastProgress)) {
        lastProgress = p;
        lastMove = now;
      } else if (now - lastMove >= stall) {
        stalled = true;
        break;
      }
    }
    mc = curl_multi_poll(multi, nullptr, 0, pollMs, nullptr);
    if (mc != CURLM_OK) break;
  }
  {
    curl_off_t pre = 0;
    curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pre);
    curl_off_t up = 0;
    curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &up);
    long reqSize = 0;
    curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &reqSize);
    // Any one of these signs is enough, as each shows the transfer got at least as far as being
    // ready to send. It is read while the handle still holds this transfer's figures.
    sent = pre > 0 || up > 0 || reqSize > 0;
  }
  // Waits for a callback already under way on another thread, so none remains when the handle is
  // freed.
  if (ctx) ctx->Unregister(hook);
  CURLcode rc = CURLE_OK;
  bool finished = false;
  int left = 0;
  // The transfer's own result arrives as a message, apart from the multi handle's status. A
  // transfer that completed just as the cancel or stall was noticed counts as finished, and its
  // result is kept.
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      rc = msg->data.result;
      finished = true;
    }
  }
  {
    std::lock_guard lk(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(multi, e);
  curl_multi_cleanup(multi);

  auto dropPart = [&] {
    if (t.file) {
      std::fclose(t.file);
      t.file = nullptr;
    }
    if (t.toFile) ::unlink(t.partPath.c_str());
  };

  if (cancelled && !finished) {
    dropPart();
    return cancelledFailure();
  }
  if (stalled && !finished) {
    dropPart();
    return failure(Kind::Timeout, CURLE_OPERATION_TIMEDOUT, fmt::format("no progress for {}", FormatDuration(stall)));
  }
  if (mc != CURLM_OK) {
    dropPart();
    return failure(Kind::Other, 0, curl_multi_strerror(mc));
  }
  // Cutting the body short stops libcurl with a write error, but the caller asked for that, so it
  // is treated as success.
  bool truncated = rc == CURLE_WRITE_ERROR && t.tooLarge && req.truncateBody;
  if (rc != CURLE_OK && !truncated) {
    dropPart();
    // The size cap and a failing file both reach here as CURLE_WRITE_ERROR; the flags set in
    // onBody tell them apart and must be looked at before the general mapping.
    if (t.tooLarge) {
      return failure(Kind::TooLarge, rc, fmt::format("response body exceeds {} bytes", t.maxBody));
    }
    if (t.fileFailed) return failure(Kind::File, rc, t.fileError);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return failure(Kind::Timeout, rc, fmt::format("timeout after {}", FormatDuration(timeout)));
    }
    std::string reason = curl_easy_strerror(rc);
    // The buffer often holds detail the generic text lacks; it is added when it says something
    // different.
    if (errbuf[0] != '\0' && reason != errbuf) reason += std::string(": ") + errbuf;
    return failure(kindOf(rc), rc, reason);
  }

  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.resp.status);
  t.resp.truncated = truncated;
  char* eff = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) t.resp.effectiveURL = eff;

  if (!req.downloadTo.empty() && t.resp.Success()) {
    if (!t.decided) {  // an empty body still gives an (empty) file
      t.toFile = true;
      t.file = std::fopen(t.partPath.c_str(), "wb");
      if (!t.file) return failure(Kind::File, 0, fmt::format("open {}: {}", t.partPath, std::strerror(errno)));
    }
    // fflush moves the stdio buffer to the kernel and fsync moves it to disk, both before the
    // rename, so the final name does not appear on partial content.
    bool ok = std::fflush(t.file) == 0 && ::fsync(fileno(t.file)) == 0;
    int err = errno;
    // fclose stands first in the condition so that it runs even after a failed sync; otherwise the
    // stream would leak.
    ok = std::fclose(t.file) == 0 && ok;
    t.file = nullptr;
    if (!ok) {
      ::unlink(t.partPath.c_str());
      return failure(Kind::File, 0, fmt::format("write {}: {}", t.partPath, std::strerror(err)));
    }
    if (std::rename(t.partPath.c_str(), req.downloadTo.c_str()) != 0) {
      err = errno;
      ::unlink(t.partPath.c_str());
      return failure(Kind::File, 0, fmt::format("rename {}: {}", req.downloadTo, std::strerror(err)));
    }
  }
  // resp is a member of a local, not a local itself, so without the move the whole body would be
  // copied.
  return std::move(t.resp);
}

}  // namespace common::http
