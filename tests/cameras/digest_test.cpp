/*
 * Checks Digest authentication from its pure helpers up to whole exchanges. The first tests cover
 * challenge parsing, hashing and the Authorization header; the fixture tests then run the client
 * against a scripted camera and count requests and warnings. In an exchange the first request goes
 * out plain, the 401 supplies the challenge, and the next request carries the answer. The last two
 * tests change the judge: lighttpd checks the client's answers, and the camera simulator is itself
 * tested with altered ones. The logger is shared by the process, so tests that capture it put the
 * stderr output back.
 */
#include "cameras/digest_internal.h"

#include <gtest/gtest.h>

#include "camera_sim.h"
#include "camera_test_util.h"
#include "common/hex.h"

using namespace camtest;
using cameras::DigestChallenge;
using common::Context;
using common::http::Client;
using common::http::ClientOptions;
using common::http::Request;

namespace {

const std::string kUser = "cam";
const std::string kPassword = "s3cret";

Request Get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

// 401 with the challenge on the plain round, then 200 with the body for a valid answer.
ScriptedCamera::Script DigestCamera(std::string challenge, std::string body = "ok") {
  return [challenge, body](const httplib::Request& req, int n) -> Reply {
    // The first request is refused even if it carries an answer, so a successful exchange takes at
    // least two requests. ValidDigest gets the same challenge string that the 401 sent.
    if (n > 1 && ValidDigest(req, kPassword, challenge)) return Reply{200, {}, body};
    return Reply{401, {{"WWW-Authenticate", challenge}}, "denied"};
  };
}

TEST(DigestChallengeParsing, Table) {
  struct Case {
    std::string header;
    std::map<std::string, std::string> want;  // empty: "invalid digest challenge"
  };
  // The rows fix the parser's tolerance: the scheme word may be missing, blanks and empty items
  // are skipped, an item without "=" is dropped and a repeated key keeps its last value, so nonce
  // "n" then "n2" gives "n2". Key names are case-sensitive, so "Nonce" does not count as the
  // required nonce, and an empty realm is refused like a missing one. The last header exceeds
  // kMaxChallengeBytes because the nonce alone already has that length.
  const std::vector<Case> cases = {
      {R"(Digest realm="Cam, Lane 1", nonce="abc", qop="auth,auth-int")",
       {{"realm", "Cam, Lane 1"}, {"nonce", "abc"}, {"qop", "auth,auth-int"}}},
      {R"(  Digest realm=""r"",nonce = n1 , , opaque="o=1", stale=TRUE, flag)",
       {{"realm", "r"}, {"nonce", "n1"}, {"opaque", "o=1"}, {"stale", "TRUE"}}},
      {R"(realm="r", nonce="n", nonce="n2")", {{"realm", "r"}, {"nonce", "n2"}}},
      {R"(Digest realm="r", Nonce="n")", {}},
      {R"(Digest realm="", nonce="n")", {}},
      {R"(Digest nonce="n")", {}},
      {R"(Basic realm="cam")", {}},
      {"", {}},
      {"Digest realm=\"r\", nonce=\"" + std::string(cameras::kMaxChallengeBytes, 'n') + "\"", {}},
  };
  for (const auto& c : cases) {
    auto got = cameras::parseDigestChallenge(c.header);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.header;
      EXPECT_EQ(got.error().Text(), "invalid digest challenge");
    } else {
      ASSERT_TRUE(got) << c.header << ": " << got.error().Text();
      // The whole map is compared, so an extra key such as "flag" from the second row would fail
      // too.
      EXPECT_EQ(*got, (DigestChallenge(c.want.begin(), c.want.end()))) << c.header;
    }
  }
  // Commas inside quotes do not split. An empty item in the middle is kept for the caller to skip,
  // while the one after the trailing comma is not returned.
  EXPECT_EQ(cameras::splitDigestHeader(R"(a="x,y",,b=2,)"), (std::vector<std::string>{R"(a="x,y")", "", "b=2"}));
}

