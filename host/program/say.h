// What docreg tells its user: every line goes to standard error, so that standard output carries
// only what a command was asked for (a workbook, the list of plug-ins, --help), and cron mails
// nothing when an export goes as planned under --quiet.
#pragma once

#include <string>
#include <vector>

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
// Writes "LINE" and a line end, as Say does without its prefix (a line that has one).
void PutLine(const std::string& line);

// While `lines` is not null, every line that Say and PutLine tell is added to it too (for a
// message box: a clerk who started docreg from the desktop's menu sees no terminal).
void CollectTold(std::vector<std::string>* lines);

// Writes `text` (UTF-8) to standard error in the locale's character set, without a prefix or a
// line end.
void Put(const std::string& text);

}  // namespace host
