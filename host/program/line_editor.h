// The line that the save prompt reads on a terminal, with editing: the arrow keys, the keys of
// the user's editrc, the names typed before in this run, and Tab to complete a file name
// (libedit, the line editor of Debian's BSD-licensed tools).
#pragma once

#include <string>

#include "host/program/interrupt.h"

namespace host {

enum class Input { kLine, kEnd, kInterrupted };

// Shows `prompt` (in the terminal's character set) on standard error and reads one line from
// standard input, a terminal, into `line`, without its line end. The end of input (Ctrl-D on an
// empty line) gives kEnd; a signal since the caller's PromptScope began (Ctrl-C)
// kInterrupted, the terminal put back as it was.
Input EditLine(const PromptScope& scope, const std::string& prompt, std::string& line);

}  // namespace host
