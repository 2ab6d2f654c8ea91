#include "host/program/say.h"

#include <cstdio>

namespace host {
namespace {
bool quiet = false;
}  // namespace

void SetQuiet(bool q) { quiet = q; }
bool Quiet() { return quiet; }

void Put(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void Say(const std::string& line) { Put("docreg: " + line + "\n"); }

void Tell(const std::string& line) {
  if (!quiet) Say(line);
}

}  // namespace host
