// tarnvole: writes every file of one YPF archive below the working directory.
#include <cstdio>

#include "extract/extract.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "tarnvole v1.1 by quembrit\n\n");
    // A program started with no argv[0] at all still gets its usage line.
    std::fprintf(stderr, "usage: %s <input.ypf>\n", argc > 0 && argv[0] ? argv[0] : "tarnvole");
    return -1;
  }
  ypf::Failure failure;
  if (!ypf::extract_as_reached(argv[1], nullptr, &failure)) {
    std::fputs(ypf::describe_failure(failure, argv[1]).c_str(), stderr);
    return -1;
  }
  return 0;
}
