#include "host/program/recovery.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "export/excel.h"
#include "host/registry/i18n.h"
#include "platform/exceptions.h"
#include "platform/locale_text.h"
#include "platform/sysutils.h"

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

// Saves `book` as the first free recovery file of `chosen` in `ext`; the error when it fails.
std::optional<std::string> SaveAsRecovery(excel::Workbook& book, const std::string& chosen,
                                          const std::string& ext, Recovery& result) {
  result.path = FreeRecoveryPath(chosen, ext);
  try {
    book.SaveAs(platform::WideFileName(result.path), 0, 0);
    return std::nullopt;
  } catch (const platform::Exception& e) {
    return std::string(e.what());
  }
}

Recovery SaveCopy(excel::Workbook& book, const std::string& chosen) {
  // The format the engine saves such a name in, by the same rule: anything but .xlsx is .xls.
  const std::string ext =
      platform::WorkbookFormatOf(chosen) == platform::WorkbookFormat::kXlsx ? ".xlsx" : ".xls";
  Recovery result;
  const std::optional<std::string> beside = SaveAsRecovery(book, chosen, ext, result);
  if (!beside) return result;
  const std::string first_path = result.path;
  // The chosen format may be what failed (too many rows for .xls); the other one holds more.
  if (ext != ".xlsx" && !SaveAsRecovery(book, chosen, ".xlsx", result)) return result;
  // The chosen folder may be what failed (a full disk): the rows go where the user finds them.
  const std::string name = std::filesystem::path(chosen).filename().string();
  for (const std::string& folder : FallbackFolders()) {
    std::error_code ec;
    // The rows are the user's alone: a folder made for them is theirs alone too.
    if (std::filesystem::create_directories(folder, ec))
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    if (!std::filesystem::is_directory(folder, ec)) continue;
    const std::string there = (std::filesystem::path(folder) / name).string();
    if (!SaveAsRecovery(book, there, ".xlsx", result)) return result;
  }
  std::string folders;
  for (const std::string& folder : FallbackFolders())
    folders += (folders.empty() ? "" : ", ") + FromLocale(folder);
  return {first_path, Fill(Tr("{}; nor in {}"), {*beside, folders})};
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

std::vector<std::string> FallbackFolders() {
  std::vector<std::string> folders;
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  // XDG's base-directory rules ignore a relative path.
  if (state && *state == '/')
    folders.push_back(std::string(state) + "/docreg");
  else if (home && *home == '/')
    folders.push_back(std::string(home) + "/.local/state/docreg");
  const char* tmp = std::getenv("TMPDIR");
  folders.push_back(tmp && *tmp == '/' ? tmp : "/tmp");
  return folders;
}

bool AnyUnsavedWorkbook() {
  try {
    for (const auto& book : OpenWorkbooks())
      if (!book->Saved(0)) return true;
  } catch (const platform::Exception&) {
    return true;
  }
  return false;
}

bool WorkbookSavedAs(const std::string& path) {
  try {
    for (const auto& book : OpenWorkbooks()) {
      std::error_code ec;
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

std::vector<Recovery> RecoverUnsavedWorkbooks(const std::string& chosen, bool with_saved) {
  std::vector<Recovery> recovered;
  try {
    for (const auto& book : OpenWorkbooks()) {
      if (book->Saved(0) && !with_saved) continue;
      // Beside the chosen file; a workbook that the export never named keeps its own name there.
      const std::string base =
          chosen.empty() ? platform::SystemFileName(book->Name()) + ".xls" : chosen;
      recovered.push_back(SaveCopy(*book, base));
    }
  } catch (const platform::Exception& e) {
    recovered.push_back({chosen, e.what()});
  }
  return recovered;
}

}  // namespace host
