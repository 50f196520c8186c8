#include "common/http_client.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using common::Context;
using common::http::Client;
using common::http::ClientOptions;
using common::http::FormPart;
using common::http::Request;
using common::http::RequestFailure;
using Kind = common::http::RequestFailure::Kind;

namespace {

// A cpp-httplib server on an ephemeral loopback port, stopped with the fixture.
template <class S = httplib::Server>
struct Peer {
  template <class... A>
  explicit Peer(A&&... a) : srv(std::forward<A>(a)...) {}
  void Start() {
    port = srv.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { srv.listen_after_bind(); });
  }
  ~Peer() {
    release = true;
    srv.stop();
    if (thread.joinable()) thread.join();
  }
  std::string URL(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
  }
  // Handlers that stall wait for this (polling, so that stop() is never held up).
  void Stall() {
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
  }
  S srv;
  int port = 0;
  std::thread thread;
  std::atomic<bool> release{false};
};

using testsupport::TempDir;

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Kind kindOf(const common::Error& e) {
  auto* d = e.As<RequestFailure>();
  EXPECT_NE(d, nullptr) << e.Text();
  return d ? d->kind : Kind::Other;
}

auto since(std::chrono::steady_clock::time_point t) { return std::chrono::steady_clock::now() - t; }

TEST(HttpClient, ExchangeHeadersAuthAndStatus) {
  Peer<> peer;
  peer.srv.Get("/data", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Basic dXNlcjpwYXNz") {  // user:pass
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"cam\"");
      return;
    }
    res.status = 201;
    res.set_header("X-Echo", req.get_header_value("X-Request"));
    res.set_content("payload", "text/plain");
  });
  peer.Start();
  Client client;

  Request req;
  req.url = peer.URL("/data");
  req.headers = {{"X-Request", "abc"}};
  req.basicAuth = common::http::BasicAuth{"user", "pass"};
  auto ok = client.Do(nullptr, req);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, 201);
  EXPECT_EQ(ok->body, "payload");
  EXPECT_EQ(ok->Header("x-echo"), "abc");
  EXPECT_EQ(ok->Header("Content-Type"), "text/plain");

  // A refusal is an answer, not a transport failure.
  auto denied = client.Get(nullptr, peer.URL("/data"));
  ASSERT_TRUE(denied) << denied.error().Text();
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->Header("WWW-Authenticate"), "Basic realm=\"cam\"");
}

TEST(HttpClient, BodiesAndMultipartForms) {
  Peer<> peer;
  std::atomic<int> hits{0};
  std::string seenExpect = "unset", seenJSON, seenField, seenFile, seenFileName, seenFileType, seenBytesName;
  size_t seenBigSize = 0;
  peer.srv.Post("/json", [&](const httplib::Request& req, httplib::Response& res) {
    seenJSON = req.get_header_value("Content-Type") + " " + req.body;
    res.set_content("{}", "application/json");
  });
  peer.srv.Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    seenExpect = req.get_header_value("Expect");
    seenField = req.get_file_value("kind").content;
    auto f = req.get_file_value("image");
    seenFile = f.content;
    seenFileName = f.filename;
    seenFileType = f.content_type;
    seenBytesName = req.get_file_value("mem").filename;
    seenBigSize = req.get_file_value("big").content.size();
  });
  peer.Start();
  TempDir dir;
  std::ofstream(dir / "snap.jpg") << "JPEGDATA";
  std::ofstream(dir / "big.bin") << std::string(2 << 20, 'x');
  Client client;

  Request post;
  post.method = "POST";
  post.url = peer.URL("/json");
  post.headers = {{"Content-Type", "application/json"}};
  post.body = R"({"plate":"AB123"})";
  ASSERT_TRUE(client.Do(nullptr, post));
  EXPECT_EQ(seenJSON, R"(application/json {"plate":"AB123"})");

  Request up;
  up.method = "POST";
  up.url = peer.URL("/upload");
  up.form = {FormPart::Field("kind", "front"), FormPart::File("image", dir / "snap.jpg", "image/jpeg"),
             FormPart::Bytes("mem", "m.txt", "inline"), FormPart::File("big", dir / "big.bin")};
  auto r = client.Do(nullptr, up);
  ASSERT_TRUE(r) << r.error().Text();
  // Over 1 MiB libcurl would otherwise wait for a 100-continue that this server never sends.
  EXPECT_EQ(seenExpect, "");
  EXPECT_EQ(seenField, "front");
  EXPECT_EQ(seenFile, "JPEGDATA");
  EXPECT_EQ(seenFileName, "snap.jpg");
  EXPECT_EQ(seenFileType, "image/jpeg");
  EXPECT_EQ(seenBytesName, "m.txt");
  EXPECT_EQ(seenBigSize, size_t(2 << 20));

  // A part whose file is missing stops the request before anything is sent.
  hits = 0;
  up.form = {FormPart::Field("kind", "front"), FormPart::File("image", dir / "gone.jpg")};
  auto missing = client.Do(nullptr, up);
  ASSERT_FALSE(missing);
  EXPECT_EQ(kindOf(missing.error()), Kind::File);
  EXPECT_NE(missing.error().Text().find("gone.jpg"), std::string::npos);
  EXPECT_EQ(hits, 0);
}

