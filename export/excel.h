// The spreadsheet application's automation surface: the objects and members that the export
// drives, as typed interfaces. Whatever server answers the application's class id implements them;
// a failed call raises an exception (EOleException for the server's own errors) in the caller.
//
// Texts are Unicode (WideString). Colours are colour integers with red in the low byte
// (0x00BBGGRR). Cell names are A1-style ("A3", "IV65536"). Members that take a locale id take it
// first or last as the application does; callers pass 0.
#pragma once

#include <cstdint>

#include "platform/com.h"
#include "platform/variant.h"

namespace excel {

using platform::ComPtr;
using platform::GUID;
using platform::MakeGuid;
using platform::OleVariant;
using platform::WideString;

using Lcid = std::int32_t;
// A 16-bit truth value passed by reference (0 false, -1 true).
using WordBool = std::int16_t;

// The class id of the application.
inline constexpr GUID CLSID_Application = platform::kSpreadsheetApplicationClassId;

// Constants of the members below.
enum : std::int32_t {
  xlWBATWorksheet = -4167,  // Workbooks.Add: a workbook of one worksheet
  xlMaximized = -4137,      // Application.WindowState
  xlMinimized = -4140,
  xlNormal = -4143,
  xlCenter = -4108,  // HorizontalAlignment, VerticalAlignment
  xlLeft = -4131,
  xlRight = -4152,
  xlGeneral = 1,
  xlTop = -4160,
  xlBottom = -4107,
  xlThin = 2,  // Borders.Weight
  xlHairline = 1,
  xlMedium = -4138,
  xlThick = 4,
  xlContinuous = 1,  // Borders.LineStyle
  xlLineStyleNone = -4142,
  xlNoChange = 1,  // SaveAs access modes
  xlShared = 2,
  xlExclusive = 3,
  xlPortrait = 1,  // PageSetup.Orientation
  xlLandscape = 2,
  xlPaperLetter = 1,  // PageSetup.PaperSize
  xlPaperA4 = 9,
};

class Font : public platform::IUnknown {
 public:
  static constexpr GUID IID = MakeGuid("{0002084D-0000-0000-C000-000000000046}");
  virtual bool Bold() = 0;
  virtual void SetBold(bool bold) = 0;
  virtual std::int32_t Color() = 0;
  virtual void SetColor(std::int32_t color) = 0;
  // Points.
  virtual double Size() = 0;
  virtual void SetSize(double points) = 0;

 protected:
  ~Font() = default;
};

class Interior : public platform::IUnknown {
 public:
  static constexpr GUID IID = MakeGuid("{00020870-0000-0000-C000-000000000046}");
  // The fill colour; setting it fills the cells solidly.
  virtual std::int32_t Color() = 0;
  virtual void SetColor(std::int32_t color) = 0;

 protected:
  ~Interior() = default;
};

// All the edges of the cells of a range, those between its cells included.
class Borders : public platform::IUnknown {
 public:
  static constexpr GUID IID = MakeGuid("{00020855-0000-0000-C000-000000000046}");
  virtual std::int32_t Weight() = 0;
  virtual void SetWeight(std::int32_t weight) = 0;
  virtual std::int32_t LineStyle() = 0;
  virtual void SetLineStyle(std::int32_t style) = 0;

 protected:
  ~Borders() = default;
};

// A rectangle of cells. Setting a property sets it on every cell of the rectangle and leaves the
// cells' other properties as they were.
class Range : public platform::IUnknown {
 public:
  static constexpr GUID IID = MakeGuid("{00020846-0000-0000-C000-000000000046}");

