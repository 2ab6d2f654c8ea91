#include "sheets/save.h"

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

#include "platform/exceptions.h"
#include "platform/export_target.h"
#include "platform/file_env.h"
#include "platform/files.h"
#include "platform/locale_text.h"
#include "platform/save_file.h"
#include "platform/strings.h"
#include "platform/sysutils.h"
#include "sheets/errors.h"
#include "sheets/xls_writer.h"
#include "sheets/xlsx_writer.h"

namespace sheets {
namespace {

// Anything but an .xlsx name is written as .xls, the application's default format.
bool IsXlsxName(const std::string& path) {
  return platform::WorkbookFormatOf(path) == platform::WorkbookFormat::kXlsx;
}

// What a user is told about a failed write.
std::string Reason(const std::error_code& code) {
  switch (code.value()) {
    case ENOENT:
    case ENOTDIR: return "the folder does not exist";
    case EACCES:
    case EPERM: return "permission denied";
    case EROFS: return "the disk is read-only";
    case ENOSPC:
    case EDQUOT: return "the disk is full";
    case EISDIR: return "a folder of that name exists";
    case ENAMETOOLONG: return "the name is too long";
    default: return platform::LocaleToUtf8(code.message());
  }
}

// Sheet names are told apart without regard to case; names with characters beyond Windows-1251
// only when they are equal.
bool SameName(const std::string& a, const std::string& b) {
  std::size_t replaced = 0;
  const platform::AnsiString narrow_a = platform::Utf8ToAnsi(a, &replaced);
  const platform::AnsiString narrow_b = platform::Utf8ToAnsi(b, &replaced);
  return replaced == 0 ? platform::SameText(narrow_a, narrow_b) : a == b;
}

// A sheet name both formats accept: 1 to 31 characters, none of []:*?/\, no apostrophe at either
// end, and no two sheets named alike but for letter case.
void CheckSheetNames(const Book& book) {
  if (book.sheets.empty()) Raise("A workbook must have at least one sheet.");
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    const std::string& name = book.sheets[i].name;
    const std::u16string wide = platform::Utf8ToWide(name);
    const bool valid = !wide.empty() && wide.size() <= 31 &&
                       wide.find_first_of(u"[]:*?/\\") == std::u16string::npos &&
                       wide.front() != u'\'' && wide.back() != u'\'';
    if (!valid) Raise("The sheet name \"" + name + "\" is not valid.");
    for (std::size_t k = 0; k < i; ++k)
      if (SameName(book.sheets[k].name, name)) Raise("Two sheets are named \"" + name + "\".");
  }
}

// Why a target cannot take a workbook, as the engine says it.
std::string RefusalReason(const platform::TargetRefused& e) {
  using R = platform::TargetRefused::Reason;
  switch (e.reason()) {
    case R::kNoFolder: return "the folder does not exist";
    case R::kFolder: return "a folder of that name exists";
    case R::kPipe: return "it is a named pipe";
    case R::kSocket: return "it is a socket";
    case R::kDevice: return "it is a device";
    case R::kDanglingLink:
      return "it is a symbolic link to \"" + platform::LocaleToUtf8(e.file()) +
             "\", which does not exist";
    case R::kForeignLink:
      return "\"" + platform::LocaleToUtf8(e.file()) +
             "\" is a symbolic link that another user made in a shared folder";
    case R::kOthersInShared: return "it is another user's file in a shared folder";
    case R::kReadOnly: return "the file is read-only";
    case R::kFolderReadOnly: return "its folder is read-only";
    case R::kInTheWay: return "\"" + platform::LocaleToUtf8(e.file()) + "\" is in the way";
  }
  return "it cannot be written";
}

}  // namespace

void SaveBook(const Book& book, const std::string& path) {
  const platform::SaveUnderWay shown(path);
  CheckSheetNames(book);
  const bool xlsx = IsXlsxName(path);
  if (!xlsx) CheckXlsLimits(book);
  const auto cannot_save = [&path](const std::string& reason) {
    Raise("Cannot save \"" + platform::LocaleToUtf8(path) + "\": " + reason + ".");
  };
  try {
    // Through a symbolic link to the file it leads to, which is written; the link stays.
    const platform::ExportTarget target = platform::InspectTarget(path);
    platform::SaveFile file(target);
    if (xlsx)
      WriteXlsx(book, file.fd());
    else
      WriteXls(book, file.fd());
    file.Commit();
  } catch (const platform::TargetRefused& e) {
    cannot_save(RefusalReason(e));
  } catch (const platform::FileError& e) {
    cannot_save(Reason(std::error_code(e.error(), std::generic_category())));
  } catch (const std::system_error& e) {
    cannot_save(Reason(e.code()));
  } catch (const std::bad_alloc&) {
    cannot_save("not enough memory");
  } catch (const std::runtime_error& e) {
    cannot_save(platform::LocaleToUtf8(e.what()));
  }
}

}  // namespace sheets