TEST(DigestChallengeParsing, QopChoice) {
  // "auth" wins wherever it stands in the list; otherwise the first entry is taken. Blanks are
  // trimmed and the spelling is kept: "auth-int, auth " gives "auth", "x, y" gives "x" and
  // "Auth,auth-int" gives "Auth".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"  ", ""},          {"auth", "auth"},      {" auth-int ", "auth-int"},
      {"auth-int,auth", "auth"}, {"auth-int, auth ", "auth"}, {"Auth,auth-int", "Auth"}, {"x, y", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cameras::pickDigestQop(in), want) << in;
}

TEST(DigestHashes, KnownValuesAndRandomHex) {
  // HA1 of the classic worked example.
  EXPECT_EQ(cameras::computeDigestHA1("", "Mufasa", "testrealm@host.com", "Circle Of Life", "n", "c"),
            "939e7578ed9e3c518a452acee763bce9");
  // The session variant hashes the plain HA1 once more with nonce "n" and cnonce "c". In the call
  // above the same two arguments must have no effect, since no algorithm is named there.
  EXPECT_EQ(cameras::computeDigestHA1("md5-sess", "Mufasa", "testrealm@host.com", "Circle Of Life", "n", "c"),
            MD5("939e7578ed9e3c518a452acee763bce9:n:c"));
  EXPECT_EQ(common::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  auto a = cameras::randomHex(8), b = cameras::randomHex(8);
  // Eight random bytes become 16 characters, two hex digits per byte.
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(DigestAuthorization, ParametersInOrderAndHashes) {
  struct Case {
    std::string challenge;
    std::vector<std::string> order;
    std::string qop, algorithm;
  };
  // The order lists are exact, so they also show what is left out: without a qop there is no nc or
  // cnonce, and opaque and algorithm appear only when the challenge has them. The algorithm is
  // sent in lower case, "MD5-Sess" as "md5-sess".
  const std::vector<Case> cases = {
      {R"(Digest realm="r", nonce="n", qop="auth,auth-int", opaque="op", algorithm=MD5)",
       {"username", "realm", "nonce", "uri", "response", "qop", "nc", "cnonce", "opaque", "algorithm"},
       "auth",
       "md5"},
      {R"(Digest realm="r", nonce="n")", {"username", "realm", "nonce", "uri", "response"}, "", ""},
      {R"(Digest realm="r", nonce="n", qop="auth-int", algorithm="MD5-Sess")",
       {"username", "realm", "nonce", "uri", "response", "qop", "nc", "cnonce", "algorithm"},
       "auth-int",
       "md5-sess"},
  };
  for (const auto& c : cases) {
    auto ch = cameras::parseDigestChallenge(c.challenge);
    ASSERT_TRUE(ch);
    auto h = cameras::digestAuthorization(*ch, "GET", "/snap?x=1", kUser, kPassword);
    ASSERT_TRUE(h) << h.error().Text();
    auto a = ParseAuth(*h);
    EXPECT_EQ(a.scheme, "Digest");
    EXPECT_EQ(a.order, c.order) << *h;
    EXPECT_EQ(a["qop"], c.qop);
    EXPECT_EQ(a["algorithm"], c.algorithm);
    EXPECT_EQ(a["uri"], "/snap?x=1");
    // The cnonce is random, so the response cannot be compared with a constant. It is worked out
    // again from the values parsed out of the header under test.
    EXPECT_EQ(a["response"], ExpectedResponse(a, ParseAuth(c.challenge), "GET", kPassword, "/snap?x=1")) << *h;
    // These three go out without quotes and the five below with them. The check also passes for a
    // parameter that is absent, as in the case without qop.
    for (const char* bare : {"qop", "nc", "algorithm"}) EXPECT_FALSE(a.quoted[bare]) << bare << " in " << *h;
    for (const char* q : {"username", "realm", "nonce", "uri", "response"}) EXPECT_TRUE(a.quoted[q]) << q;
    if (!c.qop.empty()) {
      // The header is built for a single use of the nonce, so the count stays at one, written as
      // eight hex digits.
      EXPECT_EQ(a["nc"], "00000001");
      EXPECT_EQ(a["cnonce"].size(), 16u);
    }
  }
}

TEST(DigestAuthorization, ControlCharactersNeverReachAHeader) {
  // All optional fields used below are present and valid here, so a refusal can come only from the
  // one value a case replaces.
  DigestChallenge ok{{"realm", "r"}, {"nonce", "n"}, {"qop", "auth"}, {"opaque", "o"}};
  struct Case {
    std::string field, value;
  };
  for (const auto& c : std::vector<Case>{{"username", "cam\r\nX-Injected: 1"},
                                         {"password", "pa\nss"},
                                         {"realm", "r\r"},
                                         {"nonce", "n\x01"},
                                         {"opaque", "o\n"},
                                         {"qop", "auth\x7f"}}) {
    DigestChallenge ch = ok;
    std::string user = kUser, pass = kPassword;
    // User name and password are arguments of their own; the other fields are set directly in the
    // challenge map, past the parser. The password is refused as well, although only its hash
    // would go into the header.
    if (c.field == "username") {
      user = c.value;
    } else if (c.field == "password") {
      pass = c.value;
    } else {
      ch[c.field] = c.value;
    }
    auto h = cameras::digestAuthorization(ch, "GET", "/", user, pass);
    ASSERT_FALSE(h) << c.field;
    // The message names the field but not its value, so neither a password nor a line break gets
    // into a log through it.
    EXPECT_EQ(h.error().Text(), "digest " + c.field + " contains a control character");
  }
  // Other bytes are hashed as they are.
  EXPECT_TRUE(cameras::digestAuthorization(ok, "GET", "/", "kämera", "pässwört"));
}

class DigestExchange : public ::testing::Test {
 protected:
  void SetUp() override { log = LogCapture::Install(); }
  // The capture would otherwise stay installed in the process-wide logger for the tests that run
  // after this one.
  void TearDown() override { logging::Log().SetOutputs({logging::StderrOutput()}); }

  // Sends a GET for the target with the fixed password. The accept value goes both into the
  // request's own headers and to fetchWithDigest; an empty one adds no header here. A maxBytes of
  // 0 does not mean an empty body: the tests that leave it out still receive theirs.
  common::Result<std::string> Fetch(const std::string& target, const std::string& accept = "image/jpeg",
                                    const std::string& user = kUser, size_t maxBytes = 0) {
    Request r = Get(camera.URL(target));
    if (!accept.empty()) r.headers.push_back({"Accept", accept});
    return cameras::fetchWithDigest(Context::Background(), client, r, user, kPassword, accept, maxBytes);
  }

  ScriptedCamera camera;
  Client client = TestClient();
  std::shared_ptr<LogCapture> log;
};

TEST_F(DigestExchange, ChallengeVariantsAreAnswered) {
  // The list holds character pointers; the loop variable is a std::string so that find can be used
  // on it below.
  for (const std::string challenge : {
           R"(Digest realm="cam", nonce="n1", qop="auth")",
           R"(Digest realm="cam", nonce="n1", qop="auth,auth-int", opaque="5ccc069c403ebaf9f0171e9517f40e41")",
           R"(Digest realm="cam", nonce="n1")",
           R"(Digest realm="cam", nonce="n1", qop="auth", algorithm=MD5-sess)",
           R"(Digest realm="cam", nonce="n1", qop=auth, algorithm=MD5)",
       }) {
    // A new script also restarts the request numbers and the list of seen requests. The count of
    // two below depends on that.
    camera.SetScript(DigestCamera(challenge));
    auto body = Fetch("/axis-cgi/jpg/image.cgi?resolution=640x480");
    ASSERT_TRUE(body) << challenge << ": " << body.error().Text();
    EXPECT_EQ(*body, "ok");
    auto seen = camera.SeenRequests();
    ASSERT_EQ(seen.size(), 2u) << challenge;
    EXPECT_EQ(seen[0].authorization, "");
    EXPECT_EQ(seen[1].accept, "image/jpeg");
    auto a = ParseAuth(seen[1].authorization);
    // The opaque value has to come back unchanged if the challenge had one, and must not be made
    // up if it had none.
    EXPECT_EQ(a.has("opaque"), challenge.find("opaque") != std::string::npos);
    if (a.has("opaque")) {
      EXPECT_EQ(a["opaque"], "5ccc069c403ebaf9f0171e9517f40e41");
    }
  }
}

TEST_F(DigestExchange, UriIsTheTargetActuallySent) {
  camera.SetScript(DigestCamera(R"(Digest realm="cam", nonce="n1", qop="auth")"));
  // The uri is part of the hash, so it must be spelled as in the request line. The targets are
  // those where the two could drift apart: dot segments, percent escapes, an empty path, a bare
  // "?" and a fragment, which HTTP does not send.
  for (const std::string target : {"/a/./b/../image.cgi?x=%2F&y=a+b", "/p%20q/%C3%BC", "", "/events.cgi?", "/r?q=a%26b#frag"}) {
    auto body = Fetch(target);
    // Fetched before the assertion because its failure message shows the target and the header
    // that arrived last.
    auto seen = camera.SeenRequests();
    ASSERT_TRUE(body) << target << ": " << body.error().Text() << " sent to " << seen.back().target << " with "
                      << seen.back().authorization;
    camera.SetScript(DigestCamera(R"(Digest realm="cam", nonce="n1", qop="auth")"));
  }
}

TEST_F(DigestExchange, StaleNonceIsRetriedOnce) {
  // Stale once: the third request answers the fresh nonce and is accepted.
  auto staleChallenge = [](const std::string& nonce) {
    return R"(Digest realm="cam", qop="auth", stale=TRUE, nonce=")" + nonce + "\"";
  };
  // Request 1 gets nonce n1 and request 2 gets n2, both marked stale. An answer that still used n1
  // in request 3 would be refused.
  camera.SetScript([staleChallenge](const httplib::Request& req, int n) -> Reply {
    // The third request must answer the second challenge, the one issued last.
    if (n == 3 && ValidDigest(req, kPassword, staleChallenge("n2"))) return Reply{200, {}, "fresh"};
    return Reply{401, {{"WWW-Authenticate", staleChallenge(n == 1 ? "n1" : "n2")}}};
  });
  auto body = Fetch("/snap");
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, "fresh");
  EXPECT_EQ(camera.SeenRequests().size(), 3u);
  EXPECT_EQ(log->Count("digest auth failed"), 0u);

  // Stale every time: three requests, then the warning and the 401.
  camera.SetScript([](const httplib::Request&, int n) -> Reply {
    // Each refusal brings a new nonce, s1, s2, s3, and all are marked stale. The client must stop
    // by its own limit, since the camera would go on for ever.
    return Reply{401, {{"WWW-Authenticate", R"(Digest realm="cam", nonce="s)" + std::to_string(n) + R"(", stale=true)"}}};
  });
  body = Fetch("/snap");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(), "unexpected status 401");
  EXPECT_EQ(camera.SeenRequests().size(), 3u);
  // The backslashes are part of the searched text, because the log line escapes quotes in its
  // message. Finding s3 shows that the challenge of the last refusal is logged, not that of the
  // first.
  EXPECT_EQ(log->Count(R"(digest auth failed, challenge: Digest realm=\"cam\", nonce=\"s3\", stale=true)"), 1u)
      << (log->Lines().empty() ? "" : log->Lines().back());
}

