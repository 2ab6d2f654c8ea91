/*
 * Leads from a workbook down to its cells: the collection finds a sheet by name or by number, the
 * sheet hands out ranges and its page setup, and the window handles the split and the frozen
 * panes. Each object holds the workbook, and the sheet and the window also hold their counterpart
 * in the book's copy, so that what they return or change has a twin there. Changes to the window
 * go to the workbook or the office first and then to the copy through Mirror. The split itself is
 * kept in the workbook, so window objects made for one book share it.
 */
#include "calc/sheet_objects.h"

#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/container/XNameAccess.hpp>
#include <com/sun/star/container/XNamed.hpp>
#include <com/sun/star/sheet/XSpreadsheet.hpp>
#include <com/sun/star/sheet/XSpreadsheetDocument.hpp>
#include <com/sun/star/sheet/XViewFreezable.hpp>
#include <com/sun/star/table/XColumnRowRange.hpp>
#include <com/sun/star/table/XTableColumns.hpp>
#include <com/sun/star/table/XTableRows.hpp>

#include "calc/call.h"
#include "calc/page_setup.h"
#include "calc/range.h"
#include "sheets/sheet_objects.h"

namespace calc {
namespace {

using css::uno::UNO_QUERY_THROW;
using platform::EOleException;
using platform::OleVariant;
using platform::WideString;
using rtl::OUString;

class WorksheetObject final : public platform::ComObject<excel::Worksheet> {
 public:
  WorksheetObject(ComPtr<WorkbookObject> book, const Reference<css::sheet::XSpreadsheet>& sheet,
                  ComPtr<excel::Worksheet> copy)
      : book_(std::move(book)), sheet_(sheet), copy_(std::move(copy)) {}

  WideString Name() override {
    return Forward([&] {
      return Wide(Reference<css::container::XNamed>(sheet_, UNO_QUERY_THROW)->getName());
    });
  }
  ComPtr<excel::Range> Range(const WideString& cell1, const WideString& cell2) override {
    return Forward([&] {
      // Equal texts mean a single cell: "B2" with "B2" asks for "B2", while "A1" with "C3" asks
      // for "A1:C3". The copy receives the two texts as they came.
      const OUString name = cell1 == cell2 ? Ou(cell1) : Ou(cell1) + ":" + Ou(cell2);
      return MakeRange(book_, sheet_, sheet_->getCellRangeByName(name),
                       WorkbookObject::CopyOf<excel::Range>(
                           copy_, [&](excel::Worksheet& w) { return w.Range(cell1, cell2); }));
    });
  }
  ComPtr<excel::Range> Columns() override {
    return Forward([&] {
      const Reference<css::table::XColumnRowRange> all(sheet_, UNO_QUERY_THROW);
      const sal_Int32 columns = all->getColumns()->getCount();
      const sal_Int32 rows = all->getRows()->getCount();
      // Positions count from 0 and include both ends, so the last column and row are the counts
      // less one: 1024 columns end at position 1023. The result spans the whole sheet.
      return MakeRange(book_, sheet_, sheet_->getCellRangeByPosition(0, 0, columns - 1, rows - 1),
                       WorkbookObject::CopyOf<excel::Range>(
                           copy_, [](excel::Worksheet& w) { return w.Columns(); }));
    });
  }
  ComPtr<excel::PageSetup> PageSetup() override {
    return Forward([&] {
      return MakePageSetup(book_, sheet_,
                           WorkbookObject::CopyOf<excel::PageSetup>(
                               copy_, [](excel::Worksheet& w) { return w.PageSetup(); }));
    });
  }

