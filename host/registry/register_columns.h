// The documents' columns that the register's plug-in (KIVU_DRB.so) reads: the nine that it shows
// in the sheet, in their order, and the closing date, which the rows' colours need together with
// the deadline. The plug-in passes over a column that the documents lack without a word; docreg
// tells which, so that a misspelt name in a script's --query is seen.
#pragma once

#include <string>
#include <vector>

#include "platform/db.h"

namespace host {

// The sheet's columns A to I, as the register names them.
inline constexpr const char* kRegisterSheetColumns[] = {"doc_id",      "doc_idtxt", "doc_dtzav",
                                                        "cfrom",       "cor_city",  "doc_about",
                                                        "res_Request", "doc_dtEnd", "Regind_txt"};
// Not in the sheet: with doc_dtEnd, it colours and numbers the rows.
inline constexpr const char* kRegisterClosingColumn = "doc_dtClose";

// The register's columns among the fields of `documents` (names match without regard to case).
struct RegisterColumns {
  std::vector<std::string> shown;    // the sheet's columns the documents give, in the sheet's order
  std::vector<std::string> missing;  // the register's columns they lack, doc_dtClose among them
  bool coloured = false;             // both doc_dtEnd and doc_dtClose are there
};
RegisterColumns FindRegisterColumns(const platform::TDataSet& documents);

// Why the register cannot be made of `columns`: none of the sheet's columns is there (the sheet
// would hold a title and nothing else). Empty when it can.
std::string RegisterRefusal(const RegisterColumns& columns);

// What the user is told of the columns that the documents lack: what the sheet is without, and
// rows that are neither coloured nor numbered. Empty when nothing is missing.
std::vector<std::string> MissingColumnsNotice(const RegisterColumns& columns);

}  // namespace host
