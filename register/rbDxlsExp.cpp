#include "register/rbDxlsExp.h"

#include <algorithm>
#include <charconv>

#include "platform/datetime.h"
#include "platform/exceptions.h"
#include "platform/scope_exit.h"
#include "platform/sysutils.h"
#include "register/uGetText_clear.h"

namespace drb {

using platform::AnsiString;
using platform::TField;

namespace {

constexpr const auto& kCaptions =
    "doc_id=номер по ред\r\n"
    "doc_idtxt=Номер\r\n"
    "doc_dtzav=От Дата\r\n"
    "cfrom=Кореспондент\r\n"
    "cor_city=Нас. място\r\n"
    "doc_about=Относно\r\n"
    "res_Request=Заявил документа\r\n"
    "doc_dtEnd=Срок\r\n"
    "Regind_txt=Неизпълнени задачи"_cp;

// The open-tasks query: the document's rows of resols that have no answer yet.
constexpr const auto& kTasksSqlHead =
    "select r.res_resname,r.data_req,r.res_txt_req,r.res_enddate,r.res_c2  from resols r where (res_id ="_cp;
constexpr const auto& kTasksSqlTail = ") and (r.data_ans is null)"_cp;
constexpr const auto& kQueryName = "rbAddInfo"_cp;
constexpr int kQueryFlag = 1;
constexpr const auto& kTaskLine = "%d %s %s към %s : %s"_cp;
constexpr const auto& kTaskOverdue = " Просрочена "_cp;
constexpr const auto& kTaskInTime = " В срок     "_cp;

// Colour integers, red in the low byte.
constexpr std::int32_t kBlack = 0;
constexpr std::int32_t kRed = 0x0000FF;
constexpr std::int32_t kGreen = 0x00FF00;
constexpr std::int32_t kBlue = 0xFF0000;
constexpr std::int32_t kSilver = 0xC0C0C0;
constexpr std::int32_t kWhite = 0xFFFFFF;
constexpr const auto& kOverdueMark = "Просрочен"_cp;

constexpr const auto& kLegend = "Легенда"_cp;
constexpr const auto& kDocuments = " Документи "_cp;
constexpr const auto& kFooter = "Кивар Офис - Меридан Експорт "_cp;
constexpr std::int32_t kFooterSize = 6;

// The printed page: A4 landscape with the application's normal margins, in points.
constexpr double kSideMargin = 50.4;          // 0.7"
constexpr double kEdgeMargin = 54;            // 0.75", top and bottom
constexpr double kHeaderFooterMargin = 21.6;  // 0.3"
constexpr const auto& kCaptionRows = "$3:$3"_cp;
constexpr std::int32_t kRowsAboveData = 3;
constexpr const auto& kPageFooter = "Страница &P от &N"_cp;
// The column of the row colouring's fill and overdue mark, one right of the last caption.
constexpr const auto& kMarkColumn = "J"_cp;

// A one-cell range by column letter and row number.
exporter::ComPtr<excel::Range> CellRange(const exporter::ComPtr<excel::Worksheet>& sheet,
                                         const char* column, std::int32_t row) {
  const platform::WideString name = exporter::CellName(column, row);
  return sheet->Range(name, name);
}

// Keeps a query result open for its walk and closes it by name on the way out, on every path.
class OpenQuery {
 public:
  OpenQuery(platform::TQueryService& service, const AnsiString& sql)
      : service_(service), result_(service.OpenQuery(kQueryName, sql, kQueryFlag)) {}
  OpenQuery(const OpenQuery&) = delete;
  OpenQuery& operator=(const OpenQuery&) = delete;
  ~OpenQuery() {
    if (open_) {
      // Already leaving with an error: that error is the one to report.
      try {
        service_.CloseQuery(kQueryName);
      } catch (const std::exception&) {
      }
    }
  }

  platform::TDataSet* Result() const { return result_; }
  void Close() {
    open_ = false;
    service_.CloseQuery(kQueryName);
  }

