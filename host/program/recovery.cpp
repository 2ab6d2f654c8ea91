/*
 * Asks the spreadsheet application running in this process about its workbooks and writes copies
 * of those that would be lost. All the public functions go through OpenWorkbooks, which yields an
 * empty list when no application runs. They turn platform exceptions into a result: the two that
 * guard against loss answer true, WorkbookSavedAs answers false, and the recovery adds an entry
 * with the error.
 */
#include "host/program/recovery.h"

#include <filesystem>

#include "export/excel.h"
#include "host/program/file_messages.h"
#include "host/registry/i18n.h"
#include "platform/exceptions.h"
#include "platform/export_target.h"
#include "platform/locale_text.h"
#include "platform/recovery_file.h"
#include "platform/sysutils.h"

namespace host {

namespace {

// Returns the written file with an empty error, or the first failed path with the reason. The
// saving itself is handed to SaveRecovery as a callback, which may be called for more than one
// name.
Recovery SaveCopy(excel::Workbook& book, const std::string& chosen, mode_t permissions) {
  // The format the engine saves such a name in, by the same rule: anything but .xlsx is .xls.
  const bool xlsx = platform::WorkbookFormatOf(chosen) == platform::WorkbookFormat::kXlsx;
  // "a.xls" may be saved as .xls or .xlsx, "a.xlsx" only as .xlsx.
  const std::vector<std::string> extensions =
      xlsx ? std::vector<std::string>{".xlsx"} : std::vector<std::string>{".xls", ".xlsx"};
  // Beside the file itself, as the workbook went there.
  std::string folder, name;
  // When the target cannot be inspected, the folder and name come from the absolute path as
  // written, without following links.
  try {
    const platform::ExportTarget target = platform::InspectTarget(chosen);
    folder = target.folder;
    name = target.name;
  } catch (const platform::Exception&) {
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(chosen, ec);
    folder = path.parent_path().string();
    name = path.filename().string();
  }
  const std::vector<platform::FallbackFolder> fallbacks = platform::FallbackFolders();
  const platform::RecoveryResult result = platform::SaveRecovery(
      folder, name, extensions, permissions, fallbacks,
      [&book](const std::string& file) { book.SaveAs(platform::WideFileName(file), 0, 0); });
  if (result.saved) return {*result.saved, ""};
  if (result.failures.empty()) return {chosen, Tr("no recovery file could be made")};
  const platform::RecoveryFailure& first = result.failures.front();
  std::string folders;
  for (const platform::FallbackFolder& f : fallbacks)
    folders += (folders.empty() ? "" : ", ") + FromLocale(f.path);
  // A file error is worded from its error number; other failures bring their own message. The
  // result reads like "reason; nor in /x, /y".
  const std::string why = first.file_error ? FileReason(first.file_error->error()) : first.message;
  return {first.path, Fill(Tr("{}; nor in {}"), {why, folders})};
}

// The workbooks of the running spreadsheet application, in its order; none when none runs.
std::vector<platform::ComPtr<excel::Workbook>> OpenWorkbooks() {
  std::vector<platform::ComPtr<excel::Workbook>> open;
  const auto app = platform::QueryInterface<excel::Application>(
      platform::GetActiveObject(excel::CLSID_Application));
  if (!app) return open;
  const platform::ComPtr<excel::Workbooks> books = app->Workbooks();
  // The collection counts from 1, so the last index is Count() itself.
  for (std::int32_t i = 1; i <= books->Count(); ++i) open.push_back(books->Item(i));
  return open;
}

}  // namespace

bool AnyUnsavedWorkbook() {
  try {
    for (const auto& book : OpenWorkbooks())
      if (!book->Saved(0)) return true;
  } catch (const platform::Exception&) {
    // If the application cannot be asked, unsaved work is assumed.
    return true;
  }
  return false;
}

// Both conditions must hold for one and the same workbook. A platform exception counts as no proof
// of a save and gives false.
bool WorkbookSavedAs(const std::string& path) {
  try {
    for (const auto& book : OpenWorkbooks()) {
      std::error_code ec;
      // equivalent compares the files themselves, so different spellings or links match; with
      // `ec`, a missing file gives false instead of an exception.
      if (std::filesystem::equivalent(platform::SystemFileName(book->FullName(0)), path, ec) &&
          book->Saved(0))
        return true;
    }
  } catch (const platform::Exception&) {
  }
  return false;
}

bool WorkbookOpen(const std::string& path) {
  try {
    for (const auto& book : OpenWorkbooks()) {
      std::error_code ec;
      if (std::filesystem::equivalent(platform::SystemFileName(book->FullName(0)), path, ec))
        return true;
    }
  } catch (const platform::Exception&) {
    return true;  // not known to be let go
  }
  return false;
}

std::vector<Recovery> RecoverUnsavedWorkbooks(const std::string& chosen, bool with_saved,
                                              mode_t permissions) {
  std::vector<Recovery> recovered;
  try {
    for (const auto& book : OpenWorkbooks()) {
      if (book->Saved(0) && !with_saved) continue;
      // Beside the chosen file; a workbook that the export never named keeps its own name there.
      const std::string base =
          chosen.empty() ? platform::SystemFileName(book->Name()) + ".xls" : chosen;
      // SaveCopy reports a failed save as an entry, so the loop goes on to the next workbook. An
      // exception that escapes it ends the loop, keeping the entries made so far.
      recovered.push_back(SaveCopy(*book, base, permissions));
    }
  } catch (const platform::Exception& e) {
    recovered.push_back({chosen, e.what()});
  }
  return recovered;
}

}  // namespace host
