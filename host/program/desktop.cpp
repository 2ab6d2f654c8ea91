/*
 * Decides from the environment whether windows can be shown, and runs xdg-open as a child process,
 * turning a failed start or a bad exit into a HostError.
 */
#include "host/program/desktop.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "host/registry/errors.h"
#include "host/registry/i18n.h"
#include "platform/locale_text.h"

extern char** environ;

namespace host {

bool HaveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset.
    if (value && *value) return true;
  }
  return false;
}

void OpenWithDesktop(const std::string& path) {
  // argv needs writable char pointers, hence the local copies.
  std::string program = "xdg-open";
  std::string file = path;
  char* argv[] = {program.data(), file.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ);
  // posix_spawnp returns the error number itself, so the text comes from rc, not errno.
  if (rc != 0)
    throw HostError(Fill(Tr("cannot open {}: xdg-open: {}"),
                         {FromLocale(path), platform::SystemErrorText(rc)}));
  int status = 0;
  // A signal can interrupt the wait; without the retry, status would be read before the child had
  // ended.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // WEXITSTATUS is meaningful only after a normal exit, so WIFEXITED is tested first; death by a
  // signal counts as failure too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw HostError(Fill(Tr("cannot open {}: xdg-open reported a failure"), {FromLocale(path)}));
}

}  // namespace host
