// SaveBook: the format by the name's extension, atomic replacement of the target, and the errors
// a user gets (limits of .xls, a missing folder, a failed write) with the target left as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/strings.h"
#include "sheets/save.h"
#include "tests/sheets/writer_support.h"
#include "tests/support/read_back.h"

namespace sheets {
namespace {

using testing::ReadFile;
using testing::SheetBuilder;
using testing::TempDir;

const std::string kCompoundDocument("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
const std::string kZip = "PK\x03\x04";

Book SmallBook() {
  Book book;
  SheetBuilder sheet(book, "Лист1");
  sheet.Text(0, 0, u"текст");
  return book;
}

// The message of the error SaveBook raises, "" when it raises none.
std::string SaveError(const Book& book, const std::string& path) {
  try {
    SaveBook(book, path);
  } catch (const platform::EOleException& e) {
    return e.what();
  }
  return "";
}

TEST(SaveBook, TheExtensionChoosesTheFormat) {
  const struct {
    const char* name;
    const std::string& magic;
  } cases[] = {
      {"a.xlsx", kZip},
      {"b.XLSX", kZip},
      {"c.xLsX", kZip},
      {"d.xls", kCompoundDocument},
      {"e.txt", kCompoundDocument},
      {"f", kCompoundDocument},
      {"g.xlsx.bak", kCompoundDocument},
  };
  TempDir dir;
  const Book book = SmallBook();
  for (const auto& c : cases) {
    SaveBook(book, dir.File(c.name));
    EXPECT_EQ(ReadFile(dir.File(c.name)).substr(0, c.magic.size()), c.magic) << c.name;
  }
}

// The texts of a store that keeps them deflated reach both formats whole: long ones in id order
// (the .xlsx writer's threads each read their own), a recurring one copied back, short and wide
// ones.
TEST(SaveBook, TextsKeptDeflatedAreWrittenWhole) {
  Book book;
  book.texts = TextStore(0);  // every full block deflated
  SheetBuilder sheet(book, "Лист1");
  std::vector<std::string> expected;
  for (std::uint32_t r = 0; r < 2400; ++r) {
    std::u16string text = r % 11 == 0 ? u"Ω " : u"Писмо относно преписка ";
    for (const char c : std::to_string(r)) text += static_cast<char16_t>(c);
    text.append(r * 7919 % 3000, static_cast<char16_t>(u'а' + r % 32));
    if (r % 100 == 99) text = std::u16string(u"кратък ") + static_cast<char16_t>(u'0' + r % 7);
    if (r == 2399) text = platform::Utf8ToWide(expected[5]);  // recurs after its block deflated
    sheet.Text(r, 0, text);
    expected.push_back(platform::WideToUtf8(text));
  }
  TempDir dir;
  for (const char* name : {"deflated.xls", "deflated.xlsx"}) {
    const std::string path = dir.File(name);
    SaveBook(book, path);
    const nlohmann::json cells = testing::Dump(path, false)["sheets"][0]["cells"];
    for (std::size_t r = 0; r < expected.size(); ++r)
      ASSERT_EQ(cells["A" + std::to_string(r + 1)]["value"], expected[r]) << name << " row " << r;
  }
}

TEST(SaveBook, ReplacesAnExistingFileWholeAndKeepsItsPermissions) {
  for (const char* name : {"book.xls", "book.xlsx"}) {
    TempDir dir;
    const std::string path = dir.File(name);
    testing::WriteFile(path, "an older file");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    SaveBook(SmallBook(), path);
    EXPECT_NE(ReadFile(path), "an older file");
    EXPECT_EQ(testing::Dump(path)["sheets"][0]["cells"]["A1"]["value"], "текст") << name;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
    EXPECT_EQ(dir.List(), std::vector<std::string>{name}) << "no temporary file stays behind";
  }
}

struct RejectedBook {
  const char* what;
  std::function<void(Book&)> change;
  std::vector<std::string> message;  // parts the message holds
};

TEST(SaveBook, BooksTheXlsFormatCannotHoldFailAndLeaveTheTargetAsItWas) {
  const std::vector<RejectedBook> cases = {
      {"65,537 rows",
       [](Book& b) { SheetBuilder(b, "Дълъг").Text(65536, 0, u"ред 65537"); },
       {"Дълъг", "65,537 rows", "65,536 rows and 256 columns", ".xlsx"}},
      {"257 columns",
       [](Book& b) { SheetBuilder(b, "Широк").Number(0, 256, 1); },
       {"Широк", "257 columns", ".xlsx"}},
      {"a merged area below the grid",
       [](Book& b) { SheetBuilder(b, "Слят").Merge(65535, 0, 65536, 1); },
       {"65,537 rows", ".xlsx"}},
      {"a set row height below the grid",
       [](Book& b) { SheetBuilder(b, "Висок").RowHeight(70000, 30); },
       {"70,001 rows", ".xlsx"}},
      {"4,001 cell formats",
       [](Book& b) {
         SheetBuilder sheet(b, "Пъстър");
         for (std::uint32_t i = 0; i < 4001; ++i) {
           Style s;
           s.halign = static_cast<HAlign>(i % 4);
           s.valign = static_cast<VAlign>(i / 4 % 3);
           s.wrap = i / 12 % 2;
           s.font.bold = i / 24 % 2;
           s.border_style = i / 48 % 2 ? LineStyle::kContinuous : LineStyle::kNone;
           s.fill = static_cast<std::int32_t>(i / 96 * 0x050505);  // 42 greys, each of the palette
           sheet.Number(i, 0, i, s);
         }
       },
       {"4,000", ".xlsx"}},
      {"a sheet name with a slash",
       [](Book& b) { SheetBuilder(b, "а/б").Text(0, 0, u"x"); },
       {"а/б", "not valid"}},
      {"two sheets named alike but for case",
       [](Book& b) {
         SheetBuilder(b, "Лист");
         SheetBuilder(b, "лИСТ");
       },
       {"Two sheets", "лИСТ"}},
  };
  for (const RejectedBook& c : cases) {
    TempDir dir;
    const std::string path = dir.File("target.xls");
    testing::WriteFile(path, "the previous workbook");
    Book book;
    c.change(book);
    const std::string message = SaveError(book, path);
    ASSERT_NE(message, "") << c.what;
    for (const std::string& part : c.message)
      EXPECT_NE(message.find(part), std::string::npos) << c.what << ": " << message;
    EXPECT_EQ(ReadFile(path), "the previous workbook") << c.what;
    EXPECT_EQ(dir.List(), std::vector<std::string>{"target.xls"}) << c.what;
  }
}

TEST(SaveBook, XlsxHoldsWhatXlsCannot) {
  Book book;
  SheetBuilder sheet(book, "Дълъг");
  sheet.Text(65536, 300, u"ред 65537");
  TempDir dir;
  EXPECT_EQ(SaveError(book, dir.File("long.xlsx")), "");
  EXPECT_EQ(testing::Dump(dir.File("long.xlsx"))["sheets"][0]["cells"]["KO65537"]["value"],
            "ред 65537");
}

TEST(SaveBook, AnXlsxNumberFormatIsWrittenWhole) {
  // 64 Cyrillic letters are 128 bytes of UTF-8, where libxlsxwriter cut a code inside a
  // character; 255 characters are the most a format holds. A code may also hold anything the
  // surface takes, control characters too, and the file stays one that readers open.
  std::string letters;
  for (int i = 0; i < 64; ++i) letters += "д";
  std::string longest;
  for (int i = 0; i < 255; ++i) longest += "д";
  const std::string odd = std::string("0\0\x01\t\r\n_x0030_", 13) + "\xEF\xBF\xBF";
  for (const std::string& format : {letters, longest, odd}) {
    Book book;
    SheetBuilder sheet(book, "Лист1");
    Style style;
    style.number_format = sheet.NumberFormat(format);
    sheet.Number(0, 0, 7, style);
    TempDir dir;
    const std::string path = dir.File("target.xlsx");
    EXPECT_EQ(SaveError(book, path), "");
    if (format == odd) {  // its escapes hold a "D", which the dump's reader takes for a date
      EXPECT_NO_THROW(testing_support::RunCommand(
          "/usr/bin/python3 -c 'import openpyxl, sys; openpyxl.load_workbook(sys.argv[1])' " +
          testing_support::ShellQuote(path)));
      continue;
    }
    const nlohmann::json read = testing::Dump(path)["sheets"][0]["cells"]["A1"];
    EXPECT_EQ(read["value"], 7);
    EXPECT_EQ(read["style"]["format"], format);
  }
}

TEST(SaveBook, AMissingFolderIsNamedInTheError) {
  TempDir dir;
  for (const char* name : {"/missing/book.xls", "/missing/book.xlsx"}) {
    const std::string path = dir.path().string() + name;
    const std::string message = SaveError(SmallBook(), path);
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_NE(message.find("the folder does not exist"), std::string::npos) << message;
  }
}

// Files may grow to a few kilobytes only while it lives; a write beyond fails as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST(SaveBook, AWriteThatFailsHalfWayLeavesTheTargetAsItWas) {
  Book book;
  SheetBuilder sheet(book, "Лист1");
  for (std::uint32_t r = 0; r < 5000; ++r)
    sheet.Text(r, 0, u"ред " + std::u16string(40, u'ж') + char16_t(u'0' + r % 10));
  for (const char* name : {"book.xls", "book.xlsx"}) {
    TempDir dir;
    const std::string path = dir.File(name);
    testing::WriteFile(path, "the previous workbook");
    std::string message;
    {
      FileSizeLimit limit(rlim_t{16} * 1024);
      message = SaveError(book, path);
    }
    EXPECT_NE(message.find("Cannot save \"" + path + "\""), std::string::npos)
        << name << ": " << message;
    EXPECT_EQ(ReadFile(path), "the previous workbook") << name;
    EXPECT_EQ(dir.List(), std::vector<std::string>{name}) << name;
  }
}

}  // namespace
}  // namespace sheets

