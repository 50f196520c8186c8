#include "logging/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <regex>

#include "helpers.h"

namespace fs = std::filesystem;
using logging::RotatingFile;
using logging::RotationSettings;

namespace {

std::string gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

std::vector<std::string> backups(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    if (n != "app.log") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string line(int i) { return fmt::format("line {:03d} ..................\n", i); }  // 30 bytes

RotationSettings small(const testutil::TempDir& d, int backupsKept = 100) {
  RotationSettings s;
  s.filename = d / "log/app.log";
  s.maxSizeBytes = 100;
  s.maxBackups = backupsKept;
  return s;
}

TEST(RotatingFile, BackupNameUsesLocalTimeWithMilliseconds) {
  testutil::BerlinTime tz;
  RotationSettings s;
  s.filename = "./log/qelvo-scale-reader.log";
  RotatingFile f(s);
  EXPECT_EQ(f.BackupName(common::FromUTC(2026, 12, 14, 16, 20, 0, 7000000)),
            "./log/qelvo-scale-reader-2026-12-14T17-20-00.007.log");
  s.localTime = false;
  RotatingFile utc(s);
  EXPECT_EQ(utc.BackupName(common::FromUTC(2026, 12, 14, 16, 20, 0)),
            "./log/qelvo-scale-reader-2026-12-14T16-20-00.000.log");
}

TEST(RotatingFile, RotatesAtTheLimitCompressesAndLosesNothing) {
  testutil::TempDir d;
  std::string all;
  {
    RotatingFile f(small(d));
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(f.Write(line(i)), "");
      all += line(i);
    }
    f.WaitIdle();
  }
  auto names = backups(d / "log");
  ASSERT_EQ(names.size(), 6u);  // three 30-byte lines fit under 100 bytes
  std::string joined;
  for (const auto& n : names) {
    EXPECT_TRUE(std::regex_match(n, std::regex(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)"))) << n;
    joined += gunzip(d / ("log/" + n));
  }
  std::string live = testutil::ReadFile(d / "log/app.log");
  EXPECT_LE(live.size(), 100u);
  EXPECT_EQ(joined + live, all);
}

TEST(RotatingFile, KeepsOnlyTheNewestBackups) {
  testutil::TempDir d;
  {
    RotatingFile f(small(d, 3));
    for (int i = 0; i < 25; ++i) ASSERT_EQ(f.Write(line(i)), "");
    f.WaitIdle();
  }
  auto names = backups(d / "log");
  ASSERT_EQ(names.size(), 3u);
  // Eight files were rotated (three lines each); the newest three hold lines 15..23.
  std::string joined;
  for (const auto& n : names) joined += gunzip(d / ("log/" + n));
  std::string want;
  for (int i = 15; i < 24; ++i) want += line(i);
  EXPECT_EQ(joined, want);
  EXPECT_EQ(testutil::ReadFile(d / "log/app.log"), line(24));
}

TEST(RotatingFile, DropsBackupsPastTheAgeLimitAndLeavesOtherFiles) {
  testutil::TempDir d;
  fs::create_directories(d / "log");
  RotationSettings s = small(d);
  s.maxAge = std::chrono::hours(24 * 30);
  RotatingFile f(s);
  auto old = f.BackupName(common::Now() - std::chrono::hours(24 * 40));
  auto recent = f.BackupName(common::Now() - std::chrono::hours(24 * 2));
  std::ofstream(old + ".gz") << "old";
  std::ofstream(recent) << "recent\n";
  std::ofstream(d / "log/notes.txt") << "keep me";
  std::ofstream(d / "log/app-garbage.log") << "not a stamp";
  ASSERT_EQ(f.Write(line(0)), "");
  f.WaitIdle();
  EXPECT_FALSE(fs::exists(old + ".gz"));
  EXPECT_FALSE(fs::exists(recent));
  EXPECT_EQ(gunzip(recent + ".gz"), "recent\n");
  EXPECT_TRUE(fs::exists(d / "log/notes.txt"));
  EXPECT_TRUE(fs::exists(d / "log/app-garbage.log"));
}

TEST(RotatingFile, PermissionsOfDirectoryNewFileAndReplacement) {
  testutil::TempDir d;
  mode_t oldMask = ::umask(022);
  RotatingFile f(small(d));
  ASSERT_EQ(f.Write(line(0)), "");
  EXPECT_EQ(modeOf(d / "log"), 0744u);
  EXPECT_EQ(modeOf(d / "log/app.log"), 0644u);
  ::chmod((d / "log/app.log").c_str(), 0600);
  ASSERT_TRUE(f.Rotate());
  f.WaitIdle();
  EXPECT_EQ(modeOf(d / "log/app.log"), 0600u);
  auto names = backups(d / "log");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(modeOf(d / ("log/" + names[0])), 0600u);
  ::umask(oldMask);
}

TEST(RotatingFile, AppendsToAnExistingFileAndRefusesOversizedWrites) {
  testutil::TempDir d;
  fs::create_directories(d / "log");
  std::ofstream(d / "log/app.log") << "earlier\n";
  RotatingFile f(small(d));
  ASSERT_EQ(f.Write("now\n"), "");
  EXPECT_EQ(testutil::ReadFile(d / "log/app.log"), "earlier\nnow\n");
  EXPECT_EQ(f.Write(std::string(101, 'x')), "write length 101 exceeds maximum file size 100");
}

TEST(RotatingFile, UnwritableDirectoryIsAnErrorNotACrash) {
  testutil::TempDir d;
  std::ofstream(d / "blocker") << "a file where the directory should be";
  RotationSettings s;
  s.filename = d / "blocker/app.log";
  RotatingFile f(s);
  std::string err = f.Write("x\n");
  EXPECT_NE(err.find("blocker"), std::string::npos) << err;
}

// A log file that cannot be opened is tried again at most once per openRetry, not per line.
TEST(RotatingFile, FailedOpenIsRetriedOnlyAfterThePause) {
  for (auto retry : {std::chrono::milliseconds(3600 * 1000), std::chrono::milliseconds(0)}) {
    testutil::TempDir d;
    std::ofstream(d / "blocker") << "a file where the directory should be";
    RotationSettings s;
    s.filename = d / "blocker/app.log";
    s.openRetry = retry;
    RotatingFile f(s);
    std::string first = f.Write("one\n");
    ASSERT_NE(first, "");
    fs::remove(d / "blocker");  // the directory can be made now
    std::string second = f.Write("two\n");
    if (retry.count() > 0) {
      EXPECT_EQ(second, first) << "tried again within the pause";
      EXPECT_FALSE(fs::exists(d / "blocker/app.log"));
    } else {
      EXPECT_EQ(second, "");
      EXPECT_EQ(testutil::ReadFile(d / "blocker/app.log"), "two\n");
    }
  }
}

}  // namespace
