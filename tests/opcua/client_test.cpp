// The OPC UA client against the node-opcua controllers on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <fstream>
#include <sstream>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "opcua_test_util.h"
#include "scales/opcua/opcua_client.h"

using namespace scales::opcua;
using testing::HasSubstr;

namespace {

using opcuatest::OpcuaTest;

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

mode_t fileMode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

std::unique_ptr<X509, decltype(&X509_free)> loadCert(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  X509* c = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  return {c, X509_free};
}

struct Sans {
  std::vector<std::string> dns, ip, uri;
};

Sans sansOf(X509* cert) {
  Sans out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    auto* v = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    std::string s(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v));
    if (type == GEN_DNS) out.dns.push_back(s);
    if (type == GEN_URI) out.uri.push_back(s);
    if (type == GEN_IPADD) {
      char buf[64];
      inet_ntop(s.size() == 4 ? AF_INET : AF_INET6, s.data(), buf, sizeof buf);
      out.ip.push_back(buf);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// An EC key and a self-signed certificate for it: a pair that loads but is not RSA.
void writeEcPair(const std::string& certFile, const std::string& keyFile) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ec"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  FILE* f = fopen(certFile.c_str(), "wb");
  PEM_write_X509(f, cert);
  fclose(f);
  f = fopen(keyFile.c_str(), "wb");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

class Client : public OpcuaTest {};

TEST_F(Client, NoneAnonymousReadsAndWritesTypedValues) {
  REQUIRE_CONTROLLER(sim);
  ASSERT_EQ(sim->Command("actual 812.4"), "ok actual 812.4");
  auto client = NewOpcuaClient(opcuatest::Service(sim->Port()), opcuatest::FastOptions(), cert_);
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_TRUE(log_->HasLine({"level=info", "OPCUA connected"})) << log_->Text();
  // no certificate business without TLS
  EXPECT_FALSE(log_->HasLine({"Loading cert/key"}));

  auto text = client->ReadValue(sim->Node("ActualWeightValue"));
  ASSERT_TRUE(text) << text.error().Text();
  ASSERT_NE(text->Get<std::string>(), nullptr) << VariantTypeName(*text);
  EXPECT_EQ(*text->Get<std::string>(), "812.4");

  // a UInt16 is written as UInt16 ...
  auto st = client->WriteValue(sim->Node("ErrorCode"), Variant(uint16_t{7}));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->code, kGood);
  auto back = client->ReadValue(sim->Node("ErrorCode"));
  ASSERT_TRUE(back);
  ASSERT_NE(back->Get<uint16_t>(), nullptr) << VariantTypeName(*back);
  EXPECT_EQ(*back->Get<uint16_t>(), 7);
  // ... and the server tells the types apart: the write status, not an error
  auto mismatch = client->WriteValue(sim->Node("ErrorCode"), Variant(int32_t{10}));
  ASSERT_TRUE(mismatch) << mismatch.error().Text();
  EXPECT_EQ(mismatch->code, kBadTypeMismatch);

  auto id = client->ReadValue(sim->Node("IdProtocol"));
  ASSERT_TRUE(id);
  EXPECT_NE(id->Get<uint32_t>(), nullptr) << VariantTypeName(*id);
  client->Close();
}

TEST_F(Client, ReadAndWriteErrors) {
  REQUIRE_CONTROLLER(sim);
  auto client = NewOpcuaClient(opcuatest::Service(sim->Port()), opcuatest::FastOptions(), cert_);
  ASSERT_TRUE(client) << client.error().Text();

  auto unknown = client->ReadValue("ns=1;s=No.Such.Node");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().Text(), HasSubstr("BadNodeIdUnknown"));
  ASSERT_NE(unknown.error().As<StatusCodeDetail>(), nullptr);
  EXPECT_EQ(unknown.error().As<StatusCodeDetail>()->code, kBadNodeIdUnknown);

  auto badText = client->ReadValue("ns=1;x=Weight");
  ASSERT_FALSE(badText);
  EXPECT_THAT(badText.error().Text(), HasSubstr("invalid node id"));
  auto badWrite = client->WriteValue("weight", Variant(1.5));
  ASSERT_FALSE(badWrite);
  EXPECT_THAT(badWrite.error().Text(), HasSubstr("invalid node id"));

  auto unknownWrite = client->WriteValue("ns=1;s=No.Such.Node", Variant(1.5f));
  ASSERT_TRUE(unknownWrite);
  EXPECT_EQ(unknownWrite->code, kBadNodeIdUnknown);

  // the session still works after failed operations
  auto ok = client->ReadValue(sim->Node("ActualValue"));
  EXPECT_TRUE(ok) << ok.error().Text();
  client->Close();
  // and a closed client says so instead of hanging
  auto closed = client->ReadValue(sim->Node("ActualValue"));
  EXPECT_FALSE(closed);
}