namespace sheets {
namespace {

TEST(SaveBook, ReadOnlyFilesAndFoldersAreRefusedAndLeftAsTheyWere) {
  const struct {
    const char* what;
    mode_t file, folder;
    const char* reason;
  } cases[] = {
      {"a file of mode 444", 0444, 0755, "the file is read-only"},
      {"a folder of mode 555", 0644, 0555, "its folder is read-only"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.File("book.xls");
    testing::WriteFile(path, "the previous workbook");
    ASSERT_EQ(::chmod(path.c_str(), c.file), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), c.folder), 0);
    const std::string message = SaveError(SmallBook(), path);
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(message, "Cannot save \"" + path + "\": " + c.reason + ".") << c.what;
    EXPECT_EQ(ReadFile(path), "the previous workbook") << c.what;
    EXPECT_EQ(dir.List(), std::vector<std::string>{"book.xls"}) << c.what;
  }
}

// A save holds its temporary file locked while it lives; one nobody holds was left by a killed
// process, and the next save of that target removes it.
TEST(SaveBook, RemovesTheTemporaryFilesThatAKilledSaveLeft) {
  TempDir dir;
  const std::string path = dir.File("book.xlsx");
  testing::WriteFile(dir.File(".book.xlsx.save-1.tmp"), "left by a killed save");
  testing::WriteFile(dir.File(".book.xlsx.save-2.tmp"), "a save in progress");
  testing::WriteFile(dir.File(".other.xlsx.save-3.tmp"), "another target's");
  const int held = ::open(dir.File(".book.xlsx.save-2.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  SaveBook(SmallBook(), path);
  ::close(held);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{".book.xlsx.save-2.tmp", ".other.xlsx.save-3.tmp",
                                                  "book.xlsx"}));
}

}  // namespace
}  // namespace sheets

