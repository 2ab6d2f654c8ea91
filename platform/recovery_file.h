// Where the rows of a workbook go when its export cannot leave them in the file it was to write:
// a recovery file beside that file, "NAME.recovered.xls" (".recovered-2.xls" and on when the
// name is taken); where none can be written there (a full disk), in the first of the fallback
// folders that takes it. Every recovery file is made new by docreg: written under a temporary
// name of its own, and only then given the first recovery name that nothing has, so that no
// file, link or pipe that was there is replaced, followed or written.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_env.h"

namespace platform {

// A folder for a recovery file that cannot go beside its target.
struct FallbackFolder {
  std::string path;
  // The user's own: made with mode 700 where missing, and used only while it is a folder of
  // this user's that nobody else may write. Else a folder all users share (the temporary
  // folder), where docreg writes only under names it makes.
  bool private_to_user = false;
};

// The user's state folder ($XDG_STATE_HOME/docreg, else ~/.local/state/docreg; a relative
// $XDG_STATE_HOME is ignored, as the base-directory rules say), then the temporary folder
// ($TMPDIR, else /tmp).
std::vector<FallbackFolder> FallbackFolders();

// A recovery file that could not be written: the recovery name meant, and why (a FileError, or
// the save's own message, which names the recovery name too).
struct RecoveryFailure {
  std::string path;
  std::optional<FileError> file_error;
  std::string message;  // when not a FileError
};

struct RecoveryResult {
  std::optional<std::string> saved;       // the recovery file written
  std::vector<RecoveryFailure> failures;  // in the order tried
};

// Writes a recovery file for the file `name` in `folder` (absolute, links resolved) with `save`,
// which writes a workbook to the file it is given (of the format its extension names, over the
// empty file there) and raises when it cannot. Tries beside it with each of `extensions` in turn
// (".xls", then ".xlsx", which holds more), with `permissions`; then each fallback folder with the
// last extension and mode 600. The name's extension gives way to ".recovered" + the extension.
RecoveryResult SaveRecovery(const std::string& folder, const std::string& name,
                            const std::vector<std::string>& extensions, mode_t permissions,
                            const std::vector<FallbackFolder>& fallbacks,
                            const std::function<void(const std::string& file)>& save);

// The recovery name `n` (from 1) for `name` in `folder` with `extension`: "a/register.xls" gives
// "a/register.recovered.xls", and with `n` above 1 "a/register.recovered-2.xls". A stem too long
// for the disk's limit on a name is cut at a character.
std::string RecoveryName(const std::string& folder, const std::string& name,
                         const std::string& extension, int n);

}  // namespace platform
