#include "sheets/text_pipeline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/cpus.h"
#include "sheets/grid.h"
#include "tests/sheets/engine_fixture.h"

namespace sheets {
namespace {

// A register-like row of sheet rows: texts that recur (places, dates), texts of their own, an
// empty one and one beyond the code page, so that the store interns, grows and keeps some wide.
std::vector<std::u16string> RowTexts(int row) {
  const std::u16string n = platform::Utf8ToWide(std::to_string(row));
  return {n, u"РД-" + n, row % 7 == 0 ? u"" : u"гр. Пловдив",
          u"Относно искане " + n + (row % 3 == 0 ? u" Ω" : u""),
          platform::Utf8ToWide("0" + std::to_string(row % 28 + 1) + ".05.2024")};
}

struct Written {
  Book book;
  std::vector<std::string> texts;  // the store's, by id
};

// Writes `rows` rows of RowTexts into a sheet, each row's texts through `pipeline` when given
// (else straight into the store), with a text in column G of every fifth row written after its
// row and one row written twice, settling where `settle_every` says.
void Write(Book& book, TextPipeline* pipeline, int rows, int settle_every) {
  Sheet& sheet = book.sheets.front();
  std::vector<CellValue> values;
  std::vector<std::uint32_t> ids;
  const auto add = [&](const std::vector<std::u16string_view>& texts, std::uint32_t row) {
    ids.resize(texts.size());
    if (pipeline)
      pipeline->Add(book, texts, 0, row, row, ids.data());
    else
      book.texts.AddAll(texts, ids.data());
  };
  for (int r = 0; r < rows; ++r) {
    const std::vector<std::u16string> texts = RowTexts(r);
    const std::vector<std::u16string_view> views(texts.begin(), texts.end());
    const auto row = static_cast<std::uint32_t>(r == rows / 2 ? 3 : r);  // row 3 again
    add(views, row);
    values.clear();
    for (const std::uint32_t id : ids) values.push_back({CellKind::kText, id, 0, false});
    values.push_back({CellKind::kNumber, 0, static_cast<double>(r), false});
    SetRowValues(sheet, row, 0, static_cast<std::uint32_t>(values.size()) - 1, values);
    if (r % 5 == 0) {
      add({u"Просрочен"}, row);
      SetValue(sheet, Rect{row, 6, row, 6}, {CellKind::kText, ids[0], 0, false});
    }
    if (pipeline && settle_every > 0 && r % settle_every == settle_every - 1)
      pipeline->Settle(book);
  }
  if (pipeline) pipeline->Settle(book);
}

std::vector<std::string> Cells(const Book& book) {
  std::vector<std::string> cells;
  for (const Row& row : book.sheets.front().rows)
    for (const Cell& cell : row.cells) {
      std::string line =
          std::to_string(cell.column) + ":" + std::to_string(static_cast<int>(cell.kind)) + ":";
      if (cell.kind == CellKind::kText)
        line += std::to_string(cell.text) + "=" + platform::WideToUtf8(book.texts.Get(cell.text));
      else if (cell.kind == CellKind::kNumber)
        line += std::to_string(cell.number());
      cells.push_back(line);
    }
  return cells;
}

// The cells and ids come out as if every text had been added in order on the caller's thread,
// whether the caller settles often, now and then, or only at the end; enough rows go through
// for many batches to be out at once.
TEST(TextPipeline, GivesTheIdsOfTheSameAddsInOrder) {
  Book direct;
  direct.sheets.push_back(MakeSheet("Sheet1"));
  Write(direct, nullptr, 3000, 0);
  const std::vector<std::string> expected = Cells(direct);
  ASSERT_EQ(expected.size(), 2999u * 6 + 600);  // row 1500 went to row 3

  for (const int settle_every : {0, 1, 37, 1000}) {
    SCOPED_TRACE(settle_every);
    Book book;
    book.sheets.push_back(MakeSheet("Sheet1"));
    {
      TextPipeline pipeline(book.texts);
      Write(book, &pipeline, 3000, settle_every);
      EXPECT_TRUE(pipeline.Settled());
    }
    EXPECT_EQ(Cells(book), expected);
    EXPECT_EQ(book.texts.size(), direct.texts.size());
  }
}

// The engine stores a row's texts ahead only where the process has CPUs to spare and the switch
// leaves it on; with it or without, reading a cell waits for its text.
TEST(TextPipeline, IsWantedOnThreeCpusUnlessSwitchedOff) {
  EXPECT_EQ(TextPipeline::Wanted(), platform::UsableCpus() > 2);
  setenv("DOCREG_PIPELINE", "0", 1);
  EXPECT_FALSE(TextPipeline::Wanted());
  unsetenv("DOCREG_PIPELINE");
}

class TextsAheadTest : public sheets_test::EngineTest {};

TEST_F(TextsAheadTest, ACellReadsItsTextWhileLaterRowsAreStillBeingStored) {
  for (int r = 1; r <= 2000; ++r) {
    const std::string n = std::to_string(r);
    const std::string row = "A" + n;
    Range(row.c_str(), ("C" + n).c_str())
        ->SetValue2(sheets_test::Array(0, platform::Utf8ToWide("ред " + n), u"гр. Русе", u""));
    Range(("D" + n).c_str())->Font()->SetColor(255);
    if (r % 4 == 0) Range(("D" + n).c_str())->SetValue2(sheets_test::Text("Просрочен"));
    if (r % 500 == 0) {
      // A read in the middle: the rows before it are all there as written.
      EXPECT_EQ(TextOf(("A" + std::to_string(r - 1)).c_str()), "ред " + std::to_string(r - 1));
      EXPECT_EQ(platform::WideToUtf8(Range(row.c_str())->Value2().AsString()), "ред " + n);
    }
  }
  EXPECT_EQ(TextOf("B1999"), "гр. Русе");
  EXPECT_EQ(TextOf("C7"), "");
  EXPECT_EQ(TextOf("D2000"), "Просрочен");
  EXPECT_EQ(KindOf("D1999"), CellKind::kBlank);
  EXPECT_EQ(StyleOf("D1999").font.color, 255);
  // A text longer than a cell is cut as without the pipeline, among rows stored ahead.
  const std::u16string longest(40000, u'я');
  Range("A2001", "B2001")->SetValue2(sheets_test::Array(0, longest, u"след"));
  EXPECT_EQ(TextOf("B2001"), "след");
  EXPECT_EQ(platform::Utf8ToWide(TextOf("A2001")).size(), kMaxTextLength);
}

}  // namespace
}  // namespace sheets
