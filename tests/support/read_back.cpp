#include "tests/support/read_back.h"

#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>

namespace testing_support {

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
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
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("command failed: " + command);
  return out;
}

nlohmann::json ReadBack(const std::string& path, bool styles) {
  const bool xlsx = path.size() >= 5 && path.compare(path.size() - 5, 5, ".xlsx") == 0;
  const std::string tool =
      std::string(DOCREG_TOOLS_DIR) + (xlsx ? "/dump_xlsx.py" : "/dump_xls.py");
  return nlohmann::json::parse(RunCommand("/usr/bin/python3 " + ShellQuote(tool) + " " +
                                          ShellQuote(path) + (styles ? "" : " --values")));
}

}  // namespace testing_support
