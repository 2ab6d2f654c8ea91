// The spreadsheet application and its two file writers, driven through the automation surface as
// a client drives it: random cell texts, numbers, styles, merges, row heights, column widths and
// filters on random ranges, the sheet's page setup and its window's frozen panes, then SaveAs as
// .xls or .xlsx.
//
// Properties:
// - every call does what it asks or raises EOleException with a message;
// - SaveAs writes the file under its name, or raises EOleException with a message and leaves
//   nothing in the folder;
// - with DOCREG_FUZZ_READBACK set (scripts/fuzz sets it on a few inputs, a reader run costs a
//   second): the file reads back with the tests' readers (python3-xlrd, python3-openpyxl), every
//   cell that was set holds there the value the application holds, and the frozen panes, the
//   filter's range and the print titles are the application's (with orientation, paper, margins
//   and footer for .xlsx, whose page setup the reader reads), cut to the grid of an .xls.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "export/excel.h"
#include "fuzz/property.h"
#include "platform/exceptions.h"
#include "platform/strings.h"
#include "sheets/address.h"
#include "sheets/application.h"
#include "tests/support/read_back.h"

namespace {

using excel::ComPtr;
using platform::OleVariant;
using platform::WideString;
using sheets::Rect;

using fuzzing::Check;

std::string ColumnName(std::uint32_t column) {
  std::string name;
  for (++column; column > 0; column = (column - 1) / 26)
    name.insert(name.begin(), static_cast<char>('A' + (column - 1) % 26));
  return name;
}

// Mostly near the top left, where cells meet; now and then anywhere in the grid (rarely, as a
// far row costs the model and AutoFit time).
std::uint32_t Row(FuzzedDataProvider& in) {
  return in.ConsumeIntegralInRange(0, 15) != 0
             ? in.ConsumeIntegralInRange<std::uint32_t>(0, 30)
             : in.ConsumeIntegralInRange<std::uint32_t>(0, 1048575);
}
std::uint32_t Column(FuzzedDataProvider& in) {
  return in.ConsumeIntegralInRange(0, 15) != 0 ? in.ConsumeIntegralInRange<std::uint32_t>(0, 8)
                                               : in.ConsumeIntegralInRange<std::uint32_t>(0, 16383);
}
std::string CellName(std::uint32_t row, std::uint32_t column) {
  return ColumnName(column) + std::to_string(row + 1);
}

// Set when what is written is read back.
bool read_back = false;

// Any UTF-16 units, control characters among them, and lone surrogates unless the file is read
// back (python3-xlrd cannot decode them in an .xls; the writers' tests check them in .xlsx); now
// and then longer than a cell holds.
WideString Text(FuzzedDataProvider& in) {
  const std::string bytes = in.ConsumeRandomLengthString(128);
  WideString text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                  static_cast<unsigned char>(bytes[i + 1]) << 8);
  if (read_back) {
    std::size_t replaced = 0;
    const std::string utf8 = platform::WideToUtf8(text, &replaced);
    if (replaced != 0) text = platform::Utf8ToWide(utf8);
  }
  if (in.ConsumeIntegralInRange(0, 15) == 0) {
    const WideString piece = text.empty() ? WideString(u"x") : text;
    while (text.size() < 33000) text += piece;
  }
  return text;
}

OleVariant Value(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: return OleVariant();
    case 1: return OleVariant(in.ConsumeBool());
    case 2: return OleVariant(in.ConsumeIntegral<std::int32_t>());
    case 3: return OleVariant(in.ConsumeFloatingPoint<double>());
    case 4: {
      platform::VarArray array;
      array.lower = in.ConsumeIntegralInRange(0, 1);
      for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n)
        array.items.push_back(in.ConsumeBool() ? OleVariant(Text(in))
                                               : OleVariant(in.ConsumeFloatingPoint<double>()));
      return OleVariant(std::move(array));
    }
    default: return OleVariant(Text(in));
  }
}

std::int32_t Constant(FuzzedDataProvider& in) {
  static constexpr std::int32_t kConstants[] = {
      excel::xlCenter, excel::xlLeft,   excel::xlRight,      excel::xlGeneral,
      excel::xlTop,    excel::xlBottom, excel::xlThin,       excel::xlHairline,
      excel::xlMedium, excel::xlThick,  excel::xlContinuous, excel::xlLineStyleNone};
  return in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<std::int32_t>()
                                               : in.PickValueInArray(kConstants);
}

