/*
 * Splits text at '\n' and joins it again; joining the split lines restores the text exactly. A
 * '\r' stays on its line.
 */
#include "common/text_lines.h"

namespace common {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) {
      // Runs even when nothing is left: "a\n" gives "a" and "", and empty text gives one empty
      // line.
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text.push_back('\n');
    text += lines[i];
  }
  return text;
}

}  // namespace common