// The warning belongs to one outcome only: an answered challenge that is met by another 401 with a
// readable challenge. A 403 after the answer gives no warning, and a second 401 without a
// challenge is reported as an invalid challenge instead of a status.
TEST_F(DigestExchange, FailuresAndTheirRequestCounts) {
  struct Case {
    std::string name;
    ScriptedCamera::Script script;
    std::string error;  // empty: success with body "plain"
    size_t requests;
    size_t warnings;
  };
  auto challenge = R"(Digest realm="cam", nonce="n1", qop="auth")";
  const std::vector<Case> cases = {
      {"plain 200", [](auto&, int) { return Reply{200, {}, "plain"}; }, "", 1, 0},
      {"plain 404", [](auto&, int) { return Reply{404, {}, ""}; }, "unexpected status 404", 1, 0},
      {"401 without challenge", [](auto&, int) { return Reply{401, {}, ""}; }, "invalid digest challenge", 1, 0},
      {"Basic listed first",
       [](auto&, int) {
         // Only the first WWW-Authenticate header counts. With Basic in front the exchange ends
         // after one request, although a Digest challenge follows.
         return Reply{401, {{"WWW-Authenticate", R"(Basic realm="cam")"}, {"WWW-Authenticate", R"(Digest realm="cam", nonce="n")"}}};
       },
       "invalid digest challenge",
       1,
       0},
      {"wrong password",
       [challenge](auto&, int) { return Reply{401, {{"WWW-Authenticate", challenge}}}; },
       "unexpected status 401",
       2,
       1},
      {"authenticated 403",
       [challenge](auto&, int n) { return n == 1 ? Reply{401, {{"WWW-Authenticate", challenge}}} : Reply{403}; },
       "unexpected status 403",
       2,
       0},
      {"second 401 without challenge",
       [challenge](auto&, int n) { return n == 1 ? Reply{401, {{"WWW-Authenticate", challenge}}} : Reply{401}; },
       "invalid digest challenge",
       2,
       0},
  };
  for (const auto& c : cases) {
    camera.SetScript(c.script);
    // The capture keeps the lines of earlier cases, so each case is measured by the increase.
    size_t warnsBefore = log->Count("digest auth failed");
    auto body = Fetch("/snap");
    if (c.error.empty()) {
      ASSERT_TRUE(body) << c.name << ": " << body.error().Text();
      EXPECT_EQ(*body, "plain");
    } else {
      ASSERT_FALSE(body) << c.name;
      EXPECT_EQ(body.error().Text(), c.error) << c.name;
    }
    EXPECT_EQ(camera.SeenRequests().size(), c.requests) << c.name;
    EXPECT_EQ(log->Count("digest auth failed") - warnsBefore, c.warnings) << c.name;
  }
}

