/*
 * Splits texts into lines and lets dtl compare them. The merge returns early when one side is
 * unchanged and otherwise runs a three-way diff; the marking walks an edit script with one index
 * per text.
 */
#include "line_merge.h"

#include <dtl/dtl.hpp>

#include "common/text_lines.h"

namespace shared_note::detail {
namespace {

using Lines = std::vector<std::string>;
using common::join_lines;
using common::split_lines;

}  // namespace

std::optional<std::string> merge_lines(const std::string& base, const std::string& theirs, const std::string& mine) {
  // An untouched or identical local text adds nothing to theirs, so no diff is needed.
  if (mine == base || mine == theirs) return theirs;
  if (theirs == base) return mine;
  Lines base_lines = split_lines(base), their_lines = split_lines(theirs), my_lines = split_lines(mine);
  // Diff3(a, b, c) merges the changes b->a and b->c.
  dtl::Diff3<std::string, Lines> diff3(my_lines, base_lines, their_lines);
  diff3.compose();
  if (!diff3.merge()) return std::nullopt;
  return join_lines(diff3.getMergedSequence());
}

LineMarks differing_lines(const std::string& a, const std::string& b) {
  Lines a_lines = split_lines(a), b_lines = split_lines(b);
  LineMarks marks{std::vector<bool>(a_lines.size(), false), std::vector<bool>(b_lines.size(), false)};
  dtl::Diff<std::string, Lines> diff(a_lines, b_lines);
  diff.compose();
  std::size_t at_a = 0, at_b = 0;
  // For lines x, y against x, z: x advances both indexes to 1, then deleting y marks a[1] and
  // adding z marks b[1].
  for (const auto& [line, info] : diff.getSes().getSequence()) {
    (void)line;
    if (info.type == dtl::SES_COMMON) {
      ++at_a;
      ++at_b;
    } else if (info.type == dtl::SES_DELETE) {
      if (at_a < marks.a.size()) marks.a[at_a] = true;
      ++at_a;
    } else {
      if (at_b < marks.b.size()) marks.b[at_b] = true;
      ++at_b;
    }
  }
  return marks;
}

}  // namespace shared_note::detail
