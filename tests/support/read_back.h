// What readers that nobody here wrote see in a workbook file: python3-xlrd for .xls,
// python3-openpyxl for .xlsx, as tests/tools/dump_xls.py and dump_xlsx.py print it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace testing_support {

// The whole dump of `path` (the shape tests/tools/dump_xls.py documents); without the cells'
// styles unless `styles`. Raises std::runtime_error when the reader fails on the file.
nlohmann::json ReadBack(const std::string& path, bool styles = true);

// How the first sheet of `path` is set up to print and view, as tests/tools/print_settings.py
// prints it (openpyxl for .xlsx, xlrd for .xls).
nlohmann::json PrintSettings(const std::string& path);

// The BIFF records of an .xls file's Workbook stream in order, as tests/tools/xls_records.py
// prints them: [{"type", "size", "head"}].
nlohmann::json XlsRecords(const std::string& path);

// Whether LibreOffice's soffice, and poppler's pdfinfo and pdftotext, are installed.
bool HaveLibreOffice();
bool HavePdfTools();

// Converts `path` with LibreOffice headless into `format` ("xlsx", "pdf") in `folder`, with a
// profile of its own there (so that conversions may run side by side); returns the new file.
std::string ConvertWithLibreOffice(const std::string& path, const std::string& format,
                                   const std::string& folder);

// The number of pages of a PDF file, and the text of one page (1-based).
int PdfPages(const std::string& pdf);
std::string PdfPageText(const std::string& pdf, int page);

// Runs a shell command and returns its standard output; raises std::runtime_error when it cannot
// be run or exits with a non-zero status.
std::string RunCommand(const std::string& command);

// `text` quoted for the shell.
std::string ShellQuote(const std::string& text);

}  // namespace testing_support
