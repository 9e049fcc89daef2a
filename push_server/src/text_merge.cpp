#include "text_merge.h"

#include <algorithm>
#include <string_view>

#include <dtl/dtl.hpp>

#include "common/text_lines.h"

namespace push_server {
namespace {

using Lines = std::vector<std::string>;
using common::join_lines;
using common::split_lines;

// One changed stretch of one side: base lines [start, end) replaced by `lines`.
struct Hunk {
  std::size_t start = 0;
  std::size_t end = 0;
  Lines lines;
  int side = 0;
};

std::vector<Hunk> hunks_of(const Lines& base, const Lines& other, int side) {
  dtl::Diff<std::string, Lines> diff(base, other);
  diff.compose();
  std::vector<Hunk> hunks;
  std::size_t at = 0;
  bool open = false;
  for (const auto& [line, info] : diff.getSes().getSequence()) {
    if (info.type == dtl::SES_COMMON) {
      open = false;
      ++at;
      continue;
    }
    if (!open) {
      hunks.push_back(Hunk{at, at, {}, side});
      open = true;
    }
    if (info.type == dtl::SES_DELETE) {
      ++at;
      hunks.back().end = at;
    } else {
      hunks.back().lines.push_back(line);
    }
  }
  return hunks;
}

// Base lines [start, end) of `side_lines` applied over base: the text one side has there.
std::string side_text(const Lines& base, const std::vector<const Hunk*>& hunks, std::size_t start, std::size_t end) {
  Lines out;
  std::size_t at = start;
  for (const Hunk* h : hunks) {
    for (; at < h->start; ++at) out.push_back(base[at]);
    out.insert(out.end(), h->lines.begin(), h->lines.end());
    at = std::max(at, h->end);
  }
  for (; at < end && at < base.size(); ++at) out.push_back(base[at]);
  return join_lines(out);
}

// Groups hunks of both sides that overlap or touch; a group changed by both sides in different
// ways is one conflicting place.
std::vector<MergePlace> conflict_places(const Lines& base, const Lines& current, const Lines& mine) {
  auto all = hunks_of(base, current, 0);
  auto theirs = hunks_of(base, mine, 1);
  all.insert(all.end(), theirs.begin(), theirs.end());
  std::sort(all.begin(), all.end(), [](const Hunk& a, const Hunk& b) { return a.start < b.start; });

  std::vector<MergePlace> places;
  std::size_t i = 0;
  while (i < all.size()) {
    std::size_t start = all[i].start, end = all[i].end;
    std::vector<const Hunk*> group{&all[i]};
    std::size_t j = i + 1;
    for (; j < all.size() && all[j].start <= end; ++j) {
      end = std::max(end, all[j].end);
      group.push_back(&all[j]);
    }
    std::vector<const Hunk*> side0, side1;
    for (const Hunk* h : group) (h->side == 0 ? side0 : side1).push_back(h);
    if (!side0.empty() && !side1.empty()) {
      auto server = side_text(base, side0, start, end);
      auto mine_text = side_text(base, side1, start, end);
      if (server != mine_text) places.push_back(MergePlace{start + 1, std::move(server), std::move(mine_text)});
    }
    i = j;
  }
  return places;
}

}  // namespace

MergeOutcome merge_texts(const std::string& base, const std::string& current, const std::string& mine) {
  MergeOutcome outcome;
  if (mine == base || mine == current) {
    outcome.clean = true;
    outcome.text = current;
    return outcome;
  }
  if (current == base) {
    outcome.clean = true;
    outcome.text = mine;
    return outcome;
  }
  Lines base_lines = split_lines(base), current_lines = split_lines(current), mine_lines = split_lines(mine);

  // Lines that all three share at the start and at the end take no part in the merge; leaving
  // them out keeps the diffs small for the usual edit of a long note.
  std::size_t prefix = 0;
  const std::size_t shortest = std::min({base_lines.size(), current_lines.size(), mine_lines.size()});
  while (prefix < shortest && base_lines[prefix] == current_lines[prefix] && base_lines[prefix] == mine_lines[prefix]) ++prefix;
  std::size_t suffix = 0;
  auto from_end = [](const Lines& l, std::size_t k) -> const std::string& { return l[l.size() - 1 - k]; };
  while (suffix < shortest - prefix && from_end(base_lines, suffix) == from_end(current_lines, suffix) &&
         from_end(base_lines, suffix) == from_end(mine_lines, suffix)) {
    ++suffix;
  }
  const Lines head(base_lines.begin(), base_lines.begin() + static_cast<std::ptrdiff_t>(prefix));
  const Lines tail(base_lines.end() - static_cast<std::ptrdiff_t>(suffix), base_lines.end());
  auto middle = [&](const Lines& l) {
    return Lines(l.begin() + static_cast<std::ptrdiff_t>(prefix), l.end() - static_cast<std::ptrdiff_t>(suffix));
  };
  base_lines = middle(base_lines);
  current_lines = middle(current_lines);
  mine_lines = middle(mine_lines);

  // Diff3(a, b, c) merges the changes b->a and b->c.
  dtl::Diff3<std::string, Lines> diff3(mine_lines, base_lines, current_lines);
  diff3.compose();
  if (diff3.merge()) {
    Lines merged = head;
    auto body = diff3.getMergedSequence();
    merged.insert(merged.end(), body.begin(), body.end());
    merged.insert(merged.end(), tail.begin(), tail.end());
    outcome.clean = true;
    outcome.text = join_lines(merged);
    return outcome;
  }
  outcome.places = conflict_places(base_lines, current_lines, mine_lines);
  for (auto& place : outcome.places) place.line += prefix;
  if (outcome.places.empty()) outcome.places.push_back(MergePlace{prefix + 1, join_lines(current_lines), join_lines(mine_lines)});
  return outcome;
}

}  // namespace push_server
