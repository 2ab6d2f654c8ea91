// What the host tells the user after an export about what went wrong without stopping it:
// characters that Windows-1251 lacks, errors that the host raised to the plug-in, which the
// plug-in may have passed over (a failed row is left empty, and nobody else would say why), cells
// that show an error in place of their text, and texts cut to what a cell holds.
//
// The plug-in reads each of a document's values more than once (every cell's text twice, and
// the open tasks by a query of their own each time): whatever goes wrong is counted once a
// document, however often it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/cells.h"
#include "platform/exceptions.h"

namespace host {

class Notices : public platform::CellListener {
 public:
  // Adds characters that a conversion to Windows-1251 replaced by "?" in `where` (UTF-8: "the
  // title", "field doc_about"), on the row at `position` of its dataset; the first place is
  // told, in the document being read then.
  void CountReplaced(std::size_t characters, const std::string& where, int position = 0);
  std::size_t Replaced() const { return replaced_; }
  // The document read now, numbered from 1 as the sheet's first column counts them; 0 for none.
  void SetDocument(int number);
  // The fields of the sheet's columns, first to last (UTF-8), to name a cut text's column by.
  void SetColumnNames(std::vector<std::string> names) { columns_ = std::move(names); }

  // Notes a value that could not be read as asked (a text that is no date), on the row at
  // `position` of its dataset.
  void NoteFailedRead(const platform::Exception& error, int position = 0);
  // Notes the query `sql` of the plug-in, which the database or the host refused.
  void NoteFailedQuery(const platform::Exception& error, platform::AnsiStringView sql);
  // Values that could not be read, cells that show an error the host did not raise (a field the
  // documents lack) among them, and failed queries.
  std::size_t FailedReads() const { return reads_.count; }
  std::size_t FailedQueries() const { return queries_.count; }
  // Texts that were cut to what a cell holds.
  std::size_t CutTexts() const { return cuts_; }

  // A cell that shows an error in place of its text: a failure of its own unless the host noted
  // the same error in this document already (a value or query that failed).
  void CellTextFailed(std::int32_t row, std::int32_t column,
                      platform::AnsiStringView message) noexcept override;
  void CellTextCut(std::int32_t row, std::int32_t column, std::size_t length,
                   std::size_t kept) noexcept override;

  // The lines to show, each prefixed "docreg: ": the replaced characters, and with
  // `with_failures` the failed reads and queries (count and the first message of each) and the
  // cut texts; with `errors_only`, only those.
  std::vector<std::string> Lines(bool with_failures, bool errors_only = false) const;

 private:
  struct Failures {
    std::size_t count = 0;
    std::string first;
    void Note(const std::string& message) {
      if (count++ == 0) first = message;
    }
  };
  // True the first time `key` is seen in the present document.
  bool FirstInDocument(std::string key);
  // Where the cell at `row` and `column` is: the document and its column's field, or the cell.
  std::string PlaceOf(std::int32_t row, std::int32_t column) const;

  std::size_t replaced_ = 0;
  std::string first_replaced_;
  int document_ = 0;
  std::unordered_set<std::string> seen_;  // what was told of the present document
  std::vector<std::string> columns_;
  Failures reads_;
  Failures queries_;
  std::size_t cuts_ = 0;
  std::size_t cut_characters_ = 0;
  std::string first_cut_;  // its place
  std::size_t first_cut_length_ = 0, first_cut_kept_ = 0;
};

}  // namespace host