namespace sheets {
namespace {

namespace fs = std::filesystem;

// A symbolic link is written through: the file it leads to gets the workbook, with its own
// permissions, and the link stays. What is no regular file, or a link to nothing, is refused
// before anything is opened (a pipe would block the open for ever) and left as it was.
TEST(SaveBook, WritesThroughALinkAndRefusesWhatIsNoFile) {
  TempDir dir;
  const std::string file = dir.File("book.xls");
  testing::WriteFile(file, "the previous workbook");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(::symlink("book.xls", dir.File("link.xls").c_str()), 0);
  EXPECT_EQ(SaveError(SmallBook(), dir.File("link.xls")), "");
  EXPECT_EQ(testing::Dump(file)["sheets"][0]["cells"]["A1"]["value"], "текст");
  struct stat st;
  ASSERT_EQ(::lstat(dir.File("link.xls").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  ASSERT_EQ(::mkfifo(dir.File("pipe.xls").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(dir.File("none.xls").c_str(), dir.File("dangling.xls").c_str()), 0);
  const struct {
    const char* name;
    std::string reason;
  } refused[] = {
      {"pipe.xls", "it is a named pipe"},
      {"dangling.xls", "it is a symbolic link to \"" + fs::canonical(dir.path()).string() +
                           "/none.xls\", which does not exist"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(SaveError(SmallBook(), dir.File(c.name)),
              "Cannot save \"" + dir.File(c.name) + "\": " + c.reason + ".")
        << c.name;
  EXPECT_EQ(dir.List(),
            (std::vector<std::string>{"book.xls", "dangling.xls", "link.xls", "pipe.xls"}));
}

}  // namespace
}  // namespace sheets