std::int32_t Colour(FuzzedDataProvider& in) {
  return in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<std::int32_t>()
                                               : in.ConsumeIntegralInRange(0, 0xFFFFFF);
}

double Measure(FuzzedDataProvider& in, double high) {
  return in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeFloatingPoint<double>()
                                               : in.ConsumeFloatingPointInRange(0.0, high);
}

// One call on a range; what the application refuses raises EOleException.
void Call(FuzzedDataProvider& in, const ComPtr<excel::Range>& range) {
  switch (in.ConsumeIntegralInRange(0, 13)) {
    case 0: range->SetValue2(Value(in)); break;
    case 1: range->SetNumberFormat(Text(in)); break;
    case 2: range->Font()->SetBold(in.ConsumeBool()); break;
    case 3: range->Font()->SetColor(Colour(in)); break;
    case 4: range->Font()->SetSize(Measure(in, 420)); break;
    case 5: range->Interior()->SetColor(Colour(in)); break;
    case 6: range->Borders()->SetWeight(Constant(in)); break;
    case 7: range->Borders()->SetLineStyle(Constant(in)); break;
    case 8: range->Merge(in.ConsumeBool()); break;
    case 9: range->SetRowHeight(Measure(in, 420)); break;
    case 10: range->SetColumnWidth(Measure(in, 270)); break;
    case 11: range->SetHorizontalAlignment(Constant(in)); break;
    case 12: range->SetVerticalAlignment(Constant(in)); break;
    default:
      range->SetWrapText(in.ConsumeBool());
      range->EntireColumn()->AutoFit();
      break;
  }
}

// The cells of a range named by its corners, 0-based.
struct Area {
  std::uint32_t first_row, first_column, last_row, last_column;
};

// The filter as the client set it: Range.AutoFilter turns it on over its range, or off. Unknown
// once a range spelled by the client (whose cells are not followed here) has turned it.
struct Filter {
  bool known = true;
  bool on = false;
  Area area{};
};

// A footer mostly of page fields and words, now and then any text.
WideString Footer(FuzzedDataProvider& in) {
  static constexpr const char16_t* kFooters[] = {u"Страница &P от &N", u"&P", u"", u"Регистър",
                                                 u"&&P и &"};
  return in.ConsumeIntegralInRange(0, 7) == 0 ? Text(in)
                                              : WideString(in.PickValueInArray(kFooters));
}

// One call on the sheet's page setup.
void PageCall(FuzzedDataProvider& in, const ComPtr<excel::PageSetup>& page) {
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0:
      page->SetOrientation(in.ConsumeIntegralInRange(0, 15) == 0
                               ? in.ConsumeIntegral<std::int32_t>()
                               : (in.ConsumeBool() ? excel::xlPortrait : excel::xlLandscape));
      break;
    case 1:
      page->SetPaperSize(in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<std::int32_t>()
                                                               : in.ConsumeIntegralInRange(1, 41));
      break;
    case 2: page->SetLeftMargin(Measure(in, 1500)); break;
    case 3: page->SetRightMargin(Measure(in, 1500)); break;
    case 4: page->SetTopMargin(Measure(in, 1500)); break;
    case 5: page->SetBottomMargin(Measure(in, 1500)); break;
    case 6: page->SetHeaderMargin(Measure(in, 1500)); break;
    case 7: page->SetFooterMargin(Measure(in, 1500)); break;
    case 8: {
      if (in.ConsumeIntegralInRange(0, 7) == 0) {
        page->SetPrintTitleRows(in.ConsumeBool() ? WideString() : Text(in));
        break;
      }
      const std::uint32_t first = Row(in);
      const std::uint32_t last = first + in.ConsumeIntegralInRange(0u, 2u);
      page->SetPrintTitleRows(
          platform::Utf8ToWide("$" + std::to_string(first + 1) + ":$" + std::to_string(last + 1)));
      break;
    }
    default: page->SetCenterFooter(Footer(in)); break;
  }
}

// One call on the window: where it splits, and whether the split is frozen.
void WindowCall(FuzzedDataProvider& in, const ComPtr<excel::Window>& window) {
  const auto near = [&in](std::int32_t top) {
    return in.ConsumeIntegralInRange(0, 15) != 0 ? in.ConsumeIntegralInRange<std::int32_t>(0, 5)
                                                 : in.ConsumeIntegralInRange<std::int32_t>(-1, top);
  };
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: window->SetSplitRow(near(1048576)); break;
    case 1: window->SetSplitColumn(near(16384)); break;
    case 2: window->SetFreezePanes(in.ConsumeBool()); break;
    default:  // as the register freezes its captions
      window->SetSplitRow(near(1048576));
      window->SetSplitColumn(near(16384));
      window->SetFreezePanes(true);
      break;
  }
}

