// The line ends of the plug-in's messages as the terminal and the desktop show them.
#pragma once

#include <string>

namespace host {

// `text` with CR LF and a lone CR, the message boxes' line ends, as LF.
inline std::string WithLineFeeds(std::string text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') continue;
    if (i + 1 < text.size() && text[i + 1] == '\n')
      text.erase(i, 1);
    else
      text[i] = '\n';
  }
  return text;
}

}  // namespace host
