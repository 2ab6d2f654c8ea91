// What the tests of docreg's files share: the bytes of a file, registries of a given size or with
// a fault, and waits on a running export, each bounded.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "process.h"

namespace host_testing {

// What `path` holds, "<absent>" when nothing has that name (a link is followed).
std::string Bytes(const std::string& path);
void Write(const std::string& path, const std::string& text);
// The inode `path` names (a link followed), 0 when none.
ino_t Inode(const std::string& path);
// The permissions of `path` (07777), a link not followed; -1 when absent.
int Mode(const std::string& path);

// Waits (at most 15 s) until `path` is no longer the file `before` (0: none): the first save of
// the run, after which the documents are walked.
bool WaitForFirstSave(const std::string& path, ino_t before);
// Waits (at most 15 s) until the run's standard error holds `text`.
bool WaitForText(Background& run, const std::string& text);
// Waits (at most 15 s) until `folder` holds a name that holds one of `fragments`.
bool WaitForName(const std::string& folder, const std::vector<std::string>& fragments);

// A registry of `n` generated documents, made once for every test that needs one that size.
const std::string& Generated(int n);
// The SQL of a registry whose third document has a deadline that is no date: the export ends in
// an error after its first save.
std::string BadDeadline();

}  // namespace host_testing