// The frozen panes, the filter's range and the print titles the application holds, against what
// the reader read; for .xlsx also the orientation, paper, margins and footer. An .xls keeps them
// cut to its grid, or leaves out what starts beyond it.
void CheckPrintSettings(const std::string& path, bool xlsx, const ComPtr<excel::Worksheet>& sheet,
                        const ComPtr<excel::Window>& window, const Filter& filter) {
  const nlohmann::json read = testing_support::PrintSettings(path);
  const std::uint32_t rows = xlsx ? 1048576 : 65536, columns = xlsx ? 16384 : 256;

  const auto split_rows = static_cast<std::uint32_t>(window->SplitRow());
  const auto split_columns = static_cast<std::uint32_t>(window->SplitColumn());
  const bool frozen = window->FreezePanes() && (split_rows > 0 || split_columns > 0);
  Check(read["freeze"] == (frozen ? nlohmann::json(CellName(std::min(split_rows, rows - 1),
                                                            std::min(split_columns, columns - 1)))
                                  : nlohmann::json()),
        "the frozen panes");

  if (filter.known) {
    const Area& a = filter.area;
    const bool kept = filter.on && a.first_row < rows && a.first_column < columns;
    Check(
        read["autofilter"] == (kept ? nlohmann::json(CellName(a.first_row, a.first_column) + ":" +
                                                     CellName(std::min(a.last_row, rows - 1),
                                                              std::min(a.last_column, columns - 1)))
                                    : nlohmann::json()),
        "the filter's range");
  }

  const ComPtr<excel::PageSetup> page = sheet->PageSetup();
  const std::string titles = platform::WideToUtf8(page->PrintTitleRows());
  nlohmann::json expected_titles;
  if (!titles.empty()) {
    const Rect r = sheets::ParseReference(page->PrintTitleRows());
    if (r.first_row < rows)
      expected_titles = "$" + std::to_string(r.first_row + 1) + ":$" +
                        std::to_string(std::min(r.last_row, rows - 1) + 1);
  }
  Check(read["print_title_rows"] == expected_titles, "the print titles");
  if (!xlsx) return;  // the reader reads no page setup of an .xls

  Check(
      read["orientation"] == (page->Orientation() == excel::xlLandscape ? "landscape" : "portrait"),
      "the orientation");
  Check(read["paper"] == page->PaperSize(), "the paper");
  const std::pair<const char*, double> margins[] = {
      {"left", page->LeftMargin()},     {"right", page->RightMargin()},
      {"top", page->TopMargin()},       {"bottom", page->BottomMargin()},
      {"header", page->HeaderMargin()}, {"footer", page->FooterMargin()}};
  for (const auto& [name, points] : margins)
    Check(std::fabs(read["margins"][name].get<double>() - points / 72) <= 1e-12 * (1 + points),
          "a margin");
  // The reader parses the footer's codes (&L, &R, fonts, sizes ...) into sections: a footer
  // without codes, or the register's, is compared.
  const std::string footer = platform::WideToUtf8(page->CenterFooter());
  if (footer.find('&') == std::string::npos || footer == "Страница &P от &N")
    Check(read["footer"] == (footer.empty() ? nlohmann::json() : nlohmann::json(footer)),
          "the footer");
}

