// The export data module: what one export needs around the spreadsheet application (the
// application connection, the save-file dialog, the connection to the run's workbook and its close
// event, the workbook itself, and two hooks through which a caller adds to the sheet), and the
// export run that writes a dataset into a new workbook.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "export/excel.h"
#include "export/excel_components.h"
#include "platform/datamodule.h"
#include "platform/db.h"
#include "platform/dialogs.h"
#include "platform/method.h"
#include "platform/strings.h"

namespace exporter {

// A hook of the export run: the worksheet being written, a 1-based row number, the dataset.
using TWorksheetRowEvent = platform::TMethod<void(const ComPtr<excel::Worksheet>& Worksheet,
                                                  std::int32_t Row, platform::TDataSet* DataSet)>;

// One line of a caption list that can select a column: the field name before the first "=" (as
// it stands, blanks included) and the caption after it, cut to 99 characters.
struct CaptionLine {
  platform::AnsiString field_name;
  platform::AnsiString caption;
};

// The data module. Its components come from its form description when it is created; the caller
// sets the hooks directly. Destroying it drops both connections without quitting the application,
// which keeps running with the workbook open.
class TDM : public platform::TDataModule {
 public:
  // Connection to the application; made on first use. The run may replace it.
  std::unique_ptr<TExcelApplication> xlsAppl = NewApplicationConnection();
  // The save-file dialog of the run.
  platform::TSaveDialog dlgSvXLS = NewSaveDialog();
  // Connection to the run's workbook, through which its BeforeClose arrives.
  std::unique_ptr<TExcelWorkbook> workbkComp = NewWorkbookConnection(this);
  // The workbook of the current run; empty until the run makes it.
  ComPtr<excel::Workbook> xlsWorkbook;
  // Called once per record after its row was written (Row: the record's row).
  TWorksheetRowEvent OnRowWritten;
  // Called once after the last record (Row: the first row below the data).
  TWorksheetRowEvent OnRowsDone;

  // Writes `DataSet` into a new workbook saved under the name the user chooses: title in row 1,
  // the columns that `CaptionList` selects with their captions in row 3, one row per record from
  // row 4, then the hooks' additions, formatting of all columns, a final save, and the application
  // left visible and maximized. `ResultText` is emptied first. A cancelled dialog or an empty name
  // ends the run quietly; an application that does not start, or a failed first save, is reported
  // in a message box. Any other error ends the run and reaches the caller.
  void ExportDataSet(platform::TDataSet* DataSet, const platform::AnsiString& CaptionList,
                     const platform::AnsiString& Title, platform::AnsiString& ResultText);

  // The workbook's BeforeClose: lets the close go ahead, stops listening to the workbook, hides
  // the application, saves the workbook and closes it.
  void workbkCompBeforeClose(platform::TObject* ASender, excel::WordBool& Cancel);

 private:
  // The components as the form description makes them.
  static std::unique_ptr<TExcelApplication> NewApplicationConnection();
  static platform::TSaveDialog NewSaveDialog();
  static std::unique_ptr<TExcelWorkbook> NewWorkbookConnection(TDM* module);

  // The steps of ExportDataSet, in the order it takes them.
  struct SheetColumns;
  // The save dialog; false when it is cancelled or gives an empty name.
  bool ChooseFile(platform::AnsiString& file_name);
  // Probes the application; a connection that does not answer is replaced by a fresh one.
  void ReplaceDeadApplication();
  // Turns alerts off and hides the application while the workbook is set up; false, after a
  // message box, when the application does not answer.
  bool HideApplication();
  // A new workbook, the last of the application's, as xlsWorkbook; returns its first sheet.
  ComPtr<excel::Worksheet> AddWorkbook();
  // Saves the new workbook under the chosen name; a failure is reported in a message box.
  void SaveAsChosenFile(const platform::AnsiString& file_name);
  // Captions in row 3 of the columns that `lines` selects (every field when null), each column's
  // width and text format set; returns the column table.
  SheetColumns WriteCaptions(const ComPtr<excel::Worksheet>& sheet, platform::TDataSet* DataSet,
                             const std::vector<CaptionLine>* lines);
  // The bold title in row 1, merged over the columns and one more.
  void WriteTitle(const ComPtr<excel::Worksheet>& sheet, const SheetColumns& columns,
                  const platform::AnsiString& Title);
  // One row per record from row 4, each followed by OnRowWritten; returns the row below the data.
  std::int32_t WriteRows(const ComPtr<excel::Worksheet>& sheet, platform::TDataSet* DataSet,
                         const SheetColumns& columns);
  // Borders, top alignment and fitted widths over all columns.
  void FormatColumns(const ComPtr<excel::Worksheet>& sheet);
  // The final save, and the application left visible and maximized.
  void SaveAndShow();
};

// The lines of a caption list (separated by CR, LF or CR LF) that hold a "=", in order.
std::vector<CaptionLine> ParseCaptionList(platform::AnsiStringView list);

// The A1-style name of the cell in `column` (letters) and `row`, e.g. "J15".
platform::WideString CellName(platform::AnsiStringView column, std::int32_t row);

// The name of the worksheet column to the right of `name`: A gives B, Z gives AA, AZ gives BA,
// ZZ gives AAA (case is ignored; an empty name gives A).
platform::AnsiString NextColumnName(platform::AnsiStringView name);

// The width, in characters, of the column of `field` under `caption`: a base width by the field's
// type (text 60; small integer, integer, currency 8; date, date-time 17; anything else 20), or the
// caption's length when that is greater.
std::int32_t ColumnWidthFor(const platform::TField& field, platform::AnsiStringView caption);

}  // namespace exporter
