/*
 * Say, Tell and PutLine all write through Put, sharing one quiet flag and one optional list of
 * collected lines.
 */
#include "host/program/say.h"

#include <cstdio>

#include "host/registry/i18n.h"

namespace host {
namespace {
bool quiet = false;
// Not owned: the list must outlive the collecting, which a null pointer ends.
std::vector<std::string>* told = nullptr;
}  // namespace

void CollectTold(std::vector<std::string>* lines) { told = lines; }

void PutLine(const std::string& line) {
  Put(line + "\n");
  if (told) told->push_back(line);
}

void SetQuiet(bool q) { quiet = q; }
bool Quiet() { return quiet; }

void Put(const std::string& text) {
  const std::string out = ToLocale(text);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void Say(const std::string& line) {
  Put("docreg: " + line + "\n");
  // Kept without prefix or line end.
  if (told) told->push_back(line);
}

void Tell(const std::string& line) {
  if (!quiet) Say(line);
}

}  // namespace host
