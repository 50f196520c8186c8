#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "store/sqlite.h"

namespace {

// One step of the statement: true when a row is ready; a failed step fails the test.
bool rowReady(store::Statement& st) {
  auto r = st.Step();
  EXPECT_TRUE(r) << r.error().Text();
  return r && *r;
}

struct ScratchDb {
  ScratchDb() {
    path = (std::filesystem::temp_directory_path() / fmt::format("qelvo-sqlite-test-{}.db", ::getpid())).string();
    std::remove(path.c_str());
    auto d = store::OpenDatabase(path);
    EXPECT_TRUE(d) << d.error().Text();
    db = *d;
  }
  ~ScratchDb() {
    db.reset();
    std::remove(path.c_str());
  }
  // The first column of every row of the query, as text.
  std::vector<std::string> column(const std::string& sql) {
    auto s = db->Lock();
    auto st = s.Prepare(sql);
    EXPECT_TRUE(st) << st.error().Text();
    std::vector<std::string> out;
    while (st && rowReady(*st)) out.push_back(st->IsNull(0) ? "NULL" : st->Text(0));
    return out;
  }
  std::string path;
  std::shared_ptr<store::Database> db;
};

// Statements the connection keeps between operations must behave as freshly prepared ones.
TEST(KeptStatements, BehaveAsFreshOnes) {
  ScratchDb d;
  {
    auto s = d.db->Lock();
    ASSERT_TRUE(s.Exec("CREATE TABLE t (k INTEGER, v TEXT)"));
    auto ins = s.Prepare("INSERT INTO t (k, v) VALUES (?, ?)");
    ASSERT_TRUE(ins);
    for (int k = 1; k <= 3; ++k) {
      ins->Reset();
      ASSERT_TRUE(ins->BindAll(k, std::string("v") + std::to_string(k)));
      ASSERT_TRUE(ins->Exec());
    }
  }
  const std::string byKey = "SELECT v FROM t WHERE k = ?";

  // The same text twice within one operation: two independent statements.
  {
    auto s = d.db->Lock();
    auto outer = s.Prepare(byKey);
    auto inner = s.Prepare(byKey);
    ASSERT_TRUE(outer && inner);
    ASSERT_TRUE(outer->BindAll(1));
    ASSERT_TRUE(inner->BindAll(2));
    ASSERT_TRUE(rowReady(*outer));
    ASSERT_TRUE(rowReady(*inner));
    EXPECT_EQ(outer->Text(0), "v1");
    EXPECT_EQ(inner->Text(0), "v2");
  }

  // A statement left mid-way or with a value bound comes back reset and unbound.
  {
    auto s = d.db->Lock();
    auto st = s.Prepare(byKey);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->BindAll(3));
    ASSERT_TRUE(rowReady(*st));
  }
  {
    auto s = d.db->Lock();
    auto st = s.Prepare(byKey);
    ASSERT_TRUE(st);
    EXPECT_FALSE(rowReady(*st));  // k = NULL matches nothing
  }

  // A schema change after a statement was kept: it compiles again on its own.
  EXPECT_EQ(d.column("SELECT * FROM t WHERE k = 1"), (std::vector<std::string>{"1"}));
  {
    auto s = d.db->Lock();
    ASSERT_TRUE(s.Exec("ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'x'"));
    ASSERT_TRUE(s.Exec("UPDATE t SET k = 10 WHERE k = 1"));
  }
  EXPECT_EQ(d.column("SELECT * FROM t WHERE k = 1"), (std::vector<std::string>{}));
  EXPECT_EQ(d.column("SELECT w FROM t WHERE k = 10"), (std::vector<std::string>{"x"}));

  // Far more texts than the connection keeps: every one still answers, the first ones too.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 200; ++i) {
      EXPECT_EQ(d.column(fmt::format("SELECT {} + k FROM t WHERE k = 2", i)),
                (std::vector<std::string>{std::to_string(i + 2)}));
    }
  }
  // A text that fails to compile reports SQLite's error and is not kept.
  for (int i = 0; i < 2; ++i) {
    auto s = d.db->Lock();
    auto bad = s.Prepare("SELECT nope FROM t");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "no such column: nope");
  }
}

}  // namespace
