// What docreg tells the user of the files of an export: the platform's file modules report
// their failures as structured errors (platform/file_env.h, export_target.h, kept_file.h), and
// these word them in the user's language.
#pragma once

#include <string>

#include "platform/export_target.h"
#include "platform/file_env.h"
#include "platform/kept_file.h"

namespace host {

// Why a file operation failed, for a message: "the disk is full", "permission denied", ...
std::string FileReason(int error);

// Why the file `given` cannot be the target of an export (after "cannot write FILE: "), for
// what the file modules raised about it: a refusal, a live run's lock, what a killed run left
// and cannot be undone, a copy that cannot be kept, or a failure to look.
std::string WhyNotTarget(const std::exception& error, const std::string& given);

// What was undone of a killed export of `given`, for the user; empty when nothing.
std::string RepairedText(platform::Repaired repaired, const std::string& given);

// The error of a kept file that could not be put back (KeptFile::Restore).
std::string RestoreError(const platform::KeptFile& kept, const platform::FileError& error,
                         const std::string& given);

}  // namespace host
