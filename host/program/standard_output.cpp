/*
 * Lets a workbook reach standard output by way of a file in a temporary folder. The constructor
 * makes the folder and fixes the file's name, the export has to write that file, and Send then
 * copies its bytes out. The destructor removes the folder with its contents unless `keep_` is set.
 */
#include "host/program/standard_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "host/registry/errors.h"
#include "host/registry/i18n.h"
#include "platform/locale_text.h"
#include "platform/scope_exit.h"

namespace host {

bool IsStandardOutput(const std::string& name) {
  return name == "-" || name == "/dev/stdout" || name == "/dev/fd/1" || name == "/proc/self/fd/1";
}

WorkbookForStandardOutput::WorkbookForStandardOutput(const std::string& format) {
  // Checked before the folder is made, so a refusal leaves nothing behind.
  if (::isatty(STDOUT_FILENO) == 1)
    throw UsageError(
        Tr("--output - writes the workbook to standard output, which is a terminal here; redirect "
           "it to a file or a pipe, or name the file with --output FILE"));
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/docreg-XXXXXX";
  // mkdtemp replaces the six X's in place, so `pattern` holds the real folder name afterwards.
  if (!::mkdtemp(pattern.data()))
    throw HostError(Fill(
        Tr("cannot make a folder for the workbook in {}: {}"),
        {FromLocale(pattern.substr(0, pattern.rfind('/'))), platform::SystemErrorText(errno)}));
  folder_ = pattern;
  file_ = folder_ + "/register." + format;
}

WorkbookForStandardOutput::~WorkbookForStandardOutput() {
  if (keep_) return;
  // A destructor must not throw, so a failed removal is ignored.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void WorkbookForStandardOutput::Send() const {
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw HostError(Fill(Tr("cannot read the workbook {}: {}"),
                         {FromLocale(file_), platform::SystemErrorText(errno)}));
  // Closes the file on the throwing paths below too.
  const platform::ScopeExit close_file([fd] { ::close(fd); });
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw HostError(Fill(Tr("cannot read the workbook {}: {}"),
                           {FromLocale(file_), platform::SystemErrorText(errno)}));
    if (n == 0) return;
    // A pipe may take less than asked: if 4096 of 65536 bytes go out, the next write starts at
    // 4096 with 61440 left.
    for (ssize_t at = 0; at < n;) {
      const ssize_t w = ::write(STDOUT_FILENO, buffer + at, static_cast<std::size_t>(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        throw HostError(Fill(Tr("cannot write the workbook to standard output: {}"),
                             {platform::SystemErrorText(errno)}));
      at += w;
    }
  }
}

}  // namespace host
