// The small parts of an .xlsx package, each made whole as one text: the content types, the
// relationships, the document properties and the workbook with its sheet list and defined names.
#pragma once

#include <string>

#include "sheets/model.h"

namespace sheets::xlsx {

// [Content_Types].xml. `shared_strings`: the package has xl/sharedStrings.xml.
std::string ContentTypes(const Book& book, bool shared_strings);
// _rels/.rels: the workbook and the two property parts.
std::string RootRels();
// docProps/app.xml: the sheets' names.
std::string AppProperties(const Book& book);
// docProps/core.xml: created and modified now.
std::string CoreProperties();
// xl/workbook.xml: the sheets, and the names of each sheet's filter range and print titles.
std::string Workbook(const Book& book);
// xl/_rels/workbook.xml.rels: the sheets, the styles and the shared strings.
std::string WorkbookRels(const Book& book, bool shared_strings);

}  // namespace sheets::xlsx
