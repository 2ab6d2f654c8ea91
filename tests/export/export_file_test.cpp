// The workbook a small export writes, as python3-xlrd reads it back from the .xls file.
#include <gtest/gtest.h>

#include "export/uDM.h"
#include "platform/memdataset.h"
#include "tests/support/excel_journal.h"
#include "tests/support/read_back.h"
#include "tests/support/scripted_ui.h"
#include "tests/support/temp_dir.h"

namespace exporter {
namespace {

using nlohmann::json;
using platform::AnsiString;
using platform::TFieldType;

TEST(ExportFile, LayoutReachesTheXlsFile) {
  testing_support::TempDir dir;
  testing_support::ScriptedUi ui;
  ui.answer = AnsiString(dir.File("small").c_str());  // the dialog adds .xls
  testing_support::Journal journal;
  testing_support::JournalServer server(journal);
  platform::TMemDataSet data({{"name", TFieldType::ftString}, {"due", TFieldType::ftDate}});
  data.AppendRecord({AnsiString("кратко"_cp), platform::EncodeDate(2024, 3, 5)});
  data.AppendRecord({AnsiString(70, 'x'), std::monostate{}});
  data.AppendRecord({AnsiString(1400, 'y'), std::monostate{}});  // 24 lines: 456 points
  AnsiString result;
  {
    TDM module;
    module.ExportDataSet(&data, "name=Име\r\ndue=Срок"_cp, "Заглавие"_cp, result);
  }

  const json sheet = testing_support::ReadBack(dir.File("small.xls"))["sheets"][0];
  const json& cells = sheet["cells"];
  EXPECT_EQ(sheet["merged"], json::array({"A1:C1"}));
  EXPECT_EQ(cells["A1"]["value"], "Заглавие");
  EXPECT_TRUE(cells["A1"]["style"]["bold"].get<bool>());
  for (const char* caption : {"A3", "B3"}) {
    const json& style = cells[caption]["style"];
    EXPECT_TRUE(style["bold"].get<bool>()) << caption;
    EXPECT_EQ(style["halign"], "center") << caption;
    EXPECT_EQ(style["format"], "@") << caption;
  }
  EXPECT_EQ(cells["A3"]["value"], "Име");
  EXPECT_EQ(cells["B4"]["value"], "05.03.2024");
  EXPECT_EQ(cells["A5"]["value"], std::string(70, 'x'));
  EXPECT_TRUE(cells["A5"]["style"]["wrap"].get<bool>());
  EXPECT_EQ(sheet["rows"]["4"]["height"], 19);
  EXPECT_EQ(sheet["rows"]["5"]["height"], 38);  // 70 characters in a column 60 wide
  EXPECT_TRUE(sheet["rows"]["5"]["custom"].get<bool>());
  // Higher than a row can be: the wrapped row gets the most a row holds.
  EXPECT_EQ(sheet["rows"]["6"]["height"], 409);
  EXPECT_TRUE(sheet["rows"]["6"]["custom"].get<bool>());
  // Borders and top alignment everywhere: on the cells and on every column, used or not.
  for (const char* cell : {"A1", "A3", "B4", "A5"}) {
    EXPECT_EQ(cells[cell]["style"]["border"]["left"], "thin") << cell;
    EXPECT_EQ(cells[cell]["style"]["valign"], "top") << cell;
  }
  ASSERT_FALSE(sheet["columns"].empty());
  EXPECT_EQ(sheet["columns"].back()["last"], 256);
  for (const json& column : sheet["columns"]) {
    EXPECT_EQ(column["style"]["border"]["bottom"], "thin") << column;
    EXPECT_EQ(column["style"]["valign"], "top") << column;
  }
  // AutoFit does not widen a column for a wrapped text: the long words wrap in the column 60 wide
  // that the run gave it.
  EXPECT_EQ(sheet["columns"][0]["width"].get<double>(), 60);
}

}  // namespace
}  // namespace exporter
