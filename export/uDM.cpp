#include "export/uDM.h"

#include <algorithm>
#include <charconv>

#include "platform/cells.h"
#include "platform/exceptions.h"
#include "platform/forms.h"
#include "platform/locale_text.h"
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
  // Any other is the standard library's, whose text is the system's, in the locale's set.
  return platform::Utf8ToAnsi(platform::LocaleToUtf8(error.what()));
}

// The text of a field for the cell at `row` and `column` (from 1). A field whose text cannot be
// read shows the error in its own cell, so one failing field does not blank the document's other
// cells; the host is told (platform::TellCellTextFailed), for the run itself says nothing of it.
AnsiString CellText(platform::TField& field, std::int32_t row, std::int32_t column) {
  try {
    return field.DisplayText();
  } catch (const std::exception& error) {
    const AnsiString message = MessageOf(error);
    platform::TellCellTextFailed(row, column, message);
    return AnsiString(kFieldError) + message;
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

// The columns of the run: each one's field and width, in column order, and the names of the last
// column and of the one after it.
struct TDM::SheetColumns {
  // A column: its field's position in the dataset and its width.
  struct Column {
    int field_index;
    std::int32_t width;
  };
  std::vector<Column> columns;
  AnsiString last;
  AnsiString after_last = "A";
};

void TDM::ExportDataSet(platform::TDataSet* DataSet, const AnsiString& CaptionList,
                        const AnsiString& Title, AnsiString& ResultText) {
  // The caller's result text is emptied whatever happens next.
  ResultText.clear();
  AnsiString file_name;
  if (!ChooseFile(file_name)) return;
  ReplaceDeadApplication();
  if (!HideApplication()) return;
  const std::vector<CaptionLine> lines = ParseCaptionList(CaptionList);
  const ComPtr<excel::Worksheet> sheet = AddWorkbook();
  SaveAsChosenFile(file_name);
  // From here on a user closing the workbook reaches workbkCompBeforeClose.
  workbkComp->ConnectTo(xlsWorkbook);
  const SheetColumns columns =
      WriteCaptions(sheet, DataSet, CaptionList.empty() ? nullptr : &lines);
  WriteTitle(sheet, columns, Title);
  // The rows are written in view.
  xlsAppl->SetVisible(kLcid, true);
  const std::int32_t end_row = WriteRows(sheet, DataSet, columns);
  if (OnRowsDone.Assigned()) OnRowsDone(sheet, end_row, DataSet);
  FormatColumns(sheet);
  SaveAndShow();
}

bool TDM::ChooseFile(AnsiString& file_name) {
  if (!dlgSvXLS.Execute()) return false;
  file_name = dlgSvXLS.FileName;
  return !platform::Trim(file_name).empty();
}

void TDM::ReplaceDeadApplication() {
  try {
    xlsAppl->Workbooks()->Count();
  } catch (const std::exception&) {
    xlsAppl = NewApplicationConnection();
  }
}

bool TDM::HideApplication() {
  try {
    xlsAppl->SetDisplayAlerts(kLcid, false);
    xlsAppl->SetVisible(kLcid, false);
    return true;
  } catch (const std::exception& error) {
    platform::ShowMessage(AnsiString(kCannotStart) + "\r" + MessageOf(error));
    return false;
  }
}

ComPtr<excel::Worksheet> TDM::AddWorkbook() {
  xlsAppl->Workbooks()->Add(excel::xlWBATWorksheet, kLcid);
  const std::int32_t count = xlsAppl->Workbooks()->Count();
  xlsWorkbook = xlsAppl->Workbooks()->Item(count);
  return xlsAppl->Worksheets()->Item(1);
}

void TDM::SaveAsChosenFile(const AnsiString& file_name) {
  // A failure is reported and the run goes on.
  try {
    xlsWorkbook->SaveAs(platform::AnsiToWide(file_name), 0, kLcid);
  } catch (const std::exception& error) {
    platform::ShowMessage(AnsiString(kCannotSave) + "\r" + MessageOf(error));
  }
}

TDM::SheetColumns TDM::WriteCaptions(const ComPtr<excel::Worksheet>& sheet,
                                     platform::TDataSet* DataSet,
                                     const std::vector<CaptionLine>* lines) {
  SheetColumns out;
  const auto write_caption = [&](platform::TField& field, const AnsiString& caption) {
    const platform::WideString cell = CellName(out.after_last, kCaptionRow);
    const ComPtr<excel::Range> range = sheet->Range(cell, cell);
    range->SetValue2(platform::AnsiToWide(caption));
    const std::int32_t width = ColumnWidthFor(field, caption);
    range->SetNumberFormat(u"@");
    range->SetColumnWidth(width);
    range->SetHorizontalAlignment(excel::xlCenter);
    range->Font()->SetBold(true);
    const platform::WideString below = CellName(out.after_last, kFirstDataRow);
    sheet->Range(below, below)->EntireColumn()->SetNumberFormat(u"@");
    out.last = out.after_last;
    out.after_last = NextColumnName(out.after_last);
    out.columns.push_back({field.Index(), width});
  };
  if (!lines) {
    for (int i = 0; i < DataSet->FieldCount(); ++i)
      write_caption(DataSet->Fields(i), DataSet->Fields(i).FieldName());
  } else {
    for (const CaptionLine& line : *lines)
      if (platform::TField* field = DataSet->FindField(line.field_name))
        write_caption(*field, line.caption);
  }
  return out;
}

void TDM::WriteTitle(const ComPtr<excel::Worksheet>& sheet, const SheetColumns& columns,
                     const AnsiString& Title) {
  // Merged over the columns and one more.
  const ComPtr<excel::Range> title =
      sheet->Range(CellName("A", 1), CellName(columns.after_last, 1));
  title->Merge(false);
  title->SetValue2(platform::AnsiToWide(Title));
  title->Font()->SetBold(true);
}

std::int32_t TDM::WriteRows(const ComPtr<excel::Worksheet>& sheet, platform::TDataSet* DataSet,
                            const SheetColumns& sheet_columns) {
  const std::vector<SheetColumns::Column>& columns = sheet_columns.columns;
  // One array for every record's values.
  platform::OleVariant row_values =
      platform::VarArrayCreate(0, static_cast<int>(columns.size()) - 1);
  std::vector<platform::OleVariant>& items = row_values.AsArray().items;

  std::int32_t r = kFirstDataRow;
  DataSet->First();
  while (!DataSet->Eof()) {
    std::int32_t lines_needed = 0;
    // A failure of the row's own writes is passed over: the row may stay empty or partly written.
    try {
      for (std::size_t i = 0; i < columns.size(); ++i) {
        platform::TField& field = DataSet->Fields(columns[i].field_index);
        // The display text is read twice, once for the cell and once for the row height, as the
        // export has always done: a field's text handler runs twice per cell, and handlers count
        // on it (the open-tasks text queries the host each time; the sequence number stays the
        // same for both reads, since it moves on only after the row). One read would change what
        // every handler sees.
        // Converted into the array's own text, so that its storage serves every row.
        const auto column = static_cast<std::int32_t>(i + 1);
        platform::AnsiToWide(CellText(field, r, column), items[i].StringToFill());
        const auto length = static_cast<std::int32_t>(CellText(field, r, column).size());
        lines_needed = std::max(lines_needed, length / columns[i].width + 1);
      }
      if (!columns.empty()) {
        const ComPtr<excel::Range> row =
            sheet->Range(CellName("A", r), CellName(sheet_columns.last, r));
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
  return r;
}

void TDM::FormatColumns(const ComPtr<excel::Worksheet>& sheet) {
  // Every column, so that the formatting reaches what the hooks wrote too.
  sheet->Columns()->Borders()->SetWeight(excel::xlThin);
  sheet->Columns()->Borders()->SetLineStyle(excel::xlContinuous);
  sheet->Columns()->SetVerticalAlignment(excel::xlTop);
  sheet->Columns()->AutoFit();
}

void TDM::SaveAndShow() {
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

platform::WideString CellName(AnsiStringView column, std::int32_t row) {
  // Made in UTF-16 at once (for every row, twice): the row's digits are the same units there.
  platform::WideString name = platform::AnsiToWide(column);
  char digits[12];
  const char* const end = std::to_chars(digits, digits + sizeof digits, row).ptr;
  for (const char* digit = digits; digit < end; ++digit) name += static_cast<char16_t>(*digit);
  return name;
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
