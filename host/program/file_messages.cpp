/*
 * Turns structured failures and results from the platform's file modules into short translated
 * phrases, most of which a caller puts after or inside a sentence of its own. WhyNotTarget picks
 * the wording by the exception's dynamic type and hands a refusal on to Refusal, while error
 * numbers go through FileReason wherever they occur. File names pass through FromLocale before
 * they are filled in; the texts from Tr and FileReason go in as they are. Nothing here keeps state
 * or changes a file.
 */
#include "host/program/file_messages.h"

#include <cerrno>

#include "host/registry/errors.h"
#include "host/registry/i18n.h"
#include "platform/locale_text.h"

namespace host {
namespace {

// Gives the words for the brackets of the kInTheWay message: with kPipe that reads "... is not
// docreg's (a named pipe); ...". kNone leaves the switch for the general phrase, so the brackets
// are never left empty.
std::string Holder(platform::TargetRefused::Holder holder) {
  using H = platform::TargetRefused::Holder;
  switch (holder) {
    case H::kFolder: return Tr("a folder");
    case H::kPipe: return Tr("a named pipe");
    case H::kSocket: return Tr("a socket");
    case H::kDevice: return Tr("a device");
    case H::kLink: return Tr("a symbolic link");
    case H::kOthersFile: return Tr("another user's file");
    case H::kSecondName: return Tr("a file with more names than this one");
    case H::kNone: break;
  }
  return Tr("not a file of docreg's");
}

// The phrases with "it" rely on the caller having named the target just before. Those that fill in
// e.file() name the path the exception carries, since the name the user gave is not passed here.
std::string Refusal(const platform::TargetRefused& e) {
  using R = platform::TargetRefused::Reason;
  switch (e.reason()) {
    case R::kNoFolder: return Fill(Tr("there is no folder {}"), {FromLocale(e.file())});
    case R::kFolder: return Tr("it is a folder");
    case R::kPipe: return Tr("it is a named pipe");
    case R::kSocket: return Tr("it is a socket");
    case R::kDevice: return Tr("it is a device");
    case R::kDanglingLink:
      return Fill(Tr("it is a symbolic link to {}, which does not exist"), {FromLocale(e.file())});
    case R::kForeignLink:
      return Fill(Tr("{} is a symbolic link that another user made in a shared folder; docreg "
                     "does not follow it"),
                  {FromLocale(e.file())});
    case R::kOthersInShared:
      return Tr("it is another user's file in a shared folder, which only that user may replace");
    case R::kReadOnly: return Tr("it is read-only");
    case R::kFolderReadOnly: return Tr("its folder is read-only");
    case R::kInTheWay:
      return Fill(Tr("{} is in the way and is not docreg's ({}); remove it or choose another file"),
                  {FromLocale(e.file()), Holder(e.holder())});
  }
  // Reached only by a reason without a case above, so that the caller's sentence still gets an
  // ending.
  return Tr("it cannot be written");
}

}  // namespace

std::string FileReason(int error) {
  switch (error) {
    case ENOSPC:
    // A used-up quota reads like a full disk: EDQUOT and ENOSPC give the same text.
    case EDQUOT: return Tr("the disk is full");
    case EACCES:
    case EPERM: return Tr("permission denied");
    case EROFS: return Tr("the disk is read-only");
    case ENAMETOOLONG: return Tr("the name is too long");
    default: return platform::SystemErrorText(error);
  }
}

std::string WhyNotTarget(const std::exception& error, const std::string& given) {
  // The specific types are tried before the plain FileError, whose branch gives only the error
  // number's reason and would lose the advice or the file name.
  if (const auto* e = dynamic_cast<const platform::TargetRefused*>(&error)) return Refusal(*e);
  if (dynamic_cast<const platform::TargetBusy*>(&error))
    return Fill(Tr("another docreg is exporting to {}; try again when it has ended"),
                {FromLocale(given)});
  if (const auto* e = dynamic_cast<const platform::RepairFailed*>(&error))
    return Fill(Tr("an earlier export of {} was ended before it was complete, and what it left "
                   "cannot be undone: {}"),
                {FromLocale(given), FileReason(e->error())});
  if (const auto* e = dynamic_cast<const platform::FileError*>(&error))
    return FileReason(e->error());
  // Any other exception is told by its own message.
  return MessageOf(error);
}

std::string RepairedText(platform::Repaired repaired, const std::string& given) {
  switch (repaired) {
    case platform::Repaired::kPutBack:
      return Fill(Tr("an earlier export of {} was ended before it was complete; {} holds again "
                     "what it held before that export"),
                  {FromLocale(given), FromLocale(given)});
    case platform::Repaired::kRemovedNew:
      return Fill(Tr("an earlier export of {} was ended before it was complete; the workbook it "
                     "left was removed"),
                  {FromLocale(given)});
    case platform::Repaired::kNothing: break;
  }
  return "";
}

// A file that was new had no earlier contents, so undoing means removing it. Otherwise the message
// also gives the path of the kept copy, where the user can find what the file held.
std::string RestoreError(const platform::KeptFile& kept, const platform::FileError& error,
                         const std::string& given) {
  if (kept.WasNew())
    return Fill(Tr("cannot remove the incomplete {}: {}"),
                {FromLocale(given), FileReason(error.error())});
  return Fill(Tr("cannot put back what {} held: {}; it is in {}"),
              {FromLocale(given), FileReason(error.error()), FromLocale(kept.kept())});
}

}  // namespace host
