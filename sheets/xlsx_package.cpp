/*
 * Builds the smaller XML parts of an .xlsx package as strings: content types, relationships,
 * document properties and the workbook itself. The functions share no state but must agree with
 * each other: sheet i of the book is sheet<i+1>.xml in both ContentTypes and WorkbookRels, and
 * rId<i+1> in both Workbook and WorkbookRels. The shared_strings flag has to be the same in the
 * two calls that take it, or the part would be declared in one place and lacking in the other.
 */
#include "sheets/xlsx_package.h"

#include <ctime>
#include <string_view>

#include "sheets/xlsx_xml.h"

namespace sheets::xlsx {
namespace {

// A sheet's name as a formula writes it, quoted.
void AppendQuotedSheetName(std::string& out, const std::string& name) {
  // The quotes are put around every name, so names with spaces or signs need no test. A sheet
  // called Year's end is referred to as 'Year''s end'.
  out += '\'';
  for (const char c : name) {
    if (c == '\'') out += '\'';  // an apostrophe in the name is doubled
    // The name is passed on one byte at a time, which relies on AppendEscaped treating each byte
    // of a multi-byte UTF-8 character on its own.
    AppendEscaped(out, std::string_view(&c, 1));
  }
  out += '\'';
}

// The names of each sheet's filter range (hidden, as the application keeps it) and print titles.
void WriteDefinedNames(std::string& x, const Book& book) {
  // Set by the first name written, so that a book without filters and title rows gets no
  // <definedNames> element at all.
  bool any = false;
  // Writes a name up to the "!" after the sheet; the caller must add the range and the closing
  // tag. localSheetId is the position counted from 0, unlike sheetId: the second sheet has
  // localSheetId 1 and sheetId 2.
  const auto name = [&](std::string_view what, std::size_t sheet, bool hidden) {
    if (!any) x += "<definedNames>";
    any = true;
    x += "<definedName name=\"";
    x += what;
    x += "\" localSheetId=\"";
    Append(x, sheet);
    x += hidden ? "\" hidden=\"1\">" : "\">";
    AppendQuotedSheetName(x, book.sheets[sheet].name);
    x += '!';
  };
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    const Sheet& sheet = book.sheets[i];
    if (sheet.has_autofilter) {
      const Rect& a = sheet.autofilter;
      name("_xlnm._FilterDatabase", i, true);
      x += '$';
      AppendColumnName(x, a.first_column);
      x += '$';
      // Rows are kept from 0 and written from 1. The sum is made in 64 bits so that it cannot
      // wrap. Rows 0 to 9 of columns 0 to 2 come out as $A$1:$C$10.
      Append(x, std::uint64_t{a.first_row} + 1);
      x += ":$";
      AppendColumnName(x, a.last_column);
      x += '$';
      Append(x, std::uint64_t{a.last_row} + 1);
      x += "</definedName>";
    }
    if (sheet.page_setup.HasTitleRows()) {
      name("_xlnm.Print_Titles", i, false);
      // Title rows are a range of whole rows without column letters: rows 0 and 1 give $1:$2.
      x += '$';
      Append(x, std::uint64_t{sheet.page_setup.title_first_row} + 1);
      x += ":$";
      Append(x, std::uint64_t{sheet.page_setup.title_last_row} + 1);
      x += "</definedName>";
    }
  }
  if (any) x += "</definedNames>";
}

}  // namespace

std::string ContentTypes(const Book& book, bool shared_strings) {
  std::string x(kDeclaration);
  x += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
  // The defaults go by file extension; an <Override> then gives a single part its own type, which
  // the general application/xml would not tell a reader.
  x += "<Default Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>";
  x += "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  // `override` has a special meaning only in the declaration of a member function, so it can serve
  // as an ordinary name here.
  const auto override = [&x](std::string_view part, std::string_view type) {
    x += "<Override PartName=\"";
    x += part;
    x += "\" ContentType=\"";
    x += type;
    x += "\"/>";
  };
  override("/docProps/app.xml",
           "application/vnd.openxmlformats-officedocument.extended-properties+xml");
  override("/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml");
  override("/xl/styles.xml",
           "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml");
  override("/xl/workbook.xml",
           "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml");
  for (std::size_t i = 0; i < book.sheets.size(); ++i)
    override("/xl/worksheets/sheet" + std::to_string(i + 1) + ".xml",
             "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml");
  // Declared only when the package has the part, since a book may be written without a shared
  // string table.
  if (shared_strings)
    override("/xl/sharedStrings.xml",
             "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml");
  x += "</Types>";
  return x;
}

// The same for every book, as these three parts have fixed names. The targets are relative to the
// package root and have no leading slash, unlike the part names in ContentTypes.
std::string RootRels() {
  std::string x(kDeclaration);
  x += "<Relationships xmlns=\"";
  x += kPackageRelationships;
  x += "\"><Relationship Id=\"rId1\" Type=\"";
  x += kRelationships;
  x += "/officeDocument\" Target=\"xl/workbook.xml\"/><Relationship Id=\"rId2\" Type=\"";
  // The type of the core properties belongs to the package namespace, while the other two types
  // start with kRelationships.
  x += kPackageRelationships;
  x += "/metadata/core-properties\" Target=\"docProps/core.xml\"/><Relationship Id=\"rId3\" "
       "Type=\"";
  x += kRelationships;
  x += "/extended-properties\" Target=\"docProps/app.xml\"/></Relationships>";
  return x;
}