TEST(HttpClient, TimeoutCancelAndDeadlineEndAStalledRequestPromptly) {
  Peer<> peer;
  peer.srv.Get("/stall", [&](const httplib::Request&, httplib::Response& res) { peer.Stall(); });
  peer.Start();
  Client client;

  Request req;
  req.url = peer.URL("/stall");
  req.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = client.Do(nullptr, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), Kind::Timeout);
  EXPECT_EQ(r.error().Text(), "GET \"" + peer.URL("/stall") + "\": timeout after 200ms");
  EXPECT_LT(since(start), 10s);  // the request's own limit, not the client's 30 s

  req.timeout = 0ms;  // the client's 30 s
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  start = std::chrono::steady_clock::now();
  r = client.Do(ctx, req);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), Kind::Cancelled);
  EXPECT_LT(since(start), 10s);  // the cancel, not the client's 30 s

  auto deadline = Context::WithTimeout(Context::Background(), 150ms);
  r = client.Do(deadline, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), Kind::Timeout);
  EXPECT_NE(r.error().Text().find("deadline exceeded"), std::string::npos);

  // Already cancelled: nothing is sent.
  r = client.Do(ctx, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), Kind::Cancelled);
}

TEST(HttpClient, DownloadWritesOnlyACompleteSuccessfulBody) {
  Peer<> peer;
  peer.srv.Get("/fw.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(300000, 'F'), "application/octet-stream");
  });
  peer.srv.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such firmware", "text/plain");
  });
  peer.Start();
  TempDir dir;
  Client client;

  Request req;
  req.url = peer.URL("/fw.bin");
  req.downloadTo = dir / "out.bin";
  auto r = client.Do(nullptr, req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(readFile(dir / "out.bin"), std::string(300000, 'F'));
  EXPECT_FALSE(fs::exists(dir / "out.bin.part"));

  req.url = peer.URL("/missing");
  req.downloadTo = dir / "other.bin";
  r = client.Do(nullptr, req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "no such firmware");
  EXPECT_FALSE(fs::exists(dir / "other.bin"));

  req.url = "http://127.0.0.1:1/fw.bin";
  r = client.Do(nullptr, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), Kind::Connect);
  EXPECT_FALSE(fs::exists(dir / "other.bin"));
}

TEST(HttpClient, RedirectsSchemesAndBodyLimit) {
  Peer<> peer;
  peer.srv.Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
  peer.srv.Get("/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Final", "yes");
    res.set_content(std::string(100, 'b'), "text/plain");
  });
  peer.Start();

  Client client;
  auto r = client.Get(nullptr, peer.URL("/old"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("X-Final"), "yes");
  EXPECT_EQ(r->Header("Location"), "");  // headers of the final answer only
  EXPECT_EQ(r->effectiveURL, peer.URL("/new"));

  ClientOptions noFollow;
  noFollow.followRedirects = false;
  r = Client(noFollow).Get(nullptr, peer.URL("/old"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);

  // A URL from outside must not reach local files.
  r = client.Get(nullptr, "file:///etc/hostname");
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), Kind::BadRequest);

  ClientOptions small;
  small.maxBodyBytes = 10;
  r = Client(small).Get(nullptr, peer.URL("/new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), Kind::TooLarge);

  // Asked to, the client cuts the body at the cap and still reports the answer's status.
  Request cut;
  cut.url = peer.URL("/new");
  cut.truncateBody = true;
  r = Client(small).Do(nullptr, cut);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(10, 'b'));
  EXPECT_TRUE(r->truncated);
  cut.maxBodyBytes = 100;
  r = Client(small).Do(nullptr, cut);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, std::string(100, 'b'));
  EXPECT_FALSE(r->truncated);
}

