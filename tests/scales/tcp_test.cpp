#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "scale_test_util.h"
#include "scales/numbers.h"
#include "scales/tcp.h"
#include "scales/units.h"
#include "support/peers.h"

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

// A TCP record connected to a simulator that sends the script once.
struct Scripted {
  explicit Scripted(std::string script, bool closeAfter = false) {
    scalesim::Options o;
    o.kind = scalesim::Kind::Script;
    o.script = std::move(script);
    o.closeAfterScript = closeAfter;
    sim = testutil::StartSim(o);
    auto c = scales::Conn::Dial("127.0.0.1", std::to_string(sim->Port()), 2s);
    EXPECT_TRUE(c) << c.error().Text();
    if (c) tcp.Connection = std::make_unique<scales::Conn>(std::move(*c));
  }
  std::unique_ptr<scalesim::Simulator> sim;
  scales::TCP tcp;
};

// Peeks until n bytes wait in the socket, without taking them.
bool waitForBytes(scales::TCP& tcp, size_t n) {
  std::string buf(n, '\0');
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = tcp.Connection->Peek(buf.data(), n, deadline);
    if (!got || *got == 0) return false;
    if (*got == n) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

TEST(ProtocolCommandWriter, AppendsCRLFOnlyWhenMissing) {
  Scripted s("");
  ASSERT_TRUE(s.tcp.ProtocolCommandWriter("SX"));
  ASSERT_TRUE(s.tcp.ProtocolCommandWriter("KPRINT\r\n"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return s.sim->Received().size() >= 12; }));
  EXPECT_EQ(s.sim->Received(), "SX\r\nKPRINT\r\n");

  scales::TCP none;
  EXPECT_FALSE(none.ProtocolCommandWriter("SX"));
}

TEST(ProtocolReader, FramesFromStartToStopByte) {
  struct Case {
    std::string stream;
    bool closeAfter;
    char start, stop;
    std::string want;
  } cases[] = {
      {"\x41\x02\x31\x32\x0d\x33", true, '\x02', '\r', "\x02" "12\r"},
      {"\r\n123\r", false, '\r', '\r', "\r\n123\r"},              // same start and stop byte
      {"xx\x02 partial", true, '\x02', '\r', "\x02 partial"},     // peer closed before the stop byte
      {"no start byte", true, '\x02', '\r', ""},                  // peer closed before anything
  };
  for (const auto& c : cases) {
    Scripted s(c.stream, c.closeAfter);
    testing::internal::CaptureStdout();
    auto f = s.tcp.ProtocolReader(2s, c.start, c.stop);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(*f, c.want);
    EXPECT_EQ(s.tcp.FrameContent, c.want);
  }
}

TEST(ProtocolReader, LeavesTheNextFrameUnreadAndPrintsTheFrame) {
  Scripted s("\x41\x02\x31\x32\x0d\x33", true);
  testing::internal::CaptureStdout();
  auto f = s.tcp.ProtocolReader(2s, '\x02', '\r');
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(f);
  EXPECT_EQ(out, "\"\\x0212\\r\"\n0231320d\n");
  testing::internal::CaptureStdout();
  auto rest = s.tcp.ProtocolReader(2s, '\x33', '\0');
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "3");
  EXPECT_EQ(scales::TrimSpace("\r\n123\r"), "123");
}

TEST(ProtocolReader, TimeoutAndMissingConnection) {
  Scripted s("\x02 first\r", false);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(s.tcp.ProtocolReader(2s, '\x02', '\r'));
  testing::internal::GetCapturedStdout();

  // The clock starts inside the call, so the lower bound always holds; the upper one only
  // shows the short time-out was used, with a wide margin for a loaded machine.
  auto t0 = std::chrono::steady_clock::now();
  auto f = s.tcp.ProtocolReader(100ms, '\x02', '\r');
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "tcp reading timed out");
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(s.tcp.FrameContent, "\x02 first\r");  // kept after the failure

  scales::TCP none;
  testing::internal::CaptureStderr();
  auto n = none.ProtocolReader(100ms, '\x02', '\r');
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Error while reading: connection is nil"));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "failed to read frame");
}