std::string AppProperties(const Book& book) {
  std::string x(kDeclaration);
  x += "<Properties "
       "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
       "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
       "<DocSecurity>0</DocSecurity><ScaleCrop>false</ScaleCrop><HeadingPairs>"
       "<vt:vector size=\"2\" baseType=\"variant\"><vt:variant><vt:lpstr>Worksheets</vt:lpstr>"
       "</vt:variant><vt:variant><vt:i4>";
  // The vector of size 2 above counts its two variants, the label and this number, and not the
  // sheets.
  Append(x, book.sheets.size());
  x += "</vt:i4></vt:variant></vt:vector></HeadingPairs><TitlesOfParts><vt:vector size=\"";
  // The size must equal the number of <vt:lpstr> elements that the loop below writes, one for each
  // sheet.
  Append(x, book.sheets.size());
  x += "\" baseType=\"lpstr\">";
  for (const Sheet& sheet : book.sheets) {
    x += "<vt:lpstr>";
    AppendEscaped(x, sheet.name);
    x += "</vt:lpstr>";
  }
  x += "</vt:vector></TitlesOfParts><LinksUpToDate>false</LinksUpToDate>"
       "<SharedDoc>false</SharedDoc><HyperlinksChanged>false</HyperlinksChanged></Properties>";
  return x;
}

// Takes the time from the system clock, so two calls can give different text for the same book.
std::string CoreProperties() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // Fills a local tm rather than the shared one of gmtime, so calls from several threads do not
  // disturb each other. UTC is what the "Z" in the stamp states.
  gmtime_r(&now, &utc);
  // With a four-digit year the stamp takes 20 characters and the closing NUL.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string x(kDeclaration);
  x += "<cp:coreProperties "
       "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
       "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
       "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:creator></dc:creator>"
       "<cp:lastModifiedBy></cp:lastModifiedBy><dcterms:created xsi:type=\"dcterms:W3CDTF\">";
  x += stamp;
  x += "</dcterms:created><dcterms:modified xsi:type=\"dcterms:W3CDTF\">";
  // The same stamp again: a written file counts as created and modified at one moment.
  x += stamp;
  x += "</dcterms:modified></cp:coreProperties>";
  return x;
}

std::string Workbook(const Book& book) {
  std::string x(kDeclaration);
  x += "<workbook xmlns=\"";
  x += kMainNamespace;
  x += "\" xmlns:r=\"";
  x += kRelationships;
  x += "\"><fileVersion appName=\"xl\" lastEdited=\"4\" lowestEdited=\"4\" rupBuild=\"4505\"/>"
       "<workbookPr/><bookViews><workbookView xWindow=\"240\" yWindow=\"15\" "
       "windowWidth=\"16095\" windowHeight=\"9660\"/></bookViews><sheets>";
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    x += "<sheet name=\"";
    AppendEscaped(x, book.sheets[i].name);
    x += "\" sheetId=\"";
    // Both numbers start at 1. The r:id must be the one WorkbookRels gives this sheet, which holds
    // because sheets take the first ids there.
    Append(x, i + 1);
    x += "\" r:id=\"rId";
    Append(x, i + 1);
    x += "\"/>";
  }
  x += "</sheets>";
  // The schema fixes the order of the children of <workbook>: the defined names go after <sheets>
  // and before <calcPr>.
  WriteDefinedNames(x, book);
  // fullCalcOnLoad asks the application to recalculate all formulas when it opens the file.
  x += "<calcPr calcId=\"124519\" fullCalcOnLoad=\"1\"/></workbook>";
  return x;
}

std::string WorkbookRels(const Book& book, bool shared_strings) {
  std::string x(kDeclaration);
  x += "<Relationships xmlns=\"";
  x += kPackageRelationships;
  x += "\">";
  // Raised before each use, so ids start at rId1 and follow the order of the calls below. With
  // three sheets the styles get rId4 and the shared strings rId5.
  std::size_t id = 0;
  const auto relationship = [&](std::string_view type, const std::string& target) {
    x += "<Relationship Id=\"rId";
    Append(x, ++id);
    x += "\" Type=\"";
    x += kRelationships;
    x += type;
    x += "\" Target=\"";
    x += target;
    x += "\"/>";
  };
  // Sheets have to stay first, because Workbook refers to them as rId1 onwards. Targets are
  // relative to the xl folder, where the workbook part lies.
  for (std::size_t i = 0; i < book.sheets.size(); ++i)
    relationship("/worksheet", "worksheets/sheet" + std::to_string(i + 1) + ".xml");
  relationship("/styles", "styles.xml");
  if (shared_strings) relationship("/sharedStrings", "sharedStrings.xml");
  x += "</Relationships>";
  return x;
}

}  // namespace sheets::xlsx
