#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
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

  // A statement left after its first row with a value bound comes back reset and unbound:
  // not the rest of the earlier run, not the earlier value.
  const std::string from = "SELECT v FROM t WHERE k >= ? ORDER BY k";
  // The first row for the value (none bound: nullopt), left unread after it; "-" for none.
  auto firstRow = [&](std::optional<int> k) {
    auto s = d.db->Lock();
    auto st = s.Prepare(from);
    EXPECT_TRUE(st);
    if (!st || (k && !st->BindAll(*k))) return std::string("prepare or bind failed");
    return rowReady(*st) ? st->Text(0) : std::string("-");
  };
  EXPECT_EQ(firstRow(1), "v1");
  EXPECT_EQ(firstRow(std::nullopt), "-");  // k >= NULL matches nothing
  EXPECT_EQ(firstRow(2), "v2");

  // A schema change after a statement was kept: it compiles again on its own, with the
  // table's new columns and their order.
  const std::string all = "SELECT * FROM t WHERE k = 2";
  auto row = [&] {
    auto s = d.db->Lock();
    auto st = s.Prepare(all);
    EXPECT_TRUE(st) << st.error().Text();
    std::vector<std::string> out;
    if (st && rowReady(*st))
      for (int c = 0; !st->ColumnName(c).empty(); ++c) out.push_back(st->ColumnName(c) + "=" + st->Text(c));
    return out;
  };
  EXPECT_EQ(row(), (std::vector<std::string>{"k=2", "v=v2"}));
  {
    auto s = d.db->Lock();
    ASSERT_TRUE(s.Exec("ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'x'"));
  }
  EXPECT_EQ(row(), (std::vector<std::string>{"k=2", "v=v2", "w=x"}));
  {
    auto s = d.db->Lock();
    ASSERT_TRUE(s.Exec("DROP TABLE t"));
    ASSERT_TRUE(s.Exec("CREATE TABLE t (v TEXT, k INTEGER)"));
    ASSERT_TRUE(s.Exec("INSERT INTO t (v, k) VALUES ('new', 2)"));
  }
  EXPECT_EQ(row(), (std::vector<std::string>{"v=new", "k=2"}));
  EXPECT_EQ(d.column("SELECT v FROM t WHERE k = 2"), (std::vector<std::string>{"new"}));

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
