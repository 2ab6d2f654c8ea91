// What docreg tells its user: every line goes to standard error, so that standard output carries
// only what a command was asked for (a workbook, the list of plug-ins, --help), and cron mails
// nothing when an export goes as planned under --quiet.
#pragma once

#include <string>

namespace host {

// With --quiet only errors are told.
void SetQuiet(bool quiet);
bool Quiet();

// Tells "docreg: LINE": an error, a stop, or a loss that the user must know of; also with
// --quiet.
void Say(const std::string& line);
// Tells "docreg: LINE": news of a run that goes as planned (the plug-in's name, the saved file,
// a replaced character); not with --quiet.
void Tell(const std::string& line);
// Writes `text` (UTF-8) to standard error in the locale's character set, without a prefix or a
// line end.
void Put(const std::string& text);

}  // namespace host
