// A running application with one new workbook, for the engine's tests. The application quits
// when the test ends, so every test starts with none running and no close request pending.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export/excel.h"
#include "platform/messages.h"
#include "sheets/address.h"
#include "sheets/application.h"
#include "sheets/grid.h"

namespace sheets_test {

using excel::ComPtr;
using platform::OleVariant;

// What SaveBook was asked to write (engine_fake_save.cpp): the file writers are not part of the
// engine's tests.
struct FakeWriter {
  std::vector<std::string> paths;
  bool fail = false;  // every save raises, as on a full disk
};
FakeWriter& Writer();

inline OleVariant Text(const char* utf8) { return OleVariant(platform::Utf8ToWide(utf8)); }

// A one-dimensional array of the given values, lower bound `low`.
template <typename... Values>
OleVariant Array(int low, Values... values) {
  platform::VarArray array;
  array.lower = low;
  (array.items.push_back(OleVariant(values)), ...);
  return OleVariant(std::move(array));
}

inline void QuitRunning() {
  const auto running = platform::QueryInterface<excel::Application>(
      platform::GetActiveObject(excel::CLSID_Application));
  if (running) running->Quit();
  while (platform::TakeUserClose()) {
  }
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QuitRunning();
    Writer() = FakeWriter{};
    app = sheets::StartApplication();
    NewBook();
  }
  void TearDown() override { QuitRunning(); }

  // Adds a workbook, which becomes the one the helpers below work on.
  void NewBook() {
    book = app->Workbooks()->Add(excel::xlWBATWorksheet, 0);
    sheet = book->Worksheets()->Item(1);
  }

  ComPtr<excel::Range> Range(const char* cell1, const char* cell2 = "") {
    return sheet->Range(platform::Utf8ToWide(cell1), platform::Utf8ToWide(cell2));
  }

  const sheets::Sheet& Model() const { return sheets::ModelOf(book).sheets.front(); }
  // The style and the value a cell shows, from the model.
  const sheets::Style& StyleOf(const char* cell) const {
    const sheets::Rect r = sheets::ParseReference(platform::Utf8ToWide(cell));
    return sheets::ModelOf(book).styles.Get(sheets::StyleAt(Model(), r.first_row, r.first_column));
  }
  sheets::CellKind KindOf(const char* cell) const {
    const sheets::Rect r = sheets::ParseReference(platform::Utf8ToWide(cell));
    return sheets::ValueAt(Model(), r.first_row, r.first_column).kind;
  }
  std::string TextOf(const char* cell) const {
    const sheets::Rect r = sheets::ParseReference(platform::Utf8ToWide(cell));
    const sheets::CellValue v = sheets::ValueAt(Model(), r.first_row, r.first_column);
    return v.kind == sheets::CellKind::kText
               ? platform::WideToUtf8(sheets::ModelOf(book).texts.Get(v.text))
               : "";
  }

  ComPtr<excel::Application> app;
  ComPtr<excel::Workbook> book;
  ComPtr<excel::Worksheet> sheet;
};

}  // namespace sheets_test