  // The value of the first cell.
  virtual OleVariant Value2() = 0;
  // A text (or number, or empty) sets every cell of the range. A one-dimensional array fills a
  // one-row range from the left, one element per cell; cells beyond the array's end get the
  // error value #N/A, elements beyond the range's end are dropped.
  virtual void SetValue2(const OleVariant& value) = 0;
  virtual WideString NumberFormat() = 0;
  virtual void SetNumberFormat(const WideString& format) = 0;
  // Characters of the standard font's digit.
  virtual double ColumnWidth() = 0;
  virtual void SetColumnWidth(double width) = 0;
  // Points.
  virtual double RowHeight() = 0;
  virtual void SetRowHeight(double points) = 0;
  virtual std::int32_t HorizontalAlignment() = 0;
  virtual void SetHorizontalAlignment(std::int32_t alignment) = 0;
  virtual std::int32_t VerticalAlignment() = 0;
  virtual void SetVerticalAlignment(std::int32_t alignment) = 0;
  virtual bool WrapText() = 0;
  virtual void SetWrapText(bool wrap) = 0;
  // The whole columns of the range.
  virtual ComPtr<Range> EntireColumn() = 0;
  // Merges the range into one cell (Across false); the merged cell keeps the value of the first.
  virtual void Merge(bool across) = 0;
  // Fits the widths of the range's columns to their contents.
  virtual OleVariant AutoFit() = 0;
  virtual ComPtr<excel::Font> Font() = 0;
  virtual ComPtr<excel::Interior> Interior() = 0;
  virtual ComPtr<excel::Borders> Borders() = 0;
  // Without arguments: puts a filter over the range, its first row the captions, or takes the
  // sheet's filter away when it has one. The sheet has at most one.
  virtual OleVariant AutoFilter() = 0;

 protected:
  ~Range() = default;
};

// How a worksheet is printed. Margins are in points.
class PageSetup : public platform::IUnknown {
 public:
  static constexpr GUID IID = MakeGuid("{000208B4-0000-0000-C000-000000000046}");
  // xlPortrait or xlLandscape.
  virtual std::int32_t Orientation() = 0;
  virtual void SetOrientation(std::int32_t orientation) = 0;
  // A paper constant: xlPaperA4, xlPaperLetter, ...
  virtual std::int32_t PaperSize() = 0;
  virtual void SetPaperSize(std::int32_t paper) = 0;
  virtual double LeftMargin() = 0;
  virtual void SetLeftMargin(double points) = 0;
  virtual double RightMargin() = 0;
  virtual void SetRightMargin(double points) = 0;
  virtual double TopMargin() = 0;
  virtual void SetTopMargin(double points) = 0;
  virtual double BottomMargin() = 0;
  virtual void SetBottomMargin(double points) = 0;
  // From the paper's edge to the header and to the footer.
  virtual double HeaderMargin() = 0;
  virtual void SetHeaderMargin(double points) = 0;
  virtual double FooterMargin() = 0;
  virtual void SetFooterMargin(double points) = 0;
  // The rows printed at the top of every page, as "$3:$3" or "$3:$4"; empty for none.
  virtual WideString PrintTitleRows() = 0;
  virtual void SetPrintTitleRows(const WideString& rows) = 0;
  // The footer's centre part, with the page fields &P (page number) and &N (number of pages).
  virtual WideString CenterFooter() = 0;
  virtual void SetCenterFooter(const WideString& text) = 0;

 protected:
  ~PageSetup() = default;
};

class Worksheet : public platform::IUnknown {
 public:
  static constexpr GUID IID = MakeGuid("{000208D8-0000-0000-C000-000000000046}");
  virtual WideString Name() = 0;
  // The rectangle with corners `cell1` and `cell2` (A1-style names); an invalid name raises.
  virtual ComPtr<excel::Range> Range(const WideString& cell1, const WideString& cell2) = 0;
  // Every column of the sheet as one range.
  virtual ComPtr<excel::Range> Columns() = 0;
  virtual ComPtr<excel::PageSetup> PageSetup() = 0;

 protected:
  ~Worksheet() = default;
};

class Worksheets : public platform::IUnknown {
 public:
  static constexpr GUID IID = MakeGuid("{000208D7-0000-0000-C000-000000000046}");
  virtual std::int32_t Count() = 0;
  // The sheet at a 1-based position.
  virtual ComPtr<Worksheet> Item(const OleVariant& index) = 0;

 protected:
  ~Worksheets() = default;
};

// The receiver of a workbook's events.
class WorkbookEvents : public platform::IUnknown {
 public:
  static constexpr GUID IID = MakeGuid("{00024412-0000-0000-C000-000000000046}");
  // The user is closing the workbook; setting `cancel` true keeps it open.
  virtual void BeforeClose(WordBool& cancel) = 0;

