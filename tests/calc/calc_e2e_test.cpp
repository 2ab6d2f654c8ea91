// docreg driving LibreOffice Calc, as a user runs it: the same registry exported through the
// engine and through a private headless office gives the same workbook to readers that nobody
// here wrote; the office leaves nothing behind; a user's close saves the rows so far.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "process.h"
#include "tests/support/read_back.h"
#include "tests/support/temp_dir.h"

namespace host_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;

// Why LibreOffice cannot be driven here, or "" when it can.
std::string Unavailable() {
  if (!fs::exists(BuildDir() + "/libdoccalc.so"))
    return "docreg is built without libdoccalc.so: the LibreOffice SDK (libreoffice-dev) is "
           "missing, or this is the sanitizer build, which leaves the UNO library out";
  if (!fs::exists("/usr/lib/libreoffice/program/soffice.bin"))
    return "LibreOffice Calc is not installed (libreoffice-calc-nogui)";
  return "";
}

class CalcExport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  void Sample(int documents) {
    const Finished made = RunProcess(
        {Docreg(), "sample", registry(), "--documents", std::to_string(documents), "--seed", "7"});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  std::string registry() const { return dir.File("registry.db"); }

  // docreg export through LibreOffice, headless, with this test's folder as its temporary one.
  Finished ExportThroughCalc(const std::string& output) {
    return RunProcess({Docreg(), "export", "--db", registry(), "--output", output, "--title",
                       "Регистър", "--application", "libreoffice", "--headless"},
                      "", {{"TMPDIR", dir.path().string()}, {"DOCREG_APPLICATION", std::nullopt}});
  }

  // Nothing of the private office is left: no process that started in this folder, no profile,
  // no lock file beside the workbooks.
  void ExpectNothingLeft() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "cmdline");
      std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(args.find(dir.path().string() + "/docreg-office-"), std::string::npos)
          << "a process is left: " << args;
    }
    for (const std::string& name : dir.List()) {
      EXPECT_EQ(name.rfind("docreg-office-", 0), std::string::npos) << name;
      EXPECT_EQ(name.rfind(".~lock.", 0), std::string::npos) << name;
    }
  }

  testing_support::TempDir dir;
};

// Calc keeps a carriage return inside a cell's text as a line break, which it writes as a line
// feed.
json Normalized(json cell) {
  if (cell["value"].is_string()) {
    std::string text = cell["value"];
    std::replace(text.begin(), text.end(), '\r', '\n');
    cell["value"] = text;
  }
  return cell;
}

// Column widths by 1-based column, from the readers' column ranges.
std::map<int, double> Widths(const json& sheet) {
  std::map<int, double> widths;
  for (const json& c : sheet["columns"])
    for (int i = c["first"].get<int>(); i <= std::min(c["last"].get<int>(), 12); ++i)
      widths[i] = c["width"].get<double>();
  return widths;
}

class Differential : public CalcExport, public ::testing::WithParamInterface<const char*> {};

TEST_P(Differential, SameWorkbookAsTheEngine) {
  const std::string ext = GetParam();
  Sample(60);
  const std::string engine = dir.File("engine" + ext);
  const std::string calc = dir.File("calc" + ext);
  const Finished e = RunProcess(
      {Docreg(), "export", "--db", registry(), "--output", engine, "--title", "Регистър"}, "",
      {{"DOCREG_APPLICATION", std::nullopt}});
  ASSERT_EQ(e.status, 0) << e.err;
  const Finished c = ExportThroughCalc(calc);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_THAT(c.err, HasSubstr("saved " + calc + " (60 documents)"));
  ExpectNothingLeft();

  const json a = testing_support::ReadBack(engine)["sheets"][0];
  const json b = testing_support::ReadBack(calc)["sheets"][0];
  // Cells: the same names, types, texts, and the same bold, font colour and size, fill,
  // borders, number format, alignment and wrap.
  std::vector<std::string> names_a, names_b;
  for (const auto& [name, cell] : a["cells"].items()) names_a.push_back(name);
  for (const auto& [name, cell] : b["cells"].items()) names_b.push_back(name);
  EXPECT_EQ(names_a, names_b);
  // The cells that a merge covers show nothing; their number format is not compared.
  ASSERT_EQ(a["merged"], json::array({"A1:J1"}));
  for (const auto& [name, cell] : a["cells"].items()) {
    if (!b["cells"].contains(name)) continue;
    json ours = Normalized(cell), theirs = Normalized(b["cells"][name]);
    if (name != "A1" && name.size() == 2 && name[1] == '1')
      ours["style"].erase("format"), theirs["style"].erase("format");
    EXPECT_EQ(ours, theirs) << name;
  }
  EXPECT_EQ(a["merged"], b["merged"]);
  // The rows whose height the run sets: the data rows.
  int custom = 0;
  for (const auto& [row, r] : a["rows"].items()) {
    if (!r["custom"]) continue;
    ++custom;
    ASSERT_TRUE(b["rows"].contains(row)) << row;
    EXPECT_NEAR(r["height"].get<double>(), b["rows"][row]["height"].get<double>(), 0.1) << row;
  }
  EXPECT_EQ(custom, 60);
  // Widths: Calc fits a column with its own fonts and leaves wrapped texts out of its optimal
  // width; the engine estimates from the texts. Measured on this registry: Calc's columns are at
  // most 1.5 characters wider than the engine's (A, the sequence numbers), the wrapped subject
  // and task columns far narrower (the largest difference, about 185 characters); columns
  // without wrapped texts (J, the overdue mark, and the empty ones) within 1.5.
  const auto wa = Widths(a), wb = Widths(b);
  double largest = 0;
  for (const auto& [column, width] : wa) {
    ASSERT_TRUE(wb.count(column)) << column;
    largest = std::max(largest, std::abs(width - wb.at(column)));
    EXPECT_LE(wb.at(column), width + 2) << "column " << column;
    if (column >= 10) {
      EXPECT_NEAR(wb.at(column), width, 1.5) << "column " << column;
    }
  }
  // Printing: orientation, paper, margins, footer, title rows, the filter's range. A headless
  // office has no window to freeze the captions in, so the frozen panes are not compared.
  json print_a = testing_support::PrintSettings(engine),
       print_b = testing_support::PrintSettings(calc);
  for (json* p : {&print_a, &print_b}) p->erase("freeze"), p->erase("max_width");
  EXPECT_EQ(print_a, print_b);
  std::cout << "largest column width difference (" << ext << "): " << largest << " characters\n";
  RecordProperty("largest_width_difference", std::to_string(largest));
}