// The application's value of every cell that was set, against what the reader read.
void CheckReadBack(const std::string& path, const ComPtr<excel::Worksheet>& sheet,
                   const std::set<std::string>& cells) {
  nlohmann::json dump;
  try {
    dump = testing_support::ReadBack(path, false);
  } catch (const std::runtime_error& e) {
    // Kept for a look, in the folder the target runs in.
    const std::string kept = "unreadable" + std::filesystem::path(path).extension().string();
    std::filesystem::copy_file(path, kept, std::filesystem::copy_options::overwrite_existing);
    std::fprintf(stderr, "the reader failed on the file, kept as %s: %s\n", kept.c_str(), e.what());
    std::abort();
  }
  const nlohmann::json& read = dump["sheets"][0]["cells"];
  for (const std::string& name : cells) {
    const WideString wide = platform::Utf8ToWide(name);
    const OleVariant value = sheet->Range(wide, wide)->Value2();
    const auto it = read.find(name);
    const bool absent = it == read.end() || (*it)["type"] == "blank";
    switch (value.type()) {
      case OleVariant::Type::kEmpty:  // blank, or the error value #N/A
        // The .xlsx writer gives #N/A as the formula NA() with that value, which the reader
        // reports as the formula.
        Check(absent || (*it)["type"] == "error" ||
                  ((*it)["type"] == "formula" && (*it)["value"] == "=NA()") ||
                  ((*it)["type"] == "text" && (*it)["value"] == ""),
              "an empty cell");
        break;
      case OleVariant::Type::kString:
        if (value.AsString().empty()) {
          Check(absent || (*it)["value"] == "", "an empty text");
        } else {
          Check(!absent && (*it)["type"] == "text" &&
                    (*it)["value"] == platform::WideToUtf8(value.AsString()),
                "a text cell");
        }
        break;
      case OleVariant::Type::kBool:
        Check(!absent && (*it)["type"] == "bool" && (*it)["value"] == value.AsBool(), "a truth");
        break;
      default: {
        Check(!absent && (*it)["type"] == "number", "a number cell");
        const double expected = value.AsDouble();
        const double got = (*it)["value"].get<double>();
        Check(got == expected || std::fabs(got - expected) <= std::fabs(expected) * 1e-15,
              "a number");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  read_back = std::getenv("DOCREG_FUZZ_READBACK") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ComPtr<excel::Application> app = sheets::StartApplication();
  static const std::filesystem::path folder = [] {
    // In memory where there is such a folder: every save syncs its file to the disk.
    char in_memory[] = "/dev/shm/docreg-fuzz-XXXXXX";
    char on_disk[] = "/tmp/docreg-fuzz-XXXXXX";
    const char* made = ::mkdtemp(in_memory);
    if (!made) made = ::mkdtemp(on_disk);
    Check(made != nullptr, "a folder for the files");
    return std::filesystem::path(made);
  }();

  FuzzedDataProvider in(data, size);
  const bool xlsx = in.ConsumeBool();
  const ComPtr<excel::Workbook> book = app->Workbooks()->Add(excel::xlWBATWorksheet, 0);
  const ComPtr<excel::Worksheet> sheet = book->Worksheets()->Item(1);
  const ComPtr<excel::Window> window = app->ActiveWindow();
  std::set<std::string> cells;  // the top left cells of the ranges set
  Filter filter;
  for (int calls = 0; calls < 40 && in.remaining_bytes() > 0; ++calls) {
    try {
      const int kind = in.ConsumeIntegralInRange(0, 15);
      if (kind == 0) {
        PageCall(in, sheet->PageSetup());
        continue;
      }
      if (kind == 1) {
        WindowCall(in, window);
        continue;
      }
      ComPtr<excel::Range> range;
      std::optional<Area> area;
      if (kind == 2) {
        // A reference as a client may spell it.
        range = sheet->Range(Text(in), Text(in));
      } else {
        const std::uint32_t row = Row(in), column = Column(in);
        area = Area{row, column, row, column};
        if (!in.ConsumeBool()) {
          area->last_row = std::min(row + in.ConsumeIntegralInRange(0u, 3u), 1048575u);
          area->last_column = std::min(column + in.ConsumeIntegralInRange(0u, 3u), 16383u);
        }
        const std::string first = CellName(row, column);
        range = sheet->Range(platform::Utf8ToWide(first),
                             platform::Utf8ToWide(CellName(area->last_row, area->last_column)));
        cells.insert(first);
      }
      if (in.ConsumeIntegralInRange(0, 15) == 0) {
        range->AutoFilter();
        filter.on = !filter.on;
        filter.known = filter.known && area.has_value();
        if (area) filter.area = *area;
        continue;
      }
      Call(in, range);
    } catch (const platform::EOleException& e) {
      Check(*e.what() != '\0', "an error with a message");
    }
  }

  const std::filesystem::path path = folder / (xlsx ? "book.xlsx" : "book.xls");
  bool saved = false;
  try {
    book->SaveAs(platform::Utf8ToWide(path.string()), 0, 0);
    saved = true;
  } catch (const platform::EOleException& e) {
    Check(*e.what() != '\0', "a failed save with a message");
  }
  if (saved) {
    Check(std::filesystem::file_size(path) > 0, "a saved file");
    if (read_back) {
      CheckReadBack(path.string(), sheet, cells);
      CheckPrintSettings(path.string(), xlsx, sheet, window, filter);
    }
    std::filesystem::remove(path);
  }
  Check(std::filesystem::is_empty(folder), "nothing left beside the file");
  book->Close(false, 0);
  return 0;
}