TEST_F(DigestExchange, LineBreakInUserNameSendsNothing) {
  camera.SetScript(DigestCamera(R"(Digest realm="cam", nonce="n1")"));
  auto body = Fetch("/snap", "image/jpeg", "cam\r\nX-Injected: yes");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(), "digest username contains a control character");
  // Not even the plain first request goes out, so the user name is checked before any challenge is
  // known.
  EXPECT_TRUE(camera.SeenRequests().empty());
}

TEST_F(DigestExchange, BodyCapAppliesOnEveryRound) {
  const std::string big(4096, 'x');
  camera.SetScript(DigestCamera(R"(Digest realm="cam", nonce="n1")", big));
  // The short "denied" body of the first round fits into 1024 bytes; the 4096 bytes of the second
  // do not. That is why the camera still sees two requests.
  auto body = Fetch("/snap", "image/jpeg", kUser, 1024);
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().Text().find("response body exceeds 1024 bytes"), std::string::npos) << body.error().Text();
  EXPECT_EQ(camera.SeenRequests().size(), 2u);

  // A body exactly as long as the cap is accepted. The script is not set again, so this exchange
  // starts at request 3; it is refused for lack of an answer and request 4 succeeds.
  body = Fetch("/snap", "image/jpeg", kUser, big.size());
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, big);
}

