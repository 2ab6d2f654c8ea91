// The file an export writes, as docreg checks it before anything is written. A target is a
// regular file or none, in a folder that exists. A symbolic link is written through: the file it
// leads to gets the workbook and the link stays. A link that another user made in a folder that
// all users share is never followed (the rule of the kernel's protected_symlinks, kept whether
// the kernel keeps it or not), and nothing that another user left there under a name docreg
// makes beside the target is trusted, followed or removed.
#pragma once

#include <string>
#include <string_view>

#include "platform/exceptions.h"
#include "platform/file_env.h"

namespace platform {

struct ExportTarget {
  std::string given;   // the name as the user gave it
  std::string path;    // the file itself: absolute, every link resolved
  std::string folder;  // its folder, absolute
  std::string name;    // its name in the folder
  FileInfo file;       // what it is now (absent for a new file)
  FileInfo folder_info;
};

// Why a name cannot be the target of an export. file() is the name concerned: the target's
// folder, the link, or the name beside the target that is in the way.
class TargetRefused : public Exception {
 public:
  enum class Reason {
    kNoFolder,  // file() is the folder named, which does not exist
    kFolder,    // the target is one of these
    kPipe,
    kSocket,
    kDevice,
    kDanglingLink,    // file() is where the link leads, which does not exist
    kForeignLink,     // file() is a link that another user made in a shared folder
    kOthersInShared,  // the target is another user's file in a shared folder (not the folder's
                      // owner's, for root)
    kReadOnly,        // the target may not be written
    kFolderReadOnly,  // its folder may not be written
    kInTheWay,        // file() is a name docreg makes beside the target, taken by holder()
  };
  // What holds a name that docreg needs (kInTheWay).
  enum class Holder { kNone, kFolder, kPipe, kSocket, kDevice, kLink, kOthersFile, kSecondName };

  TargetRefused(Reason reason, std::string file, Holder holder = Holder::kNone);
  ~TargetRefused() override;

  Reason reason() const noexcept { return reason_; }
  const std::string& file() const noexcept { return file_; }
  Holder holder() const noexcept { return holder_; }

 private:
  Reason reason_;
  std::string file_;
  Holder holder_;
};

// `given` as the target of an export: every link on the way resolved (and refused where another
// user made it in a shared folder, or where it leads to nothing), checked to be a regular file or
// none in a folder that exists, that this user may write and replace. Nothing is opened. Raises
// TargetRefused, or FileError when it cannot be told (a folder on the way that may not be read;
// too many links, ELOOP).
ExportTarget InspectTarget(const std::string& given);

// The folder `given` as docreg would write in it, resolved by the same rules: absolute, its
// links resolved. Raises TargetRefused (kNoFolder when it is none) or FileError.
std::string ResolveFolder(const std::string& given);

// Refuses `target` (TargetRefused kInTheWay) when a name that docreg makes beside it for the
// previous file or the mark of a new one holds what is not docreg's (see DocregsOwn). Only looks.
void CheckNamesBeside(const ExportTarget& target);

// Refuses the target's folder when it takes no new file (a full disk, a folder of another user):
// whether it does is known only by trying, with a file made and removed at once. Raises FileError.
void CheckFolderTakesFiles(const ExportTarget& target);

// The name (absolute) of a file docreg keeps beside `target` for `role` ("docreg-previous",
// "save-12.tmp", at most 32 bytes): ".NAME.role". A NAME too long for that to fit the disk's
// limit is cut at a character and followed by a hash of the whole name, so that two names never
// share the files beside them.
std::string NameBeside(const ExportTarget& target, std::string_view role);

// Why `info`, found under a name docreg makes beside `target`, is not docreg's own (a file it
// made and left there): not a regular file, not this user's (for the superuser: neither root's
// nor the target's owner's), or a file with other names than this one. kNone when it is
// docreg's. A live run's lock is not looked at here.
TargetRefused::Holder NotDocregs(const ExportTarget& target, const FileInfo& info);

// The names of the temporary files that docreg makes beside `target` (a save's, a copy's, the
// rows' of a recovery): ".NAME.KIND-HEX.tmp", the rows' with their workbook's extension after
// it (".tmp.xlsx"). True for such a name in the target's folder.
bool IsTemporaryBeside(const ExportTarget& target, std::string_view name);
// A new such name, absolute, with 16 random hexadecimal digits: `kind` is "save", "copy" or
// "rows"; `extension` (".xls", ".xlsx") follows ".tmp" for the rows.
std::string NewTemporaryBeside(const ExportTarget& target, std::string_view kind,
                               std::string_view extension = {});

// Removes the temporary files beside `target` that no live run holds (their lock went with the
// run that was killed), docreg's own only. Failures are let be: they are the next run's to try.
void RemoveAbandonedTemporaries(const ExportTarget& target);

}  // namespace platform
