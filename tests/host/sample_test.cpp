#include "host/registry/sample_rows.h"
#include "host/sqlite/builtin_registry.h"
#include "host/sqlite/sqlite_sample.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/registry/errors.h"
#include "platform/exceptions.h"
#include "tests/support/temp_dir.h"

namespace host {
namespace {

// Every row of both tables as text, in a fixed order.
std::string Dump(SqliteConnection& db) {
  std::string out;
  for (const char* sql :
       {"SELECT * FROM documents ORDER BY doc_id", "SELECT * FROM resols ORDER BY id"}) {
    SqliteStatement s = db.Prepare(sql);
    while (s.Step()) {
      for (int i = 0; i < sqlite3_column_count(s.get()); ++i) {
        const auto* text = sqlite3_column_text(s.get(), i);
        out += text ? reinterpret_cast<const char*>(text) : "NULL";
        out += '|';
      }
      out += '\n';
    }
  }
  return out;
}

long long Number(SqliteConnection& db, const char* sql) {
  SqliteStatement s = db.Prepare(sql);
  s.Step();
  return sqlite3_column_int64(s.get(), 0);
}

SqliteConnection Sample(int documents, std::uint64_t seed, platform::TDateTime today) {
  SqliteConnection db = SqliteConnection::OpenInMemory();
  CreateSqliteRegistrySchema(db);
  FillSqliteSampleRegistry(db, {documents, seed, today});
  return db;
}

const platform::TDateTime kToday = platform::EncodeDate(2024, 3, 5);

TEST(SampleRegistry, IsTheSameForTheSameSeedAndDay) {
  SqliteConnection a = Sample(50, 7, kToday), b = Sample(50, 7, kToday);
  SqliteConnection other_seed = Sample(50, 8, kToday);
  SqliteConnection other_day = Sample(50, 7, platform::EncodeDate(2024, 3, 6));
  EXPECT_EQ(Dump(a), Dump(b));
  EXPECT_NE(Dump(a), Dump(other_seed));
  EXPECT_NE(Dump(a), Dump(other_day));
}

// A digest of the rows of one seed and day, pinned: CI builds docreg with two compilers, and a
// generator whose draws depend on an order C++ leaves open gives each compiler another registry.
// The figure changes only when the sample is meant to change.
TEST(SampleRegistry, IsTheSameWhicheverCompilerBuiltIt) {
  std::uint64_t digest = 14695981039346656037ull;  // FNV-1a
  const auto add = [&digest](const SampleRow& row) {
    for (const std::optional<std::string>& value : row) {
      const std::string text = value ? "=" + *value : std::string("NULL");
      for (const char c : text + '\x1f')
        digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
  };
  MakeSampleRows({50, 7, kToday}, add, add);
  EXPECT_EQ(digest, 12332103322221317234ull);
}

TEST(SampleRegistry, LooksLikeARealRegistry) {
  SqliteConnection db = Sample(400, 1, kToday);
  EXPECT_EQ(Number(db, "SELECT count(*) FROM documents"), 400);
  EXPECT_EQ(Number(db, "SELECT min(doc_id) || max(doc_id) FROM documents"), 1400);
  // Open and closed documents, deadlines on both sides of today.
  const long long closed =
      Number(db, "SELECT count(*) FROM documents WHERE doc_dtClose IS NOT NULL");
  EXPECT_GT(closed, 100);
  EXPECT_LT(closed, 300);
  EXPECT_GT(
      Number(
          db,
          "SELECT count(*) FROM documents WHERE doc_dtClose IS NULL AND doc_dtEnd < '2024-03-05'"),
      20);
  EXPECT_GT(Number(db, "SELECT count(*) FROM documents WHERE doc_dtEnd >= '2024-03-05'"), 20);
  EXPECT_EQ(Number(db,
                   "SELECT count(*) FROM documents WHERE doc_dtzav > '2024-03-05' OR doc_dtClose > "
                   "'2024-03-05 23:59:59'"),
            0);
  // 0 to 3 open tasks each, all four counts present, and answered tasks besides.
  EXPECT_EQ(
      Number(db,
             "SELECT count(DISTINCT n) FROM (SELECT d.doc_id, count(r.id) AS n FROM documents d "
             "LEFT JOIN resols r ON r.res_id = d.doc_id AND r.data_ans IS NULL GROUP BY d.doc_id)"),
      4);
  EXPECT_EQ(Number(db,
                   "SELECT max(n) FROM (SELECT count(*) AS n FROM resols WHERE data_ans IS NULL "
                   "GROUP BY res_id)"),
            3);
  EXPECT_GT(Number(db, "SELECT count(*) FROM resols WHERE data_ans IS NOT NULL"), 50);
  EXPECT_GT(Number(db, "SELECT count(*) FROM resols WHERE res_txt_req LIKE '%' || char(10) || '%'"),
            10);
  // Every date is one the registry's format allows.
  EXPECT_EQ(Number(db,
                   "SELECT count(*) FROM resols WHERE data_req IS NOT NULL AND length(data_req) "
                   "NOT IN (16, 19)"),
            0);
  EXPECT_EQ(Number(db,
                   "SELECT count(*) FROM documents WHERE doc_dtEnd IS NOT NULL AND date(doc_dtEnd) "
                   "IS NOT doc_dtEnd"),
            0);
  // Bulgarian texts that the code page holds whole.
  std::size_t replaced = 0;
  platform::Utf8ToAnsi(Dump(db), &replaced);
  EXPECT_EQ(replaced, 0u);
  EXPECT_NE(Dump(db).find("гр. "), std::string::npos);
}

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The message WriteSqliteSampleRegistry raises, or "" when it wrote the registry.
std::string WriteError(const std::string& path, bool replace) {
  try {
    WriteSqliteSampleRegistry(path, {20, 1, kToday}, replace);
  } catch (const HostError& e) {
    return e.what();
  }
  return "";
}

TEST(SampleRegistry, IsWrittenWholeOrNotAtAll) {
  testing_support::TempDir dir;
  const std::string path = dir.File("register.db");
  EXPECT_EQ(WriteError(path, false), "");
  SqliteConnection db = SqliteConnection::OpenReadOnly(path, 0);
  EXPECT_EQ(Number(db, "SELECT count(*) FROM documents"), 20);
  EXPECT_FALSE(std::filesystem::exists(path + ".partial"));

  EXPECT_EQ(WriteError(dir.File("no/such/folder.db"), false),
            "cannot write " + dir.File("no/such/folder.db") + ": No such file or directory");
  EXPECT_EQ(WriteError(dir.path().string(), true),
            "cannot write " + dir.path().string() + ": it is a folder");
}

// What is at the target beforehand, with and without --force: the file is kept as it was, or
// replaced; a symbolic link is never replaced by a file, with --force the file it points to is.
TEST(SampleRegistry, AnExistingTargetIsReplacedOnlyWhenAsked) {
  const struct {
    const char* what;
    bool replace;
    const char* error;  // after "cannot write PATH: "; empty: written
  } cases[] = {
      {"file", false, "it exists; give --force to replace it"},
      {"file", true, ""},
      {"link", false, "it exists; give --force to replace it"},
      {"link", true, ""},
      {"dangling link", true,
       "it is a symbolic link to a file that cannot be reached (No such file or directory)"},
      {"link to a folder", true, "it is a link to a folder"},
      {"fifo", true, "it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.replace ? " --force" : ""));
    testing_support::TempDir dir;
    const std::string path = dir.File("target.db"), notes = dir.File("notes.txt");
    std::ofstream(notes) << "notes\n";
    const std::string what = c.what;
    if (what == "file") std::filesystem::copy_file(notes, path);
    if (what == "link") std::filesystem::create_symlink("notes.txt", path);
    if (what == "dangling link") std::filesystem::create_symlink("none.txt", path);
    if (what == "link to a folder") std::filesystem::create_directory_symlink(dir.path(), path);
    if (what == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    }
    const std::vector<std::string> before = dir.List();

    const std::string error = WriteError(path, c.replace);
    EXPECT_EQ(error, *c.error ? "cannot write " + path + ": " + c.error : "");
    EXPECT_EQ(dir.List(), before);  // no .partial left, no link turned into a file
    EXPECT_EQ(std::filesystem::is_symlink(path), what.find("link") != std::string::npos);
    const std::string written = what == "link" ? notes : path;
    if (*c.error) {
      if (what == "file" || what == "link") {
        EXPECT_EQ(Contents(written), "notes\n");
      }
    } else {
      SqliteConnection db = SqliteConnection::OpenReadOnly(written, 0);
      EXPECT_EQ(Number(db, "SELECT count(*) FROM documents"), 20);
    }
  }
}

// A folder that fills up while the registry is written: the disk's own error, nothing left.
TEST(SampleRegistry, AFullDiskIsReportedAsSuch) {
  testing_support::TempDir dir;
  const std::string mount = dir.File("small");
  std::filesystem::create_directory(mount);
  if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "a small tmpfs needs root: " << std::strerror(errno);
  const std::string path = mount + "/register.db";
  try {
    WriteSqliteSampleRegistry(path, {2000, 1, kToday}, false);
    ADD_FAILURE() << "wrote 2000 documents into 256 KiB";
  } catch (const HostError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write " + path + ": database or disk is full");
  }
  EXPECT_TRUE(std::filesystem::is_empty(mount));
  ::umount(mount.c_str());
}

TEST(SampleRegistry, TheBuiltInOneIsReadOnly) {
  SqliteConnection db = OpenBuiltInRegistry();
  EXPECT_EQ(Number(db, "SELECT count(*) FROM documents"), 200);
  try {
    db.Prepare("DELETE FROM documents").Step();
    FAIL();
  } catch (const platform::EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "attempt to write a readonly database");
  }
}

}  // namespace
}  // namespace host
