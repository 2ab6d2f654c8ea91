// docreg with the real plug-in as clerks and scripts run it: the workbook's format from its name,
// the workbook on standard output, what it says and where, and the common selections of
// documents; the workbooks read back by readers that nobody here wrote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "process.h"
#include "tests/support/read_back.h"
#include "tests/support/temp_dir.h"

namespace host_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;

std::string Head(const std::string& path, std::size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string head(bytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(bytes));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

constexpr const char* kXlsMagic = "\xD0\xCF\x11\xE0";  // a compound file
constexpr const char* kXlsxMagic = "PK\x03\x04";       // a zip package

// The number of documents in the first sheet of a workbook, as its reader sees it: the rows from
// the fourth whose column A holds their number ("1", "2", ...).
int DocumentRows(const std::string& path) {
  const json cells = testing_support::ReadBack(path, false)["sheets"][0]["cells"];
  int rows = 0;
  for (;;) {
    const std::string cell = "A" + std::to_string(4 + rows);
    if (!cells.contains(cell) || cells[cell]["value"] != std::to_string(rows + 1)) return rows;
    ++rows;
  }
}

class DocregCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(BuildDir() + "/KIVU_DRB.so"))
      GTEST_SKIP() << BuildDir() << "/KIVU_DRB.so is not built";
  }
  testing_support::TempDir dir;
};

TEST_F(DocregCommandLine, TheNameChoosesTheFormat) {
  const struct {
    const char* given;
    const char* written;
    const char* magic;
  } cases[] = {
      {"Register.XLSX", "Register.XLSX", kXlsxMagic},
      {"register.Xls", "register.Xls", kXlsMagic},
      {"register", "register.xls", kXlsMagic},  // the dialog's default extension
  };
  for (const auto& c : cases) {
    const Finished run = RunProcess({Docreg(), "export", "--output", dir.File(c.given)});
    ASSERT_EQ(run.status, 0) << c.given << run.err;
    const std::string file = dir.File(c.written);
    EXPECT_EQ(Head(file, 4), c.magic) << c.given;
    // The readers go by the extension in lower case.
    const std::string copy =
        dir.File("copy") + (std::string(c.magic) == kXlsxMagic ? ".xlsx" : ".xls");
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    EXPECT_EQ(DocumentRows(copy), 200) << c.given;
    fs::remove(file);
  }
  fs::remove(dir.File("copy.xls"));
  fs::remove(dir.File("copy.xlsx"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(DocregCommandLine, AnotherKindOfFileIsRefusedBeforeThePluginRuns) {
  for (const char* name : {"register.ods", "register.csv", "register.xlsx.bak"}) {
    const Finished run = RunProcess({Docreg(), "export", "--output", dir.File(name)});
    EXPECT_EQ(run.status, 2) << name;
    EXPECT_EQ(run.err, "docreg: cannot write " + dir.File(name) +
                           ": a workbook is FILE.xls (Excel 97-2003) or FILE.xlsx (Excel 2007 "
                           "and later) (see docreg --help)\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace host_testing