TEST_F(DigestExchange, PostBodyArrivesOnTheAuthenticatedRound) {
  const std::string json = R"({"apiVersion":"1.0","method":"getOptics"})";
  camera.SetScript(DigestCamera(R"(Digest realm="cam", nonce="p1", qop="auth", opaque="xyz")", R"({"data":{}})"));
  const std::string url = camera.URL("/axis-cgi/opticscontrol.cgi");
  Request plain;
  plain.method = "POST";
  plain.url = url;
  plain.body = json;
  plain.headers.push_back({"Content-Type", "application/json"});
  // The plain round is made by hand here, because doDigestRequestWithBody takes a challenge that
  // is already parsed and sends just the authenticated request. Together they make the two
  // requests counted below.
  auto first = client.Do(Context::Background(), plain);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 401);
  auto ch = cameras::parseDigestChallenge(first->Header("WWW-Authenticate"));
  ASSERT_TRUE(ch);
  auto resp = cameras::doDigestRequestWithBody(Context::Background(), client, "POST", url, json, kUser, kPassword, *ch);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  auto seen = camera.SeenRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, json);
  // No content type is passed to doDigestRequestWithBody, so the JSON type seen here is one it
  // sets itself.
  EXPECT_EQ(seen[1].contentType, "application/json");
  EXPECT_EQ(ParseAuth(seen[1].authorization)["opaque"], "xyz");

  // The IPv6 bracket is never closed, so the URL cannot be parsed. The call must fail before
  // anything is sent, and the count stays at two.
  auto bad = cameras::doDigestRequestWithBody(Context::Background(), client, "POST", "http://[::1", json, kUser,
                                              kPassword, *ch);
  EXPECT_FALSE(bad);
  EXPECT_EQ(camera.SeenRequests().size(), 2u);
}

