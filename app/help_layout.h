// The options part of --help, laid out for a terminal in any language:
// Qt's parser measures a description in characters and breaks it only at
// spaces, so a Chinese description (two columns a character, no spaces)
// ran far past the terminal's width.
#pragma once

#include <string>
#include <vector>

namespace quibo {

struct HelpOption {
  std::string names;        // "-h, --help", "--service <ADDRESS>"
  std::string description;  // UTF-8, one paragraph
};

// "Options:" lines: two spaces, the names padded to the longest, a space,
// and the description wrapped to 79 columns, its further lines indented
// under its first. Width counts East Asian wide characters as two columns;
// a line breaks at a space or between wide characters, never before
// closing punctuation (，。）…) nor after opening punctuation (（“…).
// A word longer than a line stands whole on a line of its own. Each line
// ends in "\n".
[[nodiscard]] std::string OptionsHelp(const std::vector<HelpOption>& options);

}  // namespace quibo
