// The .xlsx package writer against the reference writer on libxlsxwriter: for the same workbook
// both packages give the same parts, cells and styles, compared as parsed XML
// (tests/tools/compare_xlsx.py); and the zip container and its deflated streams as readers that
// nobody here wrote take them (python3's zipfile and zlib, unzip -t, openpyxl, ssconvert).
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "sheets/deflate.h"
#include "sheets/xlsx_library_writer.h"
#include "sheets/xlsx_writer.h"
#include "sheets/zip.h"
#include "tests/sheets/writer_support.h"
#include "tests/support/read_back.h"

namespace sheets {
namespace {

using nlohmann::json;
using testing::SheetBuilder;
using testing::TempDir;
using testing_support::RunCommand;
using testing_support::ShellQuote;

std::u16string Numbered(std::u16string base, std::size_t n) {
  for (const char c : std::to_string(n)) base += static_cast<char16_t>(c);
  return base;
}

// Cells of every kind and look, texts that need the format's escapes, merged areas, row heights,
// column runs with widths and styles reaching the last column, and a second sheet.
void EveryKindAndLook(Book& book) {
  SheetBuilder sheet(book, "Регистър & <list>");
  Style bold;
  bold.font.bold = true;
  bold.halign = HAlign::kCenter;
  Style overdue;
  overdue.font.color = 0x0000FF;
  overdue.fill = 0xC0C0C0;
  overdue.border_style = LineStyle::kContinuous;
  overdue.number_format = sheet.NumberFormat("@");
  overdue.valign = VAlign::kTop;
  overdue.wrap = true;
  Style footer;
  footer.font.size = 6;
  footer.font.color = 0xFF0000;
  footer.fill = 0xFFFFFF;
  Style lines[4];
  const LineWeight weights[] = {LineWeight::kHairline, LineWeight::kThin, LineWeight::kMedium,
                                LineWeight::kThick};
  for (int i = 0; i < 4; ++i) {
    lines[i].border_style = LineStyle::kContinuous;
    lines[i].border_weight = weights[i];
    lines[i].halign = HAlign::kRight;
    lines[i].valign = VAlign::kCenter;
  }
  Style three_places;
  three_places.number_format = sheet.NumberFormat("0.000 \"лв.\"");

  sheet.Text(0, 0, u"Регистър на входящите документи", bold);
  sheet.Merge(0, 0, 0, 9);
  sheet.Merge(5, 5, 5, 5);  // one cell: no merged area in the file
  sheet.Merge(6, 3, 8, 4);
  sheet.RowHeight(2, 38);
  sheet.RowHeight(30, 57.5);  // a row of no cells
  const std::u16string texts[] = {
      u"Просрочен",
      u"ред\r\nна регистъра\r",
      u"  интервали отпред и отзад ",
      u"a & b < c > d \" e '",
      std::u16string(u"NUL\0вътре", 9),
      u"_x0041_ _x005f_ _xABCG_",
      u"\U0001D11E нота, \uFFFF, \xD800 сам",
      u"",
  };
  std::uint32_t row = 3;
  for (const std::u16string& text : texts) sheet.Text(row++, 1, text, overdue);
  sheet.Text(row++, 1, u"Просрочен", overdue);  // a repeated text
  sheet.Number(row, 0, -1234.5678);
  sheet.Number(row, 1, 3.25, three_places);
  sheet.Bool(row, 2, true);
  sheet.Bool(row, 3, false, bold);
  sheet.NotAvailable(row, 4, overdue);
  sheet.Blank(row, 5, footer);
  sheet.Blank(row, 6);
  ++row;
  for (int i = 0; i < 4; ++i) sheet.Text(row, static_cast<std::uint16_t>(i), u"линия", lines[i]);
  sheet.Text(row + 2, 3, u"Кивар Офис - Меридан Експорт ", footer);

  Style column;
  column.border_style = LineStyle::kContinuous;
  column.number_format = sheet.NumberFormat("@");
  column.valign = VAlign::kTop;
  sheet.Columns(0, 0, 14.14, true, column);
  sheet.Columns(1, 1, 300, true, column);  // wider than the file holds
  sheet.Columns(3, kMaxColumns - 1, kDefaultColumnWidth, false, column);

  sheet.Columns(2, 2, 0.5, true);
  Sheet& first = book.sheets[0];
  first.view = {.split_rows = 3, .split_columns = 1, .frozen = true};
  first.has_autofilter = true;
  first.autofilter = {2, 0, 14, 9};
  first.page_setup.landscape = true;
  first.page_setup.paper_size = 8;
  first.page_setup.left_margin = 36;
  first.page_setup.footer_margin = 18;
  first.page_setup.title_first_row = 2;
  first.page_setup.title_last_row = 2;
  first.page_setup.center_footer = "Страница &P от &N";

  SheetBuilder second(book, "Втори");
  second.Number(0, 0, 7);
  second.Text(1, 2, u"Просрочен");
  book.sheets[1].view = {.split_rows = 4, .split_columns = 0, .frozen = true};
}

// A sheet of many chunks of rows and shared strings, for the threads to share.
void ManyChunks(Book& book) {
  SheetBuilder sheet(book, "Голям");
  Style odd;
  odd.fill = 0x00FF00;
  for (std::uint32_t r = 0; r < 25000; ++r) {
    const Style& style = r % 2 ? odd : Style{};
    sheet.Text(r, 0, Numbered(u"документ № ", r), style);
    sheet.Text(r, 1, Numbered(u"Относно: становище по преписка с доста дълъг текст, ", r % 977));
    sheet.Number(r, 2, r * 0.5);
    if (r % 3 == 0) sheet.RowHeight(r, 19.0 * (1 + r % 4));
  }
}

void NoCells(Book& book) { SheetBuilder sheet(book, "Празен"); }

struct PackageCase {
  const char* what;
  std::function<void(Book&)> build;
};

class XlsxPackage : public ::testing::TestWithParam<PackageCase> {};

TEST_P(XlsxPackage, SameWorkbookAsTheReferenceWriter) {
  Book book;
  GetParam().build(book);
  TempDir dir;
  const std::string ours = dir.File("ours.xlsx");
  const std::string reference = dir.File("reference.xlsx");
  WriteXlsx(book, ours, {.constant_memory = false, .temp_folder = {}, .threads = 3});
  WriteXlsxWithLibrary(book, reference, {.constant_memory = false, .temp_folder = {}});

  const json compared =
      json::parse(RunCommand("/usr/bin/python3 " + ShellQuote(DOCREG_TOOLS_DIR "/compare_xlsx.py") +
                             " " + ShellQuote(ours) + " " + ShellQuote(reference)));
  EXPECT_EQ(compared["count"], 0) << compared["differences"].dump(1);
  // Each shared string is one that a cell shows: the empty text, which none does, is left out.
  EXPECT_EQ(
      RunCommand("/usr/bin/python3 -c 'import re, sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                 "names = z.namelist(); "
                 "sst = z.read(\"xl/sharedStrings.xml\").decode() if \"xl/sharedStrings.xml\" in "
                 "names else \"\"; "
                 "used = set(int(v) for n in names if n.startswith(\"xl/worksheets/\") "
                 "for v in re.findall(r\"t=.s.><v>([0-9]+)<\", z.read(n).decode())); "
                 "print(sst.count(\"<si>\") == len(used) and \"<t/>\" not in sst)' " +
                 ShellQuote(ours)),
      "True\n");
  RunCommand("unzip -tq " + ShellQuote(ours) + " >/dev/null");
  RunCommand("/usr/bin/python3 -c 'import openpyxl, sys; openpyxl.load_workbook(sys.argv[1])' " +
             ShellQuote(ours));
  EXPECT_EQ(testing::SsconvertErrors(ours, dir), "");
}

INSTANTIATE_TEST_SUITE_P(Books, XlsxPackage,
                         ::testing::Values(PackageCase{"EveryKindAndLook", EveryKindAndLook},
                                           PackageCase{"ManyChunks", ManyChunks},
                                           PackageCase{"NoCells", NoCells}),
                         [](const auto& book) { return std::string(book.param.what); });

// The deflated chunks join into one stream that zlib inflates back whole, whatever the number
// of threads and however the chunks compress (text, a run of one byte, nothing, noise).
TEST(DeflateChunks, JoinedStreamInflatesToTheChunksInOrder) {
  const auto chunk = [](std::size_t i, std::string& out) {
    std::uint32_t noise = static_cast<std::uint32_t>(i) * 2654435761u;
    switch (i % 4) {
      case 0:
        for (int k = 0; k < 30000; ++k) out += "<c r=\"A" + std::to_string(i * k) + "\"/>";
        break;
      case 1: out.assign(200000 + i, 'x'); break;
      case 2: break;
      case 3:
        for (int k = 0; k < 70000; ++k) {
          noise = noise * 1664525u + 1013904223u;
          out += static_cast<char>(noise >> 24);
        }
        break;
    }
  };
  TempDir dir;
  for (const unsigned threads : {1u, 4u}) {
    std::string whole, deflated;
    for (std::size_t i = 0; i < 23; ++i) {
      std::string piece;
      chunk(i, piece);
      whole += piece;
    }
    const DeflatedTotals totals = DeflateChunks(
        23, chunk, [&](std::string_view piece) { deflated += piece; }, threads);
    EXPECT_EQ(totals.raw_size, whole.size());
    testing::WriteFile(dir.File("deflated"), deflated);
    testing::WriteFile(dir.File("whole"), whole);
    const std::string check = RunCommand(
        "/usr/bin/python3 -c 'import sys, zlib; d = zlib.decompressobj(-15); "
        "raw = d.decompress(open(sys.argv[1], \"rb\").read()); "
        "print(d.eof and not d.unused_data and raw == open(sys.argv[2], \"rb\").read(), "
        "zlib.crc32(raw))' " +
        ShellQuote(dir.File("deflated")) + " " + ShellQuote(dir.File("whole")));
    EXPECT_EQ(check, "True " + std::to_string(totals.crc) + "\n") << threads << " threads";
  }
}

TEST(DeflateChunks, AFailureOfAChunkOrOfTheSinkIsRaisedAfterTheThreadsStop) {
  const auto make = [](std::size_t i, std::string& out) {
    if (i == 17) throw std::runtime_error("chunk 17");
    out.assign(100000, static_cast<char>('a' + i % 26));
  };
  EXPECT_THROW(DeflateChunks(
                   40, make, [](std::string_view) {}, 4),
               std::runtime_error);
  std::size_t taken = 0;
  const auto sink = [&taken](std::string_view) {
    if (++taken == 3) throw std::runtime_error("disk full");
  };
  EXPECT_THROW(DeflateChunks(
                   40, [](std::size_t, std::string& out) { out.assign(100000, 'z'); }, sink, 4),
               std::runtime_error);
  EXPECT_EQ(taken, 3u);
}

// An entry declared large keeps 64-bit sizes; more entries than the 16-bit count holds need the
// ZIP64 end records. Both read back with python3's zipfile (CRCs checked) and unzip -t.
TEST(ZipWriter, Zip64RecordsReadBack) {
  TempDir dir;
  const std::string path = dir.File("many.zip");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  {
    ZipWriter zip(fd);
    DeflatedTotals totals;
    const std::string large(300000, 'q');
    zip.BeginEntry("large.xml", true);
    zip.Write(DeflateWhole(large, totals));
    zip.EndEntry(totals);
    for (int i = 0; i < 70000; ++i) zip.AddEntry("e/" + std::to_string(i), std::to_string(i));
    zip.Finish();
  }
  ::close(fd);
  EXPECT_EQ(
      RunCommand("/usr/bin/python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                 "print(z.testzip(), len(z.infolist()), len(z.read(\"large.xml\")), "
                 "z.read(\"e/69999\").decode())' " +
                 ShellQuote(path)),
      "None 70001 300000 69999\n");
  RunCommand("unzip -tq " + ShellQuote(path) + " >/dev/null");
}

}  // namespace
}  // namespace sheets
