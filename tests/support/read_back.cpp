/*
 * Runs outside programs through the shell and turns what they print into values that tests can
 * check. Everything funnels through RunCommand, which throws on a non-zero exit, so callers parse
 * output only from commands that succeeded. Paths pass through ShellQuote first; the Python dump
 * scripts answer in JSON, while the PDF tools answer in plain text.
 */
#include "tests/support/read_back.h"

#include <sys/wait.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace testing_support {

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string RunCommand(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  // The value from pclose is a wait status, not an exit code; a shell killed by a signal fails
  // WIFEXITED and throws too.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("command failed: " + command);
  return out;
}

nlohmann::json ReadBack(const std::string& path, bool styles) {
  // The size test keeps the subtraction from wrapping on short paths. The match is case-sensitive,
  // and any other ending goes to dump_xls.py.
  const bool xlsx = path.size() >= 5 && path.compare(path.size() - 5, 5, ".xlsx") == 0;
  const std::string tool =
      std::string(DOCREG_TOOLS_DIR) + (xlsx ? "/dump_xlsx.py" : "/dump_xls.py");
  return nlohmann::json::parse(RunCommand("/usr/bin/python3 " + ShellQuote(tool) + " " +
                                          ShellQuote(path) + (styles ? "" : " --values")));
}

nlohmann::json PrintSettings(const std::string& path) {
  const std::string tool = std::string(DOCREG_TOOLS_DIR) + "/print_settings.py";
  return nlohmann::json::parse(
      RunCommand("/usr/bin/python3 " + ShellQuote(tool) + " " + ShellQuote(path)));
}

nlohmann::json XlsRecords(const std::string& path) {
  const std::string tool = std::string(DOCREG_TOOLS_DIR) + "/xls_records.py";
  return nlohmann::json::parse(
      RunCommand("/usr/bin/python3 " + ShellQuote(tool) + " " + ShellQuote(path)));
}

bool HaveLibreOffice() { return ::access("/usr/bin/soffice", X_OK) == 0; }

bool HavePdfTools() {
  return ::access("/usr/bin/pdfinfo", X_OK) == 0 && ::access("/usr/bin/pdftotext", X_OK) == 0;
}

std::string ConvertWithLibreOffice(const std::string& path, const std::string& format,
                                   const std::string& folder) {
  const std::string profile = "file://" + folder + "/.lo-profile";
  RunCommand("/usr/bin/soffice -env:UserInstallation=" + ShellQuote(profile) +
             " --headless --convert-to " + format + " --outdir " + ShellQuote(folder) + " " +
             ShellQuote(path) + " >/dev/null 2>&1");
  // The format doubles as the new extension: book.xls with pdf gives book.pdf in the folder.
  const std::filesystem::path out =
      std::filesystem::path(folder) /
      std::filesystem::path(path).filename().replace_extension(format);
  if (!std::filesystem::exists(out))
    throw std::runtime_error("LibreOffice did not convert " + path + " to " + format);
  return out.string();
}

int PdfPages(const std::string& pdf) {
  const std::string info = RunCommand("/usr/bin/pdfinfo " + ShellQuote(pdf));
  const std::size_t at = info.find("Pages:");
  if (at == std::string::npos) throw std::runtime_error("pdfinfo gives no page count");
  // Skips the six characters of the label; stoi then passes over the padding and stops after the
  // digits.
  return std::stoi(info.substr(at + 6));
}

std::string PdfPageText(const std::string& pdf, int page) {
  const std::string n = std::to_string(page);
  // Equal first and last pages select one page, and the final dash sends its text to standard
  // output for RunCommand to collect.
  return RunCommand("/usr/bin/pdftotext -f " + n + " -l " + n + " " + ShellQuote(pdf) + " -");
}

}  // namespace testing_support
