// A stack of planned archives, as a game reads its patch archives over its base
// ones: later archives override earlier ones entry by entry, and what stands is
// the tree that extracting them one after another would leave, less the entries
// that extraction would refuse. ypf list --stack prints it and ypf mount serves
// it. The stack holds copies of the layers' planned entries, which still point
// into their archives' tables: the archives must outlive the stack.
#ifndef TARNVOLE_EXTRACT_STACK_H_
#define TARNVOLE_EXTRACT_STACK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "extract/failure.h"
#include "extract/plan.h"

namespace ypf {

struct Team;

// One archive of the stack as plan_entries left it, walked whole.
struct StackLayer {
  std::vector<PlannedEntry> entries;
  std::vector<Failure> problems;  // plan_entries', in table order
};

// What stands: every entry whose file no later entry replaces, layer by layer and
// in table order within each layer, with its table index. Each names a file that
// no other entry of the stack names.
struct Stack {
  std::vector<PlannedEntry> entries;
  // entries of layer k are [layer_end[k - 1], layer_end[k]); one per layer.
  std::vector<size_t> layer_end;
};

// The layer of the stack's entry at position i.
size_t layer_of(const Stack& stack, size_t i);

// An entry left out of the stack: its layer and what extraction would refuse it
// for (any problem of plan_entries, an empty name, the name of a directory, or a
// file that is another entry's directory, in any layer: the directory stands).
struct LeftOut {
  size_t layer = 0;
  Failure problem;
};

// An entry that replaces an earlier entry's file of the same layer under another
// stored name, as extraction warns of it; a later layer overrides silently.
struct StackCollision {
  size_t layer = 0;
  PlannedEntry later;
  PlannedEntry earlier;
};

// Stacks the layers, first to last, into *stack, emptying each layer on the way so
// that the plan is held about once. Appends what is left out and the collisions,
// each in layer order, then table order. A large stack is checked and linked on
// the team's members, if any.
void stack_layers(std::vector<StackLayer>* layers, Stack* stack, std::vector<LeftOut>* left_out,
                  std::vector<StackCollision>* collisions, Team* team = nullptr);

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_STACK_H_
