#pragma once
// A text as lines and back, for the line-based merges of the shared note (client and server).

#include <string>
#include <vector>

namespace common {

// "a\nb" -> {"a", "b"}; "a\n" -> {"a", ""}; "" -> {""}. join_lines(split_lines(t)) == t for every t.
std::vector<std::string> split_lines(const std::string& text);

// The lines joined with '\n', no newline after the last.
std::string join_lines(const std::vector<std::string>& lines);

}  // namespace common
