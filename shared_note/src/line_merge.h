#pragma once
// Line-based comparison and three-way merge of note texts (dtl), used by the engine to keep text
// typed while a save was in flight, and by the difference window to mark the lines that differ.

#include <optional>
#include <string>
#include <vector>

namespace shared_note::detail {

// The changes from `base` to `theirs` and from `base` to `mine` combined; no value when both
// sides changed the same lines in different ways.
std::optional<std::string> merge_lines(const std::string& base, const std::string& theirs, const std::string& mine);

// For each line of `a` and of `b`: true when the line is not part of the common sequence of the
// two texts (a changed, removed or added line).
struct LineMarks {
  std::vector<bool> a, b;
};
LineMarks differing_lines(const std::string& a, const std::string& b);

}  // namespace shared_note::detail