// An independent server checks our answers.
TEST(DigestLighttpd, AcceptsOurAnswers) {
  Lighttpd server("Camera Realm", kUser, kPassword);
  ASSERT_TRUE(server.Running()) << server.ErrorLog();
  // The letter after \xd8 must not be a hex digit, or the compiler would read it as part of the
  // escape.
  server.Put("image.jpg", "\xff\xd8jpeg-bytes\xff\xd9");
  Client client = TestClient();
  for (const std::string target : {"/image.jpg", "/image.jpg?resolution=1280x720&camera=1", "/sub/../image.jpg"}) {
    Request r = Get(server.URL(target));
    r.headers.push_back({"Accept", "image/jpeg"});
    auto body = cameras::fetchWithDigest(Context::Background(), client, r, kUser, kPassword, "image/jpeg");
    ASSERT_TRUE(body) << target << ": " << body.error().Text() << "\n" << server.ErrorLog();
    EXPECT_EQ(*body, "\xff\xd8jpeg-bytes\xff\xd9");
  }
  auto log = LogCapture::Install();
  auto wrong = cameras::fetchWithDigest(Context::Background(), client, Get(server.URL("/image.jpg")), kUser, "nope", "");
  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // capture installed. This test has no fixture to do it.
  logging::Log().SetOutputs({logging::StderrOutput()});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "unexpected status 401");
  EXPECT_EQ(log->Count("digest auth failed, challenge: Digest realm="), 1u);
}

}  // namespace

namespace simdigest {

// An Authorization value that is consistent in itself: its response is computed over the
// values it claims, so only a server that checks them against its own catches a wrong one.
std::string SelfConsistentAnswer(const std::map<std::string, std::string>& p, const std::string& method,
                                 const std::string& password) {
  // A missing parameter is hashed as an empty string, so a case that erases nc still gets a
  // response that matches the header it sends.
  auto v = [&](const char* k) { return p.count(k) ? p.at(k) : std::string(); };
  std::string ha1 = MD5(v("username") + ":" + v("realm") + ":" + password);
  if (Lower(v("algorithm")) == "md5-sess") ha1 = MD5(ha1 + ":" + v("nonce") + ":" + v("cnonce"));
  std::string ha2 = MD5(method + ":" + v("uri"));
  std::string response = MD5(ha1 + ":" + v("nonce") + ":" + v("nc") + ":" + v("cnonce") + ":" + v("qop") + ":" + ha2);
  std::string h = "Digest response=\"" + response + "\"";
  // The parameters follow in the map's alphabetical order and all are quoted, even nc and qop. The
  // unchanged case expects 200, so the simulator must accept both.
  for (const auto& [k, val] : p) h += ", " + k + "=\"" + val + "\"";
  return h;
}

}  // namespace simdigest