TEST(FlushTCPBuffer, DropsWhatWasSentAndEndsWithTheWindow) {
  const std::string script = "printout\r\nmore\r\n";
  Scripted s(script, false);
  // Every byte of the script waits in the socket before the flush starts.
  ASSERT_TRUE(waitForBytes(s.tcp, script.size()));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.tcp.FlushTCPBuffer(30ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // the window ended it, not the peer
  testing::internal::CaptureStderr();
  auto rest = s.tcp.ProtocolReader(30ms, 'p', '\n');
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(rest);  // nothing left
  EXPECT_EQ(rest.error().Text(), "tcp reading timed out");

  // The window is long: only the peer's close can end this flush early.
  Scripted closed("bye", true);
  auto st = closed.tcp.FlushTCPBuffer(60s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "EOF");
}

struct Record {
  std::int64_t I = -1;
  double F = -1;
  std::string S = "untouched";
  std::string Free = "untouched";
};

TEST(ParseFields, FieldTableRulesAndMessages) {
  Record r;
  auto table = [&](std::string_view istart, std::string_view flen, std::string_view sstart) {
    return std::vector<scales::FrameField>{
        {"Free", "", "3", &r.Free},
        {"I", istart, "3", &r.I},
        {"F", "3", flen, &r.F},
        {"S", sstart, "2", &r.S},
    };
  };
  struct Case {
    std::string frame;
    std::string istart, flen, sstart;
    std::string err;
  } cases[] = {
      {" 12 4.5ab", "0", "4", "7", ""},
      {" 12 4.5a", "0", "4", "7", "input string too short for field S"},
      {"x12 4.5ab", "0", "4", "7", "error parsing field I as int: parsing \"x12\": invalid syntax"},
      {" 12 4,5ab", "0", "4", "7", "error parsing field F as float64: parsing \"4,5\": invalid syntax"},
      {" 12 4.5ab", "zero", "4", "7", "invalid 'start' tag for field I: parsing \"zero\": invalid syntax"},
      {" 12 4.5ab", "0", "-4", "7", "invalid 'len' tag for field F: must not be negative"},
  };
  for (const auto& c : cases) {
    r = Record{};
    auto t = table(c.istart, c.flen, c.sstart);
    auto st = scales::ParseFields(c.frame, t);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(r.I, 12);
      EXPECT_EQ(r.F, 4.5);
      EXPECT_EQ(r.S, "ab");
      EXPECT_EQ(r.Free, "untouched");
    } else {
      ASSERT_FALSE(st) << c.frame;
      EXPECT_EQ(st.error().Text(), c.err);
    }
  }
  // fields before the failing one keep what was written
  r = Record{};
  auto t = table("0", "4", "7");
  ASSERT_FALSE(scales::ParseFields(" 12 4.5a", t));
  EXPECT_EQ(r.I, 12);
  EXPECT_EQ(r.F, 4.5);

  std::vector<scales::FrameField> odd{{"When", "0", "1", scales::UnsupportedField{"time.Time"}}};
  EXPECT_EQ(scales::ParseFields("x", odd).error().Text(), "unsupported field type time.Time for field When");
}

TEST(Units, BothTables) {
  struct Case {
    double value;
    const char* unit;
    double want;
    const char* wantUnit;
    double wantStrict;
    const char* wantStrictUnit;
  } cases[] = {
      {2500, "G", 2.5, "kg", 2.5, "kg"},
      {2500, " LB ", 1133.98, "kg", 1133.98, "kg"},
      {2500, "stone", 2500, "stone", 2500, "stone"},
      {12.5, "t", 12500, "kg", 12500, "kg"},
      {7, "k", 7, "kg", 7, "k"},
      {2205, "L", 1000.17, "kg", 2205, "l"},
      {35.274, "O", 1, "kg", 35.274, "o"},
      {3e6, "mg", 3, "kg", 3, "kg"},
      {5e9, "mcg", 5, "kg", 5, "kg"},
      {1, "Kilogramm", 1, "kg", 1, "kg"},
      {16, "ounce", 0.4536, "kg", 0.4536, "kg"},
      {4, "X", 4, "x", 4, "x"},
  };
  for (const auto& c : cases) {
    auto [v, u] = scales::ConvertToSIUnit(c.value, c.unit);
    EXPECT_NEAR(v, c.want, 0.01) << c.unit;
    EXPECT_EQ(u, c.wantUnit) << c.unit;
    auto [sv, su] = scales::ConvertToSIUnitStrict(c.value, c.unit);
    EXPECT_NEAR(sv, c.wantStrict, 0.01) << c.unit;
    EXPECT_EQ(su, c.wantStrictUnit) << c.unit;
  }
}