TEST(HttpClient, OneClientServesManyTasks) {
  Peer<> peer;
  peer.srv.Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.matches[1].str(), "text/plain");
  });
  peer.Start();
  Client client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        auto n = std::to_string(t * 100 + i);
        auto r = client.Get(nullptr, peer.URL("/n/" + n));
        if (r && r->body == n) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 90);
}

TEST(HttpClient, RedactURLDropsCredentialsAndQueryValues) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://user:secret@cam.local:8080/snap?x=1", "http://cam.local:8080/snap?x=REDACTED"},
      {"https://cam.local/a@b", "https://cam.local/a@b"},
      {"ws://user:p@ss@10.0.0.1/x", "(unparsable URL)"},                // a raw '@' in the password: not shown at all
      {"http://cam.local/a@b?u=x@y", "http://cam.local/a@b?u=REDACTED"},  // '@' after the host is no user info
      {"ws://[::1]:9000", "ws://[::1]:9000"},
      {"no-scheme@host", "host"},  // libcurl would guess a scheme and send the user
      {"", ""},
      {"http://127.0.0.1/", "http://127.0.0.1/"},
      {"not a url", "(unparsable URL)"},
      {"http://user:pw@cam:81/snap.jpg?token=X&size=2#frag", "http://cam:81/snap.jpg?token=REDACTED&size=REDACTED"},
      {"user:pw@cam/snap.jpg?token=X", "cam/snap.jpg?token=REDACTED"},
      {"cam.local:8080?key=abc", "cam.local:8080?key=REDACTED"},
      {"opc.tcp://op:secret@10.0.0.5:4840", "opc.tcp://10.0.0.5:4840"},
      {"http://[::1]:9/x?bare-token", "http://[::1]:9/x?REDACTED"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::http::RedactURL(c.in), c.want) << c.in;
  // Error texts that quote URLs, as stored and shown.
  EXPECT_EQ(common::http::RedactURLsIn("GET \"http://a:b@cam/s.jpg?token=X\": refused; retry ws://h/p?k=v later"),
            "GET \"http://cam/s.jpg?token=REDACTED\": refused; retry ws://h/p?k=REDACTED later");
}

// Certificates for a loopback TLS server: a private CA, a server certificate for 127.0.0.1 and
// a client certificate, all signed by that CA.
class TLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    std::string script = "set -e; cd " + dir->path +
                         "; K='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes';"
                         " openssl req -x509 $K -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca;"
                         " openssl req $K -keyout server.key -out server.csr -subj /CN=127.0.0.1;"
                         " printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext;"
                         " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
                         " -days 2 -extfile san.ext;"
                         " openssl req $K -keyout client.key -out client.csr -subj /CN=gateway;"
                         " openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem"
                         " -days 2";
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
  }
  static void TearDownTestSuite() { delete dir; }
  static TempDir* dir;
};
TempDir* TLS::dir = nullptr;

TEST_F(TLS, VerificationSwitchesAndExtraCA) {
  Peer<httplib::SSLServer> peer((*dir / "server.pem").c_str(), (*dir / "server.key").c_str());
  peer.srv.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  peer.Start();
  std::string url = peer.URL("/", "https");

  auto r = Client().Get(nullptr, url);
  ASSERT_FALSE(r) << "a private CA must not be trusted by default";
  EXPECT_EQ(kindOf(r.error()), Kind::TLS);

  ClientOptions insecure;
  insecure.tls.insecureSkipVerify = true;
  r = Client(insecure).Get(nullptr, url);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "secure");

  ClientOptions withCA;
  withCA.tls.caFile = *dir / "ca.pem";
  r = Client(withCA).Get(nullptr, url);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "secure");

  ClientOptions badCA;
  badCA.tls.caFile = *dir / "nope.pem";
  r = Client(badCA).Get(nullptr, url);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("nope.pem"), std::string::npos);
}

TEST_F(TLS, ClientCertificate) {
  Peer<httplib::SSLServer> peer((*dir / "server.pem").c_str(), (*dir / "server.key").c_str(),
                                (*dir / "ca.pem").c_str());
  peer.srv.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  peer.Start();
  std::string url = peer.URL("/", "https");

  ClientOptions o;
  o.tls.caFile = *dir / "ca.pem";
  EXPECT_FALSE(Client(o).Get(nullptr, url)) << "the server demands a client certificate";
  o.tls.clientCertFile = *dir / "client.pem";
  o.tls.clientKeyFile = *dir / "client.key";
  auto r = Client(o).Get(nullptr, url);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "hello");
}

}  // namespace
