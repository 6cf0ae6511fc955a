#include "extract/stack.h"

#include <algorithm>
#include <utility>

#include "team/team.h"

namespace ypf {

size_t layer_of(const Stack& stack, size_t i) {
  return static_cast<size_t>(std::upper_bound(stack.layer_end.begin(), stack.layer_end.end(), i) -
                             stack.layer_end.begin());
}

namespace {

// The stack's entries while it is made: every layer's, one after another, each
// entry's index being its position here so that the library's checks, which name
// entries by index, name them uniquely; table_index keeps the table's.
struct Combined {
  std::vector<PlannedEntry> entries;
  std::vector<uint32_t> table_index;
  std::vector<size_t> layer_end;

  size_t layer(size_t i) const {
    return static_cast<size_t>(std::upper_bound(layer_end.begin(), layer_end.end(), i) -
                               layer_end.begin());
  }
  // Keeps the entries that keep says to, in order, and numbers them anew.
  template <typename Keep>
  void keep_if(Keep keep) {
    size_t kept = 0;
    size_t layer = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      while (layer < layer_end.size() && layer_end[layer] <= i) layer_end[layer++] = kept;
      if (!keep(i)) continue;
      entries[kept] = entries[i];
      entries[kept].index = static_cast<uint32_t>(kept);
      table_index[kept] = table_index[i];
      ++kept;
    }
    while (layer < layer_end.size()) layer_end[layer++] = kept;
    entries.resize(kept);
    table_index.resize(kept);
  }
};

}  // namespace

void stack_layers(std::vector<StackLayer>* layers, Stack* stack, std::vector<LeftOut>* left_out,
                  std::vector<StackCollision>* collisions, Team* team) {
  Combined all;
  size_t total = 0;
  for (const StackLayer& layer : *layers) total += layer.entries.size();
  all.entries.reserve(total);
  all.table_index.reserve(total);
  // What plan_entries found wrong with an entry is left out as extraction would
  // refuse it; a layer is let go of once it is copied.
  for (size_t k = 0; k < layers->size(); ++k) {
    StackLayer& layer = (*layers)[k];
    size_t next_problem = 0;
    for (const PlannedEntry& e : layer.entries) {
      while (next_problem < layer.problems.size() && layer.problems[next_problem].index < e.index) {
        ++next_problem;
      }
      if (next_problem < layer.problems.size() && layer.problems[next_problem].index == e.index) {
        left_out->push_back({k, layer.problems[next_problem]});
        continue;
      }
      all.table_index.push_back(e.index);
      all.entries.push_back(e);
      all.entries.back().index = static_cast<uint32_t>(all.entries.size() - 1);
    }
    all.layer_end.push_back(all.entries.size());
    layer.entries = {};
    layer.problems = {};
  }

  // Names that no file can have, and files that stand where another entry, of any
  // layer, needs a directory.
  std::vector<Failure> problems;
  check_paths(all.entries, &problems, team);
  if (!problems.empty()) {
    std::vector<bool> refused(all.entries.size(), false);
    std::sort(problems.begin(), problems.end(),
              [](const Failure& a, const Failure& b) { return a.index < b.index; });
    for (Failure& problem : problems) {
      if (refused[problem.index]) continue;
      refused[problem.index] = true;
      const size_t k = all.layer(problem.index);
      if (problem.kind == FailureKind::PATH_CLASH) {
        problem.other_index = all.table_index[problem.other_index];
      }
      problem.index = all.table_index[problem.index];
      left_out->push_back({k, problem});
    }
    // The problems were added in layer order by the walk above; these come after
    // them, so the whole is put back in layer, then table order.
    std::stable_sort(left_out->begin(), left_out->end(), [](const LeftOut& a, const LeftOut& b) {
      return a.layer != b.layer ? a.layer < b.layer : a.problem.index < b.problem.index;
    });
    all.keep_if([&](size_t i) { return !refused[i]; });
  }

  // Of the entries that write one file the last stands, as extraction in layer
  // order leaves it.
  std::vector<uint32_t> earlier;
  link_same_files(all.entries, &earlier, team);
  if (!earlier.empty()) {
    std::vector<Collision> found;
    find_collisions(all.entries, earlier, &found);
    for (const Collision& c : found) {
      const size_t k = all.layer(c.index);
      if (k != all.layer(c.other)) continue;
      StackCollision collision{k, all.entries[c.index], all.entries[c.other]};
      collision.later.index = all.table_index[c.index];
      collision.earlier.index = all.table_index[c.other];
      collisions->push_back(collision);
    }
    std::vector<bool> replaced(all.entries.size(), false);
    for (uint32_t other : earlier) {
      if (other != NO_ENTRY) replaced[other] = true;
    }
    earlier = {};
    all.keep_if([&](size_t i) { return !replaced[i]; });
  }
  for (size_t i = 0; i < all.entries.size(); ++i) all.entries[i].index = all.table_index[i];
  stack->entries = std::move(all.entries);
  stack->layer_end = std::move(all.layer_end);
}

}  // namespace ypf