TEST_F(Client, SignAndEncryptWithGeneratedCertificateAndUserName) {
  REQUIRE_CONTROLLER(sim);
  ASSERT_EQ(sim->Command("actual 77.5"), "ok actual 77.5");
  const auto& opts = cert_;
  auto client = NewOpcuaClient(opcuatest::Service(sim->Port(), true), opcuatest::FastOptions(), cert_);
  ASSERT_TRUE(client) << client.error().Text() << "\n" << log_->Text();
  auto v = client->ReadValue(sim->Node("ActualWeightValue"));
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v->Get<std::string>(), "77.5");
  auto w = client->WriteValue(sim->Node("ErrorCode"), Variant(uint16_t{3}));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->code, kGood);
  client->Close();

  EXPECT_TRUE(log_->HasLine({"level=info", "* http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256 SignAndEncrypt"}))
      << log_->Text();
  EXPECT_TRUE(log_->HasLine({"Loading cert/key from " + opts.cert + "/" + opts.key})) << log_->Text();
  EXPECT_TRUE(log_->HasLine({"OPCUA connected"}));
  // never the password
  EXPECT_THAT(log_->Text(), testing::Not(HasSubstr(opcuatest::kPassword)));

  // the generated pair
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fileMode(opts.cert), 0666 & ~mask);
  EXPECT_EQ(fileMode(opts.key), 0600);
  EXPECT_THAT(readFile(opts.cert), testing::StartsWith("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_THAT(readFile(opts.key), testing::StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  auto cert = loadCert(opts.cert);
  ASSERT_TRUE(cert);
  Sans sans = sansOf(cert.get());
  EXPECT_EQ(sans.dns, std::vector<std::string>{configs::kDefaultOpcuaAppURI});
  EXPECT_EQ(sans.uri, std::vector<std::string>{configs::kDefaultOpcuaAppURI});
  EXPECT_TRUE(sans.ip.empty());
  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject);
  EXPECT_EQ(std::string(subject), "/O=" + std::string(kCertOrganization));
  EXPECT_EQ(X509_check_issued(cert.get(), cert.get()), X509_V_OK);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  uint32_t ku = X509_get_key_usage(cert.get());
  EXPECT_EQ(ku, uint32_t(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION | KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT |
                         KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), uint32_t(XKU_SSL_SERVER | XKU_SSL_CLIENT));
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get()));
  EXPECT_EQ(days, 365);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  EXPECT_FALSE(BN_is_negative(serial));

  // with gen-cert on, every TLS connection makes a new pair
  auto again = NewOpcuaClient(opcuatest::Service(sim->Port(), true), opcuatest::FastOptions(), cert_);
  ASSERT_TRUE(again) << again.error().Text();
  again->Close();
  auto cert2 = loadCert(opts.cert);
  BIGNUM* serial2 = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert2.get()), nullptr);
  EXPECT_NE(BN_cmp(serial, serial2), 0);
  BN_free(serial);
  BN_free(serial2);
}

// With a trust list, only a listed controller certificate gets our encrypted credentials.
TEST_F(Client, TrustListRefusesAnUnknownControllerAndAcceptsAListedOne) {
  REQUIRE_CONTROLLER(sim);
  auto& opts = cert_;
  // The controller's certificate as an operator exports it (DER), and a stranger's (PEM).
  auto eps = GetEndpoints("opc.tcp://127.0.0.1:" + std::to_string(sim->Port()), opcuatest::FastOptions());
  ASSERT_TRUE(eps) << eps.error().Text();
  std::string controllerDer;
  for (const auto& ep : *eps) {
    if (!ep.serverCertificate.empty()) controllerDer = ep.serverCertificate;
  }
  ASSERT_FALSE(controllerDer.empty());
  std::filesystem::create_directories(dir_ + "/trusted");
  std::filesystem::create_directories(dir_ + "/empty");
  std::ofstream(dir_ + "/trusted/controller.der", std::ios::binary) << controllerDer;
  generate_cert("urn:someone:else", 0, dir_ + "/stranger.pem", dir_ + "/stranger-key.pem");
  std::filesystem::copy_file(dir_ + "/stranger.pem", dir_ + "/trusted/stranger.pem");

  struct Case {
    std::string trust;
    std::string wantError;  // empty: connects
  } cases[] = {
      {dir_ + "/stranger.pem", "is not trusted (SHA-256 "},
      {dir_ + "/empty", "no certificate found"},
      {dir_ + "/missing.pem", "OPC UA trust list"},
      {dir_ + "/trusted", ""},
      {dir_ + "/trusted/controller.der", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trust);
    opts.trustList = c.trust;
    auto client = NewOpcuaClient(opcuatest::Service(sim->Port(), true), opcuatest::FastOptions(), cert_);
    if (c.wantError.empty()) {
      ASSERT_TRUE(client) << client.error().Text();
      client->Close();
    } else {
      ASSERT_FALSE(client);
      EXPECT_THAT(client.error().Text(), HasSubstr(c.wantError));
      EXPECT_TRUE(log_->HasLine({"level=error", c.wantError})) << log_->Text();
    }
  }
  opts.trustList.clear();
}

