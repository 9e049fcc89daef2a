#pragma once
// Line-by-line three-way merge of note texts (dtl's Diff3): the changes from `base` to
// `current` and from `base` to `mine` are combined when they touch different lines; otherwise
// the places where both sides changed overlapping lines are listed.

#include <cstddef>
#include <string>
#include <vector>

namespace push_server {

struct MergePlace {
  std::size_t line = 0;  // 1-based line of `base` where the place starts
  std::string server;    // the lines `current` has there
  std::string mine;      // the lines `mine` has there
};

struct MergeOutcome {
  bool clean = false;
  std::string text;                 // the merged text when clean
  std::vector<MergePlace> places;   // at least one when not clean
};

MergeOutcome merge_texts(const std::string& base, const std::string& current, const std::string& mine);

}  // namespace push_server
