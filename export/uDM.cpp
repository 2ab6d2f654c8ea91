#include "export/uDM.h"

#include <algorithm>

#include "platform/exceptions.h"
#include "platform/forms.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

namespace exporter {

using platform::AnsiString;
using platform::AnsiStringView;

namespace {

// The form description: the settings the module's components are created with.
struct ApplicationSettings {
  bool auto_connect;
  TConnectKind connect_kind;
  bool auto_quit;
};
constexpr ApplicationSettings kXlsAppl{false, TConnectKind::ckRunningOrNew, false};
constexpr ApplicationSettings kWorkbkComp{false, TConnectKind::ckRunningOrNew, false};
constexpr const auto& kDialogTitle = "Име на файл за запис"_cp;
constexpr const auto& kDialogFilter = "XLS- Файлове|*.xls"_cp;
constexpr const auto& kDialogDefaultExt = "xls"_cp;

constexpr const auto& kCannotStart = "Не може да стартира MS Excel"_cp;
constexpr const auto& kCannotSave = "Грешка при запис MS Excel"_cp;
constexpr const auto& kFieldError = "Грешка: "_cp;

constexpr excel::Lcid kLcid = 0;
constexpr std::int32_t kFirstDataRow = 4;
constexpr std::int32_t kCaptionRow = 3;
constexpr double kLineHeight = 19;  // points per line of a data row
constexpr std::size_t kMaxCaption = 99;

// The message of any error, in the code page.
AnsiString MessageOf(const std::exception& error) {
  if (const auto* e = dynamic_cast<const platform::Exception*>(&error)) return e->Message();
  return platform::Utf8ToAnsi(error.what());
}

// An A1-style cell name.
platform::WideString Cell(AnsiStringView column, std::int32_t row) {
  return platform::AnsiToWide(AnsiString(column) + platform::IntToStr(row));
}

// A column of the run: the field's position in the dataset and the column's width.
struct Column {
  int field_index;
  std::int32_t width;
};

// The text of a field for the sheet. A field whose text cannot be read shows the error in its own
// cell, so one failing field does not blank the document's other cells.
AnsiString CellText(platform::TField& field) {
  try {
    return field.DisplayText();
  } catch (const std::exception& error) {
    return AnsiString(kFieldError) + MessageOf(error);
  }
}

}  // namespace

std::unique_ptr<TExcelApplication> TDM::NewApplicationConnection() {
  auto component = std::make_unique<TExcelApplication>();
  component->AutoConnect = kXlsAppl.auto_connect;
  component->ConnectKind = kXlsAppl.connect_kind;
  component->AutoQuit = kXlsAppl.auto_quit;
  if (component->AutoConnect) component->Connect();
  return component;
}

platform::TSaveDialog TDM::NewSaveDialog() {
  platform::TSaveDialog dialog;
  dialog.Title = kDialogTitle;
  dialog.Filter = kDialogFilter;
  dialog.DefaultExt = kDialogDefaultExt;
  return dialog;
}

std::unique_ptr<TExcelWorkbook> TDM::NewWorkbookConnection(TDM* module) {
  auto component = std::make_unique<TExcelWorkbook>();
  component->AutoConnect = kWorkbkComp.auto_connect;
  component->ConnectKind = kWorkbkComp.connect_kind;
  component->OnBeforeClose = TExcelWorkbookBeforeClose::Bind<&TDM::workbkCompBeforeClose>(module);
  return component;
}

void TDM::workbkCompBeforeClose(platform::TObject* /*ASender*/, excel::WordBool& Cancel) {
  Cancel = 0;
  workbkComp->Disconnect();
  xlsAppl->SetVisible(kLcid, false);
  xlsWorkbook->Save(kLcid);
  xlsWorkbook->Close(true, kLcid);
}

void TDM::ExportDataSet(platform::TDataSet* DataSet, const AnsiString& CaptionList,
                        const AnsiString& Title, AnsiString& ResultText) {
  // 1. The caller's result text is emptied whatever happens next.
  ResultText.clear();

  // 2. The target file.
  if (!dlgSvXLS.Execute()) return;
  const AnsiString file_name = dlgSvXLS.FileName;
  if (platform::Trim(file_name).empty()) return;

  // 3. Probe the application; a connection that does not answer is replaced by a fresh one.
  try {
    xlsAppl->Workbooks()->Count();
  } catch (const std::exception&) {
    xlsAppl = NewApplicationConnection();
  }

  // 4. Hide the application while the workbook is set up.
  try {
    xlsAppl->SetDisplayAlerts(kLcid, false);
    xlsAppl->SetVisible(kLcid, false);
  } catch (const std::exception& error) {
    platform::ShowMessage(AnsiString(kCannotStart) + "\r" + MessageOf(error));
    return;
  }

  // 5. The columns the caption list asks for.
  const std::vector<CaptionLine> lines = ParseCaptionList(CaptionList);

  // 6. A new workbook, the last of the application's; its first sheet.
  xlsAppl->Workbooks()->Add(excel::xlWBATWorksheet, kLcid);
  const std::int32_t count = xlsAppl->Workbooks()->Count();
  xlsWorkbook = xlsAppl->Workbooks()->Item(count);
  const ComPtr<excel::Worksheet> sheet = xlsAppl->Worksheets()->Item(1);

  // 7. Saved under the chosen name at once; a failure is reported and the run goes on.
  try {
    xlsWorkbook->SaveAs(platform::AnsiToWide(file_name), 0, kLcid);
  } catch (const std::exception& error) {
    platform::ShowMessage(AnsiString(kCannotSave) + "\r" + MessageOf(error));
  }

  // 8. From here on a user closing the workbook reaches workbkCompBeforeClose.
  workbkComp->ConnectTo(xlsWorkbook);

  // 9. Captions in row 3, and the column table.
  AnsiString next_column = "A";
  AnsiString last_column;
  std::vector<Column> columns;
  const auto write_caption = [&](platform::TField& field, const AnsiString& caption) {
    const platform::WideString cell = Cell(next_column, kCaptionRow);
    const ComPtr<excel::Range> range = sheet->Range(cell, cell);
    range->SetValue2(platform::AnsiToWide(caption));
    const std::int32_t width = ColumnWidthFor(field, caption);
    range->SetNumberFormat(u"@");
    range->SetColumnWidth(width);
    range->SetHorizontalAlignment(excel::xlCenter);
    range->Font()->SetBold(true);
    const platform::WideString below = Cell(next_column, kFirstDataRow);
    sheet->Range(below, below)->EntireColumn()->SetNumberFormat(u"@");
    last_column = next_column;
    next_column = NextColumnName(next_column);
    columns.push_back({field.Index(), width});
  };
  if (CaptionList.empty()) {
    for (int i = 0; i < DataSet->FieldCount(); ++i)
      write_caption(DataSet->Fields(i), DataSet->Fields(i).FieldName());
  } else {
    for (const CaptionLine& line : lines)
      if (platform::TField* field = DataSet->FindField(line.field_name))
        write_caption(*field, line.caption);
  }

  // 10. The title, merged over the columns and one more; then the rows are written in view.
  {
    const ComPtr<excel::Range> title = sheet->Range(Cell("A", 1), Cell(next_column, 1));
    title->Merge(false);
    title->SetValue2(platform::AnsiToWide(Title));
    title->Font()->SetBold(true);
  }
  xlsAppl->SetVisible(kLcid, true);

  // 11. One array for every record's values.
  platform::OleVariant row_values =
      platform::VarArrayCreate(0, static_cast<int>(columns.size()) - 1);
  std::vector<platform::OleVariant>& items = row_values.AsArray().items;

  // 12. One row per record.
  std::int32_t r = kFirstDataRow;
  DataSet->First();
  while (!DataSet->Eof()) {
    std::int32_t lines_needed = 0;
    // A failure of the row's own writes is passed over: the row may stay empty or partly written.
    try {
      for (std::size_t i = 0; i < columns.size(); ++i) {
        platform::TField& field = DataSet->Fields(columns[i].field_index);
        items[i] = platform::AnsiToWide(CellText(field));
        const auto length = static_cast<std::int32_t>(CellText(field).size());
        lines_needed = std::max(lines_needed, length / columns[i].width + 1);
      }
      if (!columns.empty()) {
        const ComPtr<excel::Range> row = sheet->Range(Cell("A", r), Cell(last_column, r));
        row->SetValue2(row_values);
        row->SetWrapText(true);
        row->SetRowHeight(lines_needed * kLineHeight);
      }
    } catch (const std::exception&) {
    }
    if (OnRowWritten.Assigned()) OnRowWritten(sheet, r, DataSet);
    ++r;
    DataSet->Next();
  }

  // 13. The caller's additions below the data.
  if (OnRowsDone.Assigned()) OnRowsDone(sheet, r, DataSet);

  // 14. Formatting of every column, so that it reaches what the hooks wrote too.
  sheet->Columns()->Borders()->SetWeight(excel::xlThin);
  sheet->Columns()->Borders()->SetLineStyle(excel::xlContinuous);
  sheet->Columns()->SetVerticalAlignment(excel::xlTop);
  sheet->Columns()->AutoFit();

  // 15, 16. Saved again, and left in front of the user.
  xlsWorkbook->Save(kLcid);
  xlsAppl->SetVisible(kLcid, true);
  xlsAppl->SetWindowState(kLcid, excel::xlMaximized);
}

std::vector<CaptionLine> ParseCaptionList(AnsiStringView list) {
  std::vector<CaptionLine> result;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find_first_of("\r\n", start);
    if (end == AnsiStringView::npos) end = list.size();
    const AnsiStringView line = list.substr(start, end - start);
    if (const std::size_t eq = line.find('='); eq != AnsiStringView::npos)
      result.push_back(
          {AnsiString(line.substr(0, eq)), AnsiString(line.substr(eq + 1, kMaxCaption))});
    if (end == list.size()) break;
    start = end + (list[end] == '\r' && end + 1 < list.size() && list[end + 1] == '\n' ? 2 : 1);
  }
  return result;
}

AnsiString NextColumnName(AnsiStringView name) {
  AnsiString next = platform::AnsiUpperCase(name);
  std::size_t i = next.size();
  while (i > 0 && next[i - 1] == 'Z') next[--i] = 'A';
  if (i == 0)
    next.insert(next.begin(), 'A');
  else
    ++next[i - 1];
  return next;
}

std::int32_t ColumnWidthFor(const platform::TField& field, AnsiStringView caption) {
  using platform::TFieldType;
  std::int32_t base = 20;
  switch (field.DataType()) {
    case TFieldType::ftString: base = 60; break;
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftCurrency: base = 8; break;
    case TFieldType::ftDate:
    case TFieldType::ftDateTime: base = 17; break;
    default: break;
  }
  return std::max(base, static_cast<std::int32_t>(caption.size()));
}

}  // namespace exporter