TEST(Numbers, DecimalTexts) {
  EXPECT_EQ(*scales::ParseInt("+42"), 42);
  EXPECT_EQ(*scales::ParseInt("-7"), -7);
  for (const char* bad : {"", "-", "+-1", "1.0", " 1", "0x10", "99999999999999999999"})
    EXPECT_FALSE(scales::ParseInt(bad)) << bad;
  EXPECT_EQ(*scales::ParseFloat("0001234"), 1234);
  EXPECT_EQ(*scales::ParseFloat("-.5"), -0.5);
  EXPECT_EQ(*scales::ParseFloat("+12."), 12);
  EXPECT_EQ(*scales::ParseFloat("1e3"), 1000);
  EXPECT_EQ(*scales::ParseFloat("2.5E-1"), 0.25);
  // Only finite decimal numbers: a weight of nan or inf must never reach an answer or a row.
  for (const char* bad : {"", ".", "-", "1,5", "--1", "+-1", "0x1A", "0x1p3", "nan", "NaN", "-nan", "nan(1)", "inf",
                          "+Inf", "-infinity", "Infinity", "1e999", "-1e999", "12kg", " 12", "12 ", "\t1", "1e", "1e+",
                          "1.2.3", "\u00a012"})
    EXPECT_FALSE(scales::ParseFloat(bad)) << bad;
}

// In a child of its own mount namespace: a resolver on loopback that never answers. The
// lookup must end with the dial's deadline, not after the resolver's own 2 x 5 s.
[[noreturn]] void dialAgainstSilentResolver() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) std::_Exit(9);
  char conf[] = "/tmp/silent-resolv.XXXXXX";
  int fd = ::mkstemp(conf);
  std::string text = "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(9);
  ::close(fd);
  if (::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) std::_Exit(9);
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::_Exit(9);
  auto start = std::chrono::steady_clock::now();
  auto c = scales::Conn::Dial("scale-7.qelvo-test.invalid", "4001", 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ::unlink(conf);
  std::_Exit(!c && scales::IsTimeout(c.error()) && took < 4s ? 7 : 8);
}

TEST(DialDeathTest, NameLookupEndsWithTheDeadline) {
  if (::geteuid() != 0) PEER_MISSING("needs root for a mount namespace");
  EXPECT_EXIT(dialAgainstSilentResolver(), testing::ExitedWithCode(7), "");
}

TEST(Dial, RefusedAndTimeoutErrors) {
  const std::string closed = testutil::ClosedPort();
  auto c = scales::Conn::Dial("127.0.0.1", closed, 1s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "dial tcp 127.0.0.1:" + closed + ": connect: connection refused");
  EXPECT_FALSE(scales::IsTimeout(c.error()));

  auto noPort = scales::Conn::Dial("127.0.0.1", "", 1s);
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().Text(), "dial tcp 127.0.0.1:: missing port in address");

  // A listener whose accept queue is full drops the handshake: only the time-out ends the dial.
  testutil::FullListener full;
  ASSERT_TRUE(full.Ready());
  auto t = scales::Conn::Dial("127.0.0.1", full.Port(), 200ms);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "dial tcp 127.0.0.1:" + full.Port() + ": i/o timeout");
  EXPECT_TRUE(scales::IsTimeout(t.error()));
}

}  // namespace

namespace {

// A thread that has ended but was never joined still holds its stack mapping.
int mappingCount() {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

}  // namespace

// The simulator runs for hours in the demo and in benchmarks: a connection that has ended must
// not leave its thread behind until the simulator stops.
TEST(ScaleSimulator, EndedConnectionsLeaveNoThreads) {
  scalesim::Options o;
  o.kind = scalesim::Kind::Rhewa;
  auto sim = testutil::StartSim(o);
  ASSERT_NE(sim, nullptr);
  const int before = mappingCount();
  for (int i = 0; i < 200; ++i) {
    auto c = scales::Conn::Dial("127.0.0.1", std::to_string(sim->Port()), 2s);
    ASSERT_TRUE(c) << c.error().Text();
    c->Close();
    // One at a time: a full accept queue would cost a SYN retry of a second.
    ASSERT_TRUE(testutil::WaitUntil([&] { return sim->Connections() == i + 1; }, 5s)) << i;
  }
  // Joined at the next accept, so the last few may still hold theirs; the C library also keeps a
  // few stacks for reuse. Kept threads would hold two mappings per connection.
  EXPECT_LT(mappingCount() - before, 60);
}