 private:
  ComPtr<WorkbookObject> book_;
  Reference<css::sheet::XSpreadsheet> sheet_;
  // The same sheet in the book's copy; it may be null.
  ComPtr<excel::Worksheet> copy_;
};

class WorksheetsObject final : public platform::ComObject<excel::Worksheets> {
 public:
  explicit WorksheetsObject(ComPtr<WorkbookObject> book) : book_(std::move(book)) {}
  std::int32_t Count() override {
    return Forward([&] { return Sheets()->getCount(); });
  }
  // A text index is a sheet's name and any other type is read as a number. The copy is asked with
  // the same index, so the pair matches only while both books agree on the sheets' names and
  // order.
  ComPtr<excel::Worksheet> Item(const OleVariant& index) override {
    return Forward([&] {
      Reference<css::sheet::XSpreadsheet> sheet;
      if (index.type() == OleVariant::Type::kString) {
        const Reference<css::container::XNameAccess> names(Sheets(), UNO_QUERY_THROW);
        // getByName throws for an unknown name, so the name is tested first; a miss leaves `sheet`
        // empty and ends in the same error as a bad number.
        if (names->hasByName(Ou(index.AsString())))
          names->getByName(Ou(index.AsString())) >>= sheet;
      } else {
        const std::int32_t i = index.AsInteger();
        // The surface counts sheets from 1 and the office from 0: item 3 is read at 2, while 0 or
        // Count + 1 leaves `sheet` empty.
        if (i >= 1 && i <= Sheets()->getCount()) Sheets()->getByIndex(i - 1) >>= sheet;
      }
      if (!sheet.is()) throw EOleException("Subscript out of range"_cp);
      return ComPtr<excel::Worksheet>(platform::MakeComObject<WorksheetObject>(
          book_, sheet,
          WorkbookObject::CopyOf<excel::Worksheet>(book_->copy(), [&](sheets::WorkbookObject& c) {
            return c.Worksheets()->Item(index);
          })));
    });
  }

 private:
  // Queried from the model at each use, so the count and the bounds check follow sheets added or
  // removed between calls.
  Reference<css::container::XIndexAccess> Sheets() {
    return Reference<css::container::XIndexAccess>(
        Reference<css::sheet::XSpreadsheetDocument>(book_->model(), UNO_QUERY_THROW)->getSheets(),
        UNO_QUERY_THROW);
  }
  ComPtr<WorkbookObject> book_;
};

class WindowObject final : public platform::ComObject<excel::Window> {
 public:
  // The copy's window is made from `book_`, as the parameter has been moved from by then; this
  // relies on `book_` being declared before `copy_`.
  explicit WindowObject(ComPtr<WorkbookObject> book)
      : book_(std::move(book)),
        copy_(book_->copy() ? sheets::MakeWindow(book_->copy()) : ComPtr<excel::Window>()) {}
  std::int32_t SplitRow() override { return book_->split_row; }
  // Records the row in the workbook without moving anything in the office; SetFreezePanes reads it
  // later. A negative count throws before it is stored.
  void SetSplitRow(std::int32_t rows) override {
    Forward([&] {
      if (rows < 0) throw EOleException("Unable to set the SplitRow property"_cp);
      book_->split_row = rows;
    });
    book_->Mirror(copy_, [&](excel::Window& w) { w.SetSplitRow(rows); });
  }
  std::int32_t SplitColumn() override { return book_->split_column; }
  void SetSplitColumn(std::int32_t columns) override {
    Forward([&] {
      if (columns < 0) throw EOleException("Unable to set the SplitColumn property"_cp);
      book_->split_column = columns;
    });
    book_->Mirror(copy_, [&](excel::Window& w) { w.SetSplitColumn(columns); });
  }
  bool FreezePanes() override {
    return Forward([&] { return Freezable()->hasFrozenPanes() != 0; });
  }
  // The split has to be set before this call: with split_row 1 and split_column 0, the first row
  // is frozen. A later change of the split leaves the office's panes alone until this runs again.
  void SetFreezePanes(bool freeze) override {
    Forward([&] {
      if (freeze)
        Freezable()->freezeAtPosition(book_->split_column, book_->split_row);
      else
        Freezable()->freezeAtPosition(0, 0);
    });
    book_->Mirror(copy_, [&](excel::Window& w) { w.SetFreezePanes(freeze); });
  }

 private:
  // Fetched from the current controller for each call; a document without one makes the query
  // throw.
  Reference<css::sheet::XViewFreezable> Freezable() {
    return Reference<css::sheet::XViewFreezable>(book_->model()->getCurrentController(),
                                                 UNO_QUERY_THROW);
  }
  ComPtr<WorkbookObject> book_;
  ComPtr<excel::Window> copy_;
};

}  // namespace

ComPtr<excel::Worksheets> MakeWorksheets(ComPtr<WorkbookObject> book) {
  return platform::MakeComObject<WorksheetsObject>(std::move(book));
}

ComPtr<excel::Window> MakeWindow(ComPtr<WorkbookObject> book) {
  return platform::MakeComObject<WindowObject>(std::move(book));
}

}  // namespace calc
