#include "host/registry/notices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace host {
namespace {

using platform::EDatabaseError;
using testing::ElementsAre;

const EDatabaseError kBadDate("'x' is not a valid date and time (field res_enddate)");

// The plug-in reads a document's values twice (each cell's text), and queries its open tasks
// anew each time: every value, query and cell is counted once a document.
TEST(Notices, CountsEachFailureOnceADocument) {
  Notices notices;
  for (int document = 1; document <= 2; ++document) {
    notices.SetDocument(document);
    for (int read = 0; read < 2; ++read) {
      notices.NoteFailedRead(kBadDate, 0);
      notices.NoteFailedRead(kBadDate, 3);  // the same text on another row is another value
      notices.NoteFailedQuery(EDatabaseError("no such table: resols"), "select 1");
      notices.CountReplaced(2, "field doc_about", 1);
    }
  }
  EXPECT_EQ(notices.FailedReads(), 4u);
  EXPECT_EQ(notices.FailedQueries(), 2u);
  EXPECT_EQ(notices.Replaced(), 4u);
  EXPECT_THAT(
      notices.Lines(true),
      ElementsAre("docreg: 4 characters that Windows-1251 lacks were replaced by \"?\", the first "
                  "in document 1, field doc_about",
                  "docreg: 4 values could not be read; the first: 'x' is not a valid date and "
                  "time (field res_enddate)",
                  "docreg: 2 queries of the plug-in failed; the first: no such table: resols"));
}

// A cell that shows an error is a failure of its own, unless the host raised and counted that
// error in the same document.
TEST(Notices, CountsCellsThatShowAnErrorTheHostDidNotRaise) {
  Notices notices;
  notices.SetDocument(1);
  notices.NoteFailedRead(kBadDate, 0);
  notices.CellTextFailed(4, 9, platform::Utf8ToAnsi(kBadDate.what()));
  EXPECT_EQ(notices.FailedReads(), 1u);
  for (int document = 2; document <= 3; ++document) {
    notices.SetDocument(document);
    notices.CellTextFailed(3 + document, 9, "Field 'doc_id' not found");
    notices.CellTextFailed(3 + document, 9, "Field 'doc_id' not found");
  }
  EXPECT_EQ(notices.FailedReads(), 3u);
}

TEST(Notices, TellsWhereTextsWereCutAndByHowMuch) {
  Notices notices;
  notices.SetColumnNames({"doc_id", "doc_idtxt", "Regind_txt"});
  notices.SetDocument(7);
  notices.CellTextCut(10, 3, 191234, 32767);
  notices.CellTextCut(10, 3, 191234, 32767);  // the same cell again
  EXPECT_EQ(notices.CutTexts(), 1u);
  EXPECT_THAT(notices.Lines(true, true),
              ElementsAre("docreg: 1 text was longer than a cell holds and was cut: document 7, "
                          "column C (Regind_txt) kept 32767 of its 191234 characters"));
  notices.CellTextCut(10, 30, 40000, 32767);
  notices.SetDocument(0);
  notices.CellTextCut(1, 1, 32768, 32767);
  EXPECT_THAT(notices.Lines(true, true),
              ElementsAre("docreg: 3 texts were longer than a cell holds and were cut, losing "
                          "165701 characters in all; the first: document 7, column C "
                          "(Regind_txt) kept 32767 of its 191234 characters"));
  // Not among the lines of an export that an error ended.
  EXPECT_THAT(notices.Lines(false), ElementsAre());

  // Outside the documents' rows, the cell is named.
  Notices title;
  title.CellTextCut(1, 28, 40000, 32767);
  EXPECT_THAT(title.Lines(true, true)[0], testing::HasSubstr(": cell AB1 kept 32767 of its"));
}

}  // namespace
}  // namespace host
