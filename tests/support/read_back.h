// What readers that nobody here wrote see in a workbook file: python3-xlrd for .xls,
// python3-openpyxl for .xlsx, as tests/tools/dump_xls.py and dump_xlsx.py print it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace testing_support {

// The whole dump of `path` (the shape tests/tools/dump_xls.py documents); without the cells'
// styles unless `styles`. Raises std::runtime_error when the reader fails on the file.
nlohmann::json ReadBack(const std::string& path, bool styles = true);

// Runs a shell command and returns its standard output; raises std::runtime_error when it cannot
// be run or exits with a non-zero status.
std::string RunCommand(const std::string& command);

// `text` quoted for the shell.
std::string ShellQuote(const std::string& text);

}  // namespace testing_support