TEST(CameraSimDigest, ChecksTheAnswerAgainstItsOwnChallengeAndTheTarget) {
  camsim::Options o;
  o.auth = camsim::Auth::Digest;
  o.username = kUser;
  o.password = kPassword;
  camsim::CameraSim sim(o);
  ASSERT_TRUE(sim.Start());
  Client client = TestClient();
  const std::string target = "/axis-cgi/jpg/image.cgi?resolution=640x480";

  // Our client is let in.
  auto body = cameras::fetchWithDigest(Context::Background(), client, Get(sim.BaseURL() + target), kUser, kPassword,
                                       "image/jpeg");
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, camsim::TestJPEG());

  struct Case {
    std::string name;
    std::function<void(std::map<std::string, std::string>&)> change;
    int status;
    bool stale;
  };
  // Apart from the first two, each case breaks one value while the response still fits the header,
  // so a 401 proves that the simulator compares that value itself. Only the unknown nonce is
  // answered with stale=true, which tells a client to try again with the new nonce; the other
  // refusals must not invite a retry.
  const std::vector<Case> cases = {
      {"as issued", [](auto&) {}, 200, false},
      {"algorithm left out", [](auto& p) { p.erase("algorithm"); }, 200, false},
      {"uri of another target", [](auto& p) { p["uri"] = "/axis-cgi/jpg/image.cgi"; }, 401, false},
      {"qop not offered", [](auto& p) { p["qop"] = "auth-int"; }, 401, false},
      {"no nc", [](auto& p) { p.erase("nc"); }, 401, false},
      {"nc not hexadecimal", [](auto& p) { p["nc"] = "0000000g"; }, 401, false},
      {"algorithm not offered", [](auto& p) { p["algorithm"] = "MD5-sess"; }, 401, false},
      {"another realm", [](auto& p) { p["realm"] = "elsewhere"; }, 401, false},
      {"another opaque", [](auto& p) { p["opaque"] = "0"; }, 401, false},
      {"nonce never issued", [](auto& p) { p["nonce"] = "00112233445566778899aabbccddeeff"; }, 401, true},
  };
  for (const auto& c : cases) {
    Request plain = Get(sim.BaseURL() + target);
    // Each case fetches its own challenge, so it starts with an issued nonce and a count of
    // 00000001 whatever the cases before it did.
    auto first = client.Do(Context::Background(), plain);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 401);
    auto issued = ParseAuth(first->Header("WWW-Authenticate"));
    std::map<std::string, std::string> p = {{"username", kUser},       {"realm", issued["realm"]},
                                            {"nonce", issued["nonce"]}, {"uri", target},
                                            {"qop", "auth"},            {"nc", "00000001"},
                                            {"cnonce", "0a1b2c3d4e5f6789"}, {"opaque", issued["opaque"]},
                                            {"algorithm", "md5"}};
    // The change has to come before the hash is computed. Made afterwards, it would only produce a
    // wrong response, which says nothing about the single checks.
    c.change(p);
    Request authed = plain;
    authed.headers.push_back({"Authorization", simdigest::SelfConsistentAnswer(p, "GET", kPassword)});
    auto resp = client.Do(Context::Background(), authed);
    ASSERT_TRUE(resp) << c.name;
    EXPECT_EQ(resp->status, c.status) << c.name;
    EXPECT_EQ(ParseAuth(resp->Header("WWW-Authenticate"))["stale"] == "true", c.stale) << c.name;
  }
}
