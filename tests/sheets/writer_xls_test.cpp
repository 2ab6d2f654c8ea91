// What only the .xls writer has to get right: the shared string table split over CONTINUE
// records, compound documents beyond the header's 109 FAT sectors, the palette, the XF limit.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/strings.h"
#include "sheets/save.h"
#include "tests/sheets/writer_support.h"

namespace sheets {
namespace {

using testing::Dump;
using testing::SheetBuilder;
using testing::TempDir;

// A Cyrillic text is mostly letters with spaces, digits and now and then another character of
// the code page, as a register's texts are; a Latin one is ASCII letters.
std::u16string RandomText(std::mt19937& random, std::size_t length, bool cyrillic) {
  static constexpr std::u16string_view kCyrillic =
      u"абвгдежзийклмнопрстуфхцчшщъьюяАБВГДЕЖЗИЙЯ 0123456789.,№«»—ёЂ";
  std::u16string text;
  for (std::size_t i = 0; i < length; ++i)
    text += cyrillic ? kCyrillic[random() % kCyrillic.size()]
                     : static_cast<char16_t>(u'a' + random() % 26);
  return text;
}

// Writes `texts` one a row into column A of a new .xls and returns what xlrd reads there.
std::vector<std::string> RoundTripTexts(const std::vector<std::u16string>& texts,
                                        const TempDir& dir) {
  Book book;
  SheetBuilder sheet(book, "Лист1");
  for (std::size_t i = 0; i < texts.size(); ++i)
    sheet.Text(static_cast<std::uint32_t>(i), 0, texts[i]);
  const std::string path = dir.File("texts.xls");
  SaveBook(book, path);
  EXPECT_EQ(testing::SsconvertErrors(path, dir), "");
  const nlohmann::json cells = Dump(path, false)["sheets"][0]["cells"];
  std::vector<std::string> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string address = "A" + std::to_string(i + 1);
    out.push_back(cells.contains(address) ? cells[address]["value"].get<std::string>()
                                          : "<missing>");
  }
  return out;
}

TEST(XlsSharedStrings, TablesOverManyRecordsReadBackWhole) {
  // Many short texts put record ends into string headers and between characters of both widths;
  // long ones span several CONTINUE records; repeated ones share an entry.
  std::mt19937 random(1251);
  std::vector<std::u16string> texts;
  texts.reserve(22000);
  for (int i = 0; i < 20000; ++i)
    texts.push_back(RandomText(random, 1 + random() % 8, random() % 2));
  for (int i = 0; i < 2000; ++i)
    texts.push_back(RandomText(random, 1 + random() % 300, random() % 2));
  texts.push_back(RandomText(random, 20000, true));
  texts.push_back(RandomText(random, 30000, false));
  texts.push_back(texts[17]);
  texts.push_back(texts[20001]);

  TempDir dir;
  const std::vector<std::string> read = RoundTripTexts(texts, dir);
  for (std::size_t i = 0; i < texts.size(); ++i)
    ASSERT_EQ(read[i], platform::WideToUtf8(texts[i]))
        << "row " << i + 1 << ", " << texts[i].size() << " characters";
}

TEST(XlsCompoundDocument, StreamNeedingMoreThan109FatSectorsReadsBack) {
  // 24,000 rows of 4 distinct 50-character Cyrillic texts: a workbook stream of about 10 MB,
  // which takes more FAT sectors than the header holds.
  Book book;
  SheetBuilder sheet(book, "Голям");
  std::mt19937 random(7);
  std::vector<std::u16string> texts;
  for (std::uint32_t r = 0; r < 24000; ++r)
    for (std::uint16_t c = 0; c < 4; ++c) {
      texts.push_back(RandomText(random, 50, true));
      sheet.Text(r, c, texts.back());
    }
  TempDir dir;
  const std::string path = dir.File("big.xls");
  SaveBook(book, path);
  ASSERT_GT(testing::ReadFile(path).size(), 109u * 128 * 512);

  const nlohmann::json cells = Dump(path, false)["sheets"][0]["cells"];
  ASSERT_EQ(cells.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); i += 997) {
    const std::string address =
        std::string(1, static_cast<char>('A' + i % 4)) + std::to_string(i / 4 + 1);
    EXPECT_EQ(cells[address]["value"], platform::WideToUtf8(texts[i])) << address;
  }
  const std::string last = "D24000";
  EXPECT_EQ(cells[last]["value"], platform::WideToUtf8(texts.back()));
}

TEST(XlsPalette, ColoursBeyondThePaletteTakeTheNearestEntryOnceItIsFull) {
  // 60 greys that the default palette lacks, and the register's red, which it has.
  Book book;
  SheetBuilder sheet(book, "Лист1");
  for (int i = 0; i < 60; ++i) {
    Style style;
    const int grey = 2 + 4 * i;
    style.fill = grey | grey << 8 | grey << 16;
    style.font.color = 0x0000FF;
    sheet.Text(static_cast<std::uint32_t>(i), 0, u"сиво", style);
  }
  TempDir dir;
  const std::string path = dir.File("palette.xls");
  SaveBook(book, path);
  const nlohmann::json cells = Dump(path)["sheets"][0]["cells"];
  int exact = 0;
  for (int i = 0; i < 60; ++i) {
    const nlohmann::json& style = cells["A" + std::to_string(i + 1)]["style"];
    EXPECT_EQ(style["color"], "FF0000");
    const int grey = 2 + 4 * i;
    const std::string fill = style["fill"];
    for (std::size_t k = 0; k < 3; ++k)
      EXPECT_NEAR(std::stoi(fill.substr(2 * k, 2), nullptr, 16), grey, 40) << fill;
    char want[7];
    std::snprintf(want, sizeof want, "%02X%02X%02X", grey, grey, grey);
    exact += fill == want;
  }
  // Every entry but red's and the greys the palette already has takes one grey exactly.
  EXPECT_GE(exact, 50);
}

}  // namespace
}  // namespace sheets