 protected:
  ~WorkbookEvents() = default;
};

class Workbook : public platform::IUnknown {
 public:
  static constexpr GUID IID = MakeGuid("{000208DA-0000-0000-C000-000000000046}");
  // The file name without its folder ("Book1" before the first save).
  virtual WideString Name() = 0;
  // The whole path of the file; the name alone before the first save.
  virtual WideString FullName(Lcid lcid) = 0;
  // True when nothing changed since the last save.
  virtual bool Saved(Lcid lcid) = 0;
  virtual ComPtr<excel::Worksheets> Worksheets() = 0;
  // Writes the workbook to `filename`, whose extension chooses the format: ".xlsx" is Office
  // Open XML, everything else the 97-2003 binary format. From then on it is the workbook's file.
  virtual void SaveAs(const WideString& filename, std::int32_t access_mode, Lcid lcid) = 0;
  // Writes the workbook to its file. Raises when it has never been saved under a name.
  virtual void Save(Lcid lcid) = 0;
  // Closes the workbook, saving it first when `save_changes` is true and it has a file.
  virtual void Close(bool save_changes, Lcid lcid) = 0;
  // Connects `sink` to the workbook's events and returns the connection's cookie.
  virtual std::uint32_t Advise(const ComPtr<WorkbookEvents>& sink) = 0;
  // Ends the connection of a cookie that Advise gave; an unknown cookie raises.
  virtual void Unadvise(std::uint32_t cookie) = 0;

 protected:
  ~Workbook() = default;
};

class Workbooks : public platform::IUnknown {
 public:
  static constexpr GUID IID = MakeGuid("{000208DB-0000-0000-C000-000000000046}");
  virtual std::int32_t Count() = 0;
  // A new workbook from a template constant (xlWBATWorksheet: one worksheet); it becomes the
  // active workbook and the last of the collection.
  virtual ComPtr<Workbook> Add(const OleVariant& template_, Lcid lcid) = 0;
  // The workbook at a 1-based position.
  virtual ComPtr<Workbook> Item(const OleVariant& index) = 0;

 protected:
  ~Workbooks() = default;
};

// The window of the active workbook, showing its active sheet.
class Window : public platform::IUnknown {
 public:
  static constexpr GUID IID = MakeGuid("{00020893-0000-0000-C000-000000000046}");
  // The rows above the split, and the columns left of it; 0 for none.
  virtual std::int32_t SplitRow() = 0;
  virtual void SetSplitRow(std::int32_t rows) = 0;
  virtual std::int32_t SplitColumn() = 0;
  virtual void SetSplitColumn(std::int32_t columns) = 0;
  // True: the rows and columns before the split stay in view while the rest scrolls.
  virtual bool FreezePanes() = 0;
  virtual void SetFreezePanes(bool freeze) = 0;

 protected:
  ~Window() = default;
};

class Application : public platform::IUnknown {
 public:
  static constexpr GUID IID = MakeGuid("{000208D5-0000-0000-C000-000000000046}");
  virtual ComPtr<excel::Workbooks> Workbooks() = 0;
  // The worksheets of the active workbook.
  virtual ComPtr<excel::Worksheets> Worksheets() = 0;
  // The workbook in front, or an empty reference when none is open.
  virtual ComPtr<Workbook> ActiveWorkbook() = 0;
  // The window of the active workbook, or an empty reference when none is open.
  virtual ComPtr<excel::Window> ActiveWindow() = 0;
  virtual bool DisplayAlerts(Lcid lcid) = 0;
  virtual void SetDisplayAlerts(Lcid lcid, bool display) = 0;
  virtual bool Visible(Lcid lcid) = 0;
  virtual void SetVisible(Lcid lcid, bool visible) = 0;
  virtual std::int32_t WindowState(Lcid lcid) = 0;
  virtual void SetWindowState(Lcid lcid, std::int32_t state) = 0;
  // Ends the application: its workbooks close without saving and it leaves the table of running
  // objects. Later calls on its objects raise.
  virtual void Quit() = 0;

 protected:
  ~Application() = default;
};

}  // namespace excel
