#include "sheets/xlsx_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "sheets/deflate.h"
#include "sheets/xlsx_package.h"
#include "sheets/xlsx_shared_strings.h"
#include "sheets/xlsx_sheet.h"
#include "sheets/xlsx_styles.h"
#include "sheets/zip.h"

namespace sheets {
namespace {

// How the large parts are deflated: no more time than libdeflate's levels 5 and 6 took with
// the walk that joining their chunks needed (sheets/deflate.cpp), measured at 60,000 register
// rows. The sheet's markup repeats itself so much that zlib's level 5 loses little: 45% less time
// than level 6 for 0.6% more bytes. The shared strings take level 5's search (chains of 32) but a
// match whole up to the longest, 258 bytes, where level 5 stops at 32: their texts repeat long
// phrases. That is 42% less time than level 6 for 10% more bytes, and 3% fewer bytes than level
// 5 for 5% more time.
constexpr DeflateEffort kSheetEffort{5};
constexpr DeflateEffort kStringsEffort{5, 8, 16, 258, 32};
// A part that may reach this size gets 64-bit sizes in the zip container.
constexpr std::uint64_t kLargePart = std::uint64_t{0xFFFFFFFF} - (std::uint64_t{1} << 20);

class File {
 public:
  // Opening already empties an existing file of that name. The mode is narrowed by the process's
  // umask, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  explicit File(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open");
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    // Reached with an open descriptor when an exception ends the writing early. The result of
    // close is dropped, since a destructor must not throw; the normal path uses Close instead.
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void Close() {
    const int fd = fd_;
    // Cleared before the call, so the destructor does not close the same number again if this
    // throws. By then the number could belong to a file opened by another thread.
    fd_ = -1;
    // Some file systems report a failed write only at close, so this error has to reach the
    // caller.
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close");
  }

 private:
  int fd_;
};

template <typename Part>
void WriteLargePart(ZipWriter& zip, const std::string& name, const Part& part, unsigned threads,
                    const DeflateEffort& effort) {
  zip.BeginEntry(name, part.Bound() >= kLargePart);
  const DeflatedTotals totals = DeflateChunks(
      part.chunks(), [&part](std::size_t i, std::string& out) { part.Make(i, out); },
      [&zip](std::string_view deflated) { zip.Write(deflated); }, threads, effort);
  zip.EndEntry(totals);
}

}  // namespace

void WriteXlsx(const Book& book, const std::string& path, const XlsxOptions& options) {
  File file(path);
  WriteXlsx(book, file.fd(), options);
  file.Close();
}

void WriteXlsx(const Book& book, int fd, const XlsxOptions& options) {
  ZipWriter zip(fd);
  const bool shared_strings = xlsx::SharedStrings(book.texts) > 0;
  zip.AddEntry("[Content_Types].xml", xlsx::ContentTypes(book, shared_strings));
  zip.AddEntry("_rels/.rels", xlsx::RootRels());
  zip.AddEntry("docProps/app.xml", xlsx::AppProperties(book));
  zip.AddEntry("docProps/core.xml", xlsx::CoreProperties());
  zip.AddEntry("xl/workbook.xml", xlsx::Workbook(book));
  zip.AddEntry("xl/_rels/workbook.xml.rels", xlsx::WorkbookRels(book, shared_strings));
  std::uint64_t text_cells = 0;
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    const xlsx::SheetPart part(book, book.sheets[i], i == 0);
    WriteLargePart(zip, "xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", part,
                   options.threads, kSheetEffort);
    text_cells += part.text_cells();
  }
  // After the sheets, which count the cells that refer to the strings.
  if (shared_strings)
    WriteLargePart(zip, "xl/sharedStrings.xml", xlsx::SharedStringsPart(book.texts, text_cells),
                   options.threads, kStringsEffort);
  zip.AddEntry("xl/styles.xml", xlsx::Styles(book));
  zip.Finish();
}

}  // namespace sheets