TEST_F(Client, ProvisionedPairWithoutGeneration) {
  REQUIRE_CONTROLLER(sim);
  auto& opts = cert_;
  generate_cert(opts.appUri, 0, opts.cert, opts.key);
  opts.genCert = false;
  std::string before = readFile(opts.cert);
  auto client = NewOpcuaClient(opcuatest::Service(sim->Port(), true), opcuatest::FastOptions(), cert_);
  ASSERT_TRUE(client) << client.error().Text();
  auto v = client->ReadValue(sim->Node("ActualValue"));
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_NE(v->Get<float>(), nullptr);
  client->Close();
  EXPECT_EQ(readFile(opts.cert), before);  // left alone
}

TEST_F(Client, SecuredConnectionFailuresAreErrorsOfTheRequest) {
  REQUIRE_CONTROLLER(sim);
  auto& opts = cert_;

  struct Case {
    std::string name;
    std::function<configs::OPCUAService()> setup;
    std::vector<std::string> wantLog;  // texts of one log line
    std::string wantError;
  };
  std::vector<Case> cases = {
      {"discovery fails",
       [] {
         // a port nobody listens on
         return opcuatest::Service(1, true);
       },
       {"level=error", "get endpoints"},
       "get endpoints"},
      {"wrong password",
       [&] {
         auto s = opcuatest::Service(sim->Port(), true);
         s.Password = "wrong";
         return s;
       },
       {"level=warning", "activate session"},
       "activate session"},
      {"certificate missing, generation off",
       [&] {
         opts.genCert = false;
         opts.cert = dir_ + "/missing.pem";
         return opcuatest::Service(sim->Port(), true);
       },
       {"level=info", "Failed to load certificate: open " + dir_ + "/missing.pem"},
       "client certificate"},
      {"key is not RSA",
       [&] {
         opts.genCert = false;
         opts.cert = dir_ + "/ec-cert.pem";
         opts.key = dir_ + "/ec-key.pem";
         writeEcPair(opts.cert, opts.key);
         return opcuatest::Service(sim->Port(), true);
       },
       {"level=error", "Invalid private key"},
       "Invalid private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = opts;
    auto service = c.setup();
    auto client = NewOpcuaClient(service, opcuatest::FastOptions(), cert_);
    opts = saved;
    ASSERT_FALSE(client);
    EXPECT_THAT(client.error().Text(), HasSubstr(c.wantError));
    std::initializer_list<std::string_view> parts = {c.wantLog[0], c.wantLog[1]};
    EXPECT_TRUE(log_->HasLine(parts)) << log_->Text();
  }
  // the process is still here, and the controller still serves
  auto ok = NewOpcuaClient(opcuatest::Service(sim->Port(), true), opcuatest::FastOptions(), cert_);
  ASSERT_TRUE(ok) << ok.error().Text();
  ok->Close();
}

TEST(GenerateCert, SubjectAlternativeNamesFromTheHostList) {
  char tmpl[] = "/tmp/opcua-cert-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto out = testsupport::LogCapture::Install();
  // the key file cannot be opened: only logged, the certificate is still written
  generate_cert("127.0.0.1,plant-gw.local,urn:acme:scale-client,::1", 0, dir + "/c.pem", dir + "/no/such/k.pem");
  logging::Log().SetOutputs({logging::StderrOutput()});
  auto cert = loadCert(dir + "/c.pem");
  ASSERT_TRUE(cert);
  Sans sans = sansOf(cert.get());
  EXPECT_EQ(sans.dns, (std::vector<std::string>{"plant-gw.local", "urn:acme:scale-client"}));
  EXPECT_EQ(sans.ip, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(sans.uri, (std::vector<std::string>{"urn:acme:scale-client"}));
  EXPECT_TRUE(out->HasLine({"level=info", "wrote " + dir + "/c.pem"})) << out->Text();
  EXPECT_TRUE(out->HasLine({"level=info", "failed to open " + dir + "/no/such/k.pem for writing"})) << out->Text();
  std::filesystem::remove_all(dir);
}

TEST(GenerateCertDeathTest, MissingHostEndsTheProcess) {
  EXPECT_EXIT(generate_cert("", 2048, "/tmp/x-cert.pem", "/tmp/x-key.pem"), testing::ExitedWithCode(1),
              "Missing required host parameter");
}

}  // namespace