INSTANTIATE_TEST_SUITE_P(Formats, Differential, ::testing::Values(".xls", ".xlsx"),
                         [](const auto& format) { return std::string(format.param + 1); });

// The office keeps a text longer than a cell holds whole in its sheet, but writes its first
// 32,767 characters into the file, as the engine does: the run tells it as the engine's does.
TEST_F(CalcExport, ATextLongerThanACellHoldsIsToldAsWithTheEngine) {
  Sample(3);
  const Finished tasks = RunProcess(
      {"/usr/bin/python3", "-c",
       "import sqlite3, sys\n"
       "db = sqlite3.connect(sys.argv[1])\n"
       "db.executemany(\"INSERT INTO resols (res_id, res_resname, data_req, res_txt_req, "
       "res_enddate, res_c2) VALUES (2, 'Мария Колева', '2026-01-01', ?, '2026-12-01', 'F')\", "
       "[('Задача %d' % i,) for i in range(3000)])\n"
       "db.commit()\n",
       registry()});
  ASSERT_EQ(tasks.status, 0) << tasks.err;
  for (const char* ext : {".xls", ".xlsx"}) {
    const std::string out = dir.File(std::string("calc") + ext);
    const Finished c = ExportThroughCalc(out);
    EXPECT_EQ(c.status, 3) << c.err;
    EXPECT_THAT(c.err, HasSubstr("document 2, column I (Regind_txt) kept 32,767 of its"));
    const std::string text = testing_support::ReadBack(out)["sheets"][0]["cells"]["I5"]["value"];
    // Characters, not bytes: those that do not continue a UTF-8 sequence.
    EXPECT_EQ(std::count_if(text.begin(), text.end(),
                            [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }),
              32767)
        << ext;
  }
  ExpectNothingLeft();
}

TEST_F(CalcExport, UserCloseSavesTheRowsSoFar) {
  if (!fs::exists("/usr/lib/python3/dist-packages/uno.py"))
    GTEST_SKIP() << "python3-uno is not installed: no client to close the workbook with";
  Sample(400);
  const std::string out = dir.File("closed.xls");
  Finished run;
  std::thread exporting([&] { run = ExportThroughCalc(out); });
  std::string closed;
  try {
    closed = testing_support::RunCommand("/usr/bin/python3 " +
                                         testing_support::ShellQuote(DOCREG_CLOSE_CLIENT) + " " +
                                         testing_support::ShellQuote(out) + " 30");
  } catch (const std::exception& e) {
    closed = e.what();
  }
  exporting.join();
  // The office held the close back for docreg; the before-close handler saved and closed the
  // workbook between two rows; the run ended with the error of its next call.
  EXPECT_THAT(closed, HasSubstr("vetoed"));
  EXPECT_EQ(run.status, 1) << run.err;
  const json sheet = testing_support::ReadBack(out, false)["sheets"][0];
  int rows = 0;
  while (sheet["cells"].contains("A" + std::to_string(4 + rows))) ++rows;
  EXPECT_GE(rows, 30);
  EXPECT_LT(rows, 400);
  ExpectNothingLeft();
}

// docreg's Ctrl-C is the user closing the workbook in front: the office's workbook is saved as it
// stands and closed, and the export stops.
TEST_F(CalcExport, CtrlCStopsWithTheRowsSoFar) {
  Sample(400);
  const std::string out = dir.File("stopped.xlsx");
  Terminal t({Docreg(), "export", "--db", registry(), "--output", out, "--application",
              "libreoffice", "--headless"},
             {{"TMPDIR", dir.path().string()}, {"DOCREG_APPLICATION", std::nullopt}});
  ASSERT_TRUE(t.WaitFor(" of 400 documents (", std::chrono::seconds(60))) << t.Output();
  t.Type("\x03");
  EXPECT_EQ(t.Wait(), 130) << t.Output();
  EXPECT_THAT(t.Output(), testing::ContainsRegex(
                              "the export stopped at your request after [0-9]+ of 400 documents; "
                              "the partial workbook is " +
                              out));
  const json sheet = testing_support::ReadBack(out, false)["sheets"][0];
  EXPECT_TRUE(sheet["cells"].contains("A4"));
  EXPECT_FALSE(sheet["cells"].contains("A403"));
  ExpectNothingLeft();
}

}  // namespace
}  // namespace host_testing
