// What the host tells the user after an export about reads that went wrong without stopping it:
// characters that Windows-1251 lacks, and errors that the host raised to the plug-in, which the
// plug-in may have passed over (a failed row is left empty, and nobody else would say why).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/exceptions.h"

namespace host {

class Notices {
 public:
  // Adds characters that a conversion to Windows-1251 replaced by "?" in `where` (UTF-8: "the
  // title", "field doc_about"); the first place is told, in the document being read then.
  void CountReplaced(std::size_t characters, const std::string& where);
  std::size_t Replaced() const { return replaced_; }
  // The document read now, numbered from 1 as the sheet's first column counts them; 0 for none.
  void SetDocument(int number) { document_ = number; }

  // Notes a value that could not be read as asked (a text that is no date).
  void NoteFailedRead(const platform::Exception& error) { reads_.Note(error); }
  // Notes a query of the plug-in that the database or the host refused.
  void NoteFailedQuery(const platform::Exception& error) { queries_.Note(error); }
  std::size_t FailedReads() const { return reads_.count; }
  std::size_t FailedQueries() const { return queries_.count; }

  // The lines to show, each prefixed "docreg: ": the replaced characters, and with
  // `with_failures` the failed reads and queries (count and the first message of each); with
  // `errors_only`, only those.
  std::vector<std::string> Lines(bool with_failures, bool errors_only = false) const;

 private:
  struct Failures {
    std::size_t count = 0;
    std::string first;
    void Note(const platform::Exception& error) {
      if (count++ == 0) first = error.what();
    }
  };
  std::size_t replaced_ = 0;
  std::string first_replaced_;
  int document_ = 0;
  Failures reads_;
  Failures queries_;
};

}  // namespace host