 private:
  platform::TQueryService& service_;
  platform::TDataSet* result_;
  bool open_ = true;
};

}  // namespace

const platform::AnsiStringView kCaptionList = kCaptions.view();

tRBXlsExp::tRBXlsExp() : FModule(std::make_unique<exporter::TDM>()) {}

tRBXlsExp::~tRBXlsExp() { FModule.reset(); }

void tRBXlsExp::Export(platform::TDataSet* DataSet, std::int32_t /*Reserved*/, const char* Title,
                       AnsiString& ResultText) {
  FSeqNo = 1;
  FDataSet = DataSet;

  FSavedGetText.resize(static_cast<std::size_t>(DataSet->FieldCount()));
  for (int i = 0; i < DataSet->FieldCount(); ++i)
    FSavedGetText[static_cast<std::size_t>(i)] = DataSet->Fields(i).OnGetText;

  // From here on, every way out gives each field its own handler back and re-enables the
  // dataset's controls if they were disabled.
  bool controls_disabled = false;
  const platform::ScopeExit restore([this, &controls_disabled] {
    // Fields keep their positions during an export; a dataset that broke that rule gets back
    // what can be given back rather than a crash.
    const auto count = std::min<std::size_t>(static_cast<std::size_t>(FDataSet->FieldCount()),
                                             FSavedGetText.size());
    for (std::size_t i = 0; i < count; ++i)
      FDataSet->Fields(static_cast<int>(i)).OnGetText = FSavedGetText[i];
    if (controls_disabled) FDataSet->EnableControls();
    FSavedGetText.clear();
  });

  if (DataSet->FindField("doc_dtend") && DataSet->FindField("doc_dtClose"))
    FModule->OnRowWritten = exporter::TWorksheetRowEvent::Bind<&tRBXlsExp::ColorRow>(this);

  using Handler = platform::TFieldGetTextEvent;
  tgetTextClass::SetGetText(DataSet, "doc_id", Handler::Bind<&tRBXlsExp::GetSeqNoText>(this));
  tgetTextClass::SetGetText(DataSet, "doc_dtzav", tgetTextClass::DateText());
  tgetTextClass::SetGetText(DataSet, "doc_dtclose", tgetTextClass::DateText());
  tgetTextClass::SetGetText(DataSet, "doc_dtEnd", tgetTextClass::DateText());
  tgetTextClass::SetGetText(DataSet, "doc_about", tgetTextClass::PlainText());
  tgetTextClass::SetGetText(DataSet, "Regind_txt",
                            Handler::Bind<&tRBXlsExp::GetOpenTasksText>(this));

  FModule->OnRowsDone = exporter::TWorksheetRowEvent::Bind<&tRBXlsExp::WriteLegend>(this);

  DataSet->DisableControls();
  controls_disabled = true;
  const AnsiString title = Title ? AnsiString(Title) : AnsiString();
  FModule->ExportDataSet(DataSet, AnsiString(kCaptionList), title, ResultText);
}

void tRBXlsExp::GetSeqNoText(TField*, AnsiString& Text, bool) { Text = platform::IntToStr(FSeqNo); }

void tRBXlsExp::GetOpenTasksText(TField*, AnsiString& Text, bool) {
  Text.clear();
  // Only a whole number written in decimal goes into the SQL text; the dataset's text never does.
  const std::int64_t id = platform::StrToInt64(FDataSet->FieldByName("doc_id").AsString());
  // Made in one piece: the text is asked for twice per document.
  char digits[24];
  const auto digits_end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  AnsiString sql;
  sql.reserve(kTasksSqlHead.size + sizeof digits + kTasksSqlTail.size);
  sql.append(kTasksSqlHead.view()).append(digits, digits_end).append(kTasksSqlTail.view());

  auto* service = dynamic_cast<platform::TQueryService*>(FDataSet->Tag());
  if (!service)
    throw platform::EInvalidOperation("The dataset has no query service for the open tasks"_cp);

  OpenQuery query(*service, sql);
  platform::TDataSet* tasks = query.Result();
  if (!tasks)
    throw platform::EInvalidOperation("The query service returned no result for the open tasks"_cp);
  for (std::int64_t n = 1; !tasks->Eof(); ++n) {
    AnsiString name = tasks->Fields(0).AsString();
    const platform::TDateTime requested = tasks->Fields(1).AsDateTime();
    const AnsiString task = tasks->Fields(2).AsString();
    const platform::TDateTime due = tasks->Fields(3).AsDateTime();
    const bool answered_mark = tasks->Fields(4).AsString() == "T";
    AnsiString status =
        AnsiString(platform::Date() > due ? kTaskOverdue.view() : kTaskInTime.view()) +
        (answered_mark ? "[A]" : "[ ]");
    // The pieces are moved into the arguments, not copied: they are not read again.
    AnsiString line = platform::Format(
        kTaskLine, {n, std::move(status), platform::FormatDateTime("dd.mm.yy", requested),
                    std::move(name), platform::StringReplace(task, "\n", " ")});
    // The first line becomes the text as it is, without a copy.
    if (Text.empty())
      Text = std::move(line);
    else
      Text += line;
    Text += '\r';
    tasks->Next();
  }
  query.Close();
}

void tRBXlsExp::ColorRow(const exporter::ComPtr<excel::Worksheet>& Worksheet, std::int32_t Row,
                         platform::TDataSet* DataSet) {
  TField& closed = DataSet->FieldByName("doc_dtclose");
  std::int32_t fill;
  std::int32_t text;
  if (closed.IsNull()) {
    fill = kSilver;
    const platform::TDateTime deadline = DataSet->FieldByName("doc_dtend").AsDateTime();
    text = platform::Date() > deadline ? kRed : kBlack;
  } else {
    fill = kGreen;
    const platform::TDateTime closing = closed.AsDateTime();
    const platform::TDateTime deadline = DataSet->FieldByName("doc_dtend").AsDateTime();
    text = deadline < closing ? kRed : kBlack;
  }
  const platform::WideString from = exporter::CellName("A", Row);
  const platform::WideString to = exporter::CellName("J", Row);
  Worksheet->Range(from, to)->Interior()->SetColor(fill);
  Worksheet->Range(from, to)->Font()->SetColor(text);
  if (text == kRed) CellRange(Worksheet, "J", Row)->SetValue2(platform::AnsiToWide(kOverdueMark));
  ++FSeqNo;
}

void tRBXlsExp::WriteLegend(const exporter::ComPtr<excel::Worksheet>& Worksheet, std::int32_t Row,
                            platform::TDataSet* DataSet) {
  CellRange(Worksheet, "B", Row + 1)->SetValue2(platform::AnsiToWide(kLegend));
  static constexpr const auto& kInTimeOpen = "Непросрочени, Неприключени"_cp;
  static constexpr const auto& kOverdueOpen = "Просрочени, Неприключени"_cp;
  static constexpr const auto& kInTimeClosed = "Непросрочени, Приключени"_cp;
  static constexpr const auto& kOverdueClosed = "Просрочени, Приключени"_cp;
  const struct {
    std::int32_t fill;
    std::int32_t text;
    platform::AnsiStringView caption;
  } samples[] = {
      {kSilver, kBlack, kInTimeOpen},
      {kSilver, kRed, kOverdueOpen},
      {kGreen, kBlack, kInTimeClosed},
      {kGreen, kRed, kOverdueClosed},
  };
  for (int i = 0; i < 4; ++i) {
    const auto cell = CellRange(Worksheet, "D", Row + 1 + i);
    cell->Interior()->SetColor(samples[i].fill);
    cell->Font()->SetColor(samples[i].text);
    cell->SetValue2(platform::AnsiToWide(samples[i].caption));
  }

  const auto date_line = CellRange(Worksheet, "B", Row + 5);
  date_line->Interior()->SetColor(kWhite);
  date_line->Font()->SetColor(kBlack);
  const AnsiString today = platform::FormatDateTime("dd.mm.yyyy", platform::Date());
  date_line->SetValue2(platform::AnsiToWide(today + AnsiString(kDocuments) +
                                            platform::IntToStr(DataSet->RecordCount())));

  const auto footer = CellRange(Worksheet, "D", Row + 7);
  footer->Interior()->SetColor(kWhite);
  footer->Font()->SetColor(kBlue);
  footer->Font()->SetSize(kFooterSize);
  footer->SetValue2(platform::AnsiToWide(kFooter));

  PrepareSheet(Worksheet, Row, DataSet);
}

void tRBXlsExp::PrepareSheet(const exporter::ComPtr<excel::Worksheet>& Worksheet, std::int32_t Row,
                             platform::TDataSet* DataSet) {
  const exporter::ComPtr<excel::PageSetup> page = Worksheet->PageSetup();
  page->SetOrientation(excel::xlLandscape);
  page->SetPaperSize(excel::xlPaperA4);
  page->SetLeftMargin(kSideMargin);
  page->SetRightMargin(kSideMargin);
  page->SetTopMargin(kEdgeMargin);
  page->SetBottomMargin(kEdgeMargin);
  page->SetHeaderMargin(kHeaderFooterMargin);
  page->SetFooterMargin(kHeaderFooterMargin);
  page->SetPrintTitleRows(platform::AnsiToWide(kCaptionRows));
  page->SetCenterFooter(platform::AnsiToWide(kPageFooter));

  const exporter::ComPtr<excel::Window> window = FModule->xlsAppl->ActiveWindow();
  if (!window) throw platform::EInvalidOperation("The workbook has no window"_cp);
  window->SetSplitRow(kRowsAboveData);
  window->SetSplitColumn(0);
  window->SetFreezePanes(true);

  // The rows use the columns of the caption list's fields, and the marking column where they
  // are coloured; the filter spans the caption row and the data rows below it.
  AnsiString last_column;
  AnsiString column = "A";
  for (const exporter::CaptionLine& line : exporter::ParseCaptionList(kCaptionList)) {
    if (!DataSet->FindField(line.field_name)) continue;
    last_column = column;
    column = exporter::NextColumnName(column);
  }
  if (FModule->OnRowWritten) last_column = AnsiString(kMarkColumn);
  if (last_column.empty()) return;
  const std::int32_t last_row = std::max(Row - 1, kRowsAboveData);
  Worksheet
      ->Range(platform::AnsiToWide("A" + platform::IntToStr(kRowsAboveData)),
              platform::AnsiToWide(last_column + platform::IntToStr(last_row)))
      ->AutoFilter();
}

}  // namespace drb
