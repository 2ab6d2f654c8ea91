#include "host/recovery.h"

#include <filesystem>

#include "export/excel.h"
#include "platform/exceptions.h"

namespace host {

std::string RecoveryPath(const std::string& chosen, const std::string& ext, int n) {
  std::filesystem::path path(chosen);
  std::string name = path.stem().string() + ".recovered";
  if (n > 1) name += "-" + std::to_string(n);
  return (path.parent_path() / (name + ext)).string();
}

namespace {

// The first recovery file with extension `ext` that does not exist yet.
std::string FreeRecoveryPath(const std::string& chosen, const std::string& ext) {
  std::error_code ec;
  for (int n = 1;; ++n) {
    std::string path = RecoveryPath(chosen, ext, n);
    if (!std::filesystem::exists(path, ec)) return path;
  }
}

Recovery SaveCopy(excel::Workbook& book, const std::string& chosen) {
  std::string ext = std::filesystem::path(chosen).extension().string();
  if (ext.empty()) ext = ".xls";
  Recovery result{FreeRecoveryPath(chosen, ext), {}};
  try {
    book.SaveAs(platform::Utf8ToWide(result.path), 0, 0);
    return result;
  } catch (const platform::Exception& e) {
    result.error = e.what();
  }
  if (ext == ".xlsx") return result;
  // The chosen format may be what failed (too many rows for .xls); the other one holds more.
  Recovery fallback{FreeRecoveryPath(chosen, ".xlsx"), {}};
  try {
    book.SaveAs(platform::Utf8ToWide(fallback.path), 0, 0);
    return fallback;
  } catch (const platform::Exception&) {
    return result;
  }
}

// The workbooks of the running spreadsheet application, in its order; none when none runs.
std::vector<platform::ComPtr<excel::Workbook>> OpenWorkbooks() {
  std::vector<platform::ComPtr<excel::Workbook>> open;
  const auto app = platform::QueryInterface<excel::Application>(
      platform::GetActiveObject(excel::CLSID_Application));
  if (!app) return open;
  const platform::ComPtr<excel::Workbooks> books = app->Workbooks();
  for (std::int32_t i = 1; i <= books->Count(); ++i) open.push_back(books->Item(i));
  return open;
}

}  // namespace

bool WorkbookSavedAs(const std::string& path) {
  try {
    for (const auto& book : OpenWorkbooks()) {
      std::error_code ec;
      if (std::filesystem::equivalent(platform::WideToUtf8(book->FullName(0)), path, ec) &&
          book->Saved(0))
        return true;
    }
  } catch (const platform::Exception&) {
  }
  return false;
}

std::vector<Recovery> RecoverUnsavedWorkbooks(const std::string& chosen) {
  std::vector<Recovery> recovered;
  try {
    for (const auto& book : OpenWorkbooks()) {
      if (book->Saved(0)) continue;
      // Beside the chosen file; a workbook that the export never named keeps its own name there.
      const std::string base =
          chosen.empty() ? platform::WideToUtf8(book->Name()) + ".xls" : chosen;
      recovered.push_back(SaveCopy(*book, base));
    }
  } catch (const platform::Exception& e) {
    recovered.push_back({chosen, e.what()});
  }
  return recovered;
}

}  // namespace host
