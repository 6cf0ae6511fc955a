// A child that starts up as the programs do, with their start-up steps, and then
// raises the fault its argument names: divide, access, throw or stack.
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

// Read at run time, so that the compiler can see no zero divisor or null store.
volatile int zero = 0;
int* volatile nowhere = nullptr;

// Endless on purpose: the stack overflow is the fault.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  return recurse(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* fault = argv[1];
  if (std::strcmp(fault, "divide") == 0) return 100 / zero;
  if (std::strcmp(fault, "access") == 0) return *nowhere = 1;
  if (std::strcmp(fault, "throw") == 0) throw std::runtime_error("nobody catches this");
  if (std::strcmp(fault, "stack") == 0) return recurse(0);
  return 3;
}
