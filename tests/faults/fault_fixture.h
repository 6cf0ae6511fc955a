// Runs the real tarnvole binary where the system works against it: the archive
// at ROOT/game.ypf (or whatever the test puts there) and the output directory
// ROOT/out, ROOT being a fresh scratch directory, with the run's limits and user
// chosen by the test.
#ifndef TARNVOLE_TESTS_FAULTS_FAULT_FIXTURE_H_
#define TARNVOLE_TESTS_FAULTS_FAULT_FIXTURE_H_

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_support.h"

namespace ypf {

// The id that tests run the binary as when they themselves run as root.
constexpr int UNPRIVILEGED_UID = 65534;

struct FaultScratch {
  testing_support::TempDir root;
  std::string archive = root / "game.ypf";
  std::string out = root / "out";
  FaultScratch() { mkdir(out.c_str(), 0777); }
};

// Runs tarnvole in the output directory on ../game.ypf.
inline testing_support::RunResult run_in(const FaultScratch& scratch,
                                         testing_support::RunOptions options = {}) {
  options.directory = scratch.out;
  return testing_support::run_program(testing_support::tarnvole_binary(),
                                      {"tarnvole", "../game.ypf"}, options);
}

inline int give_to_unprivileged(const char* path, const struct stat*, int, struct FTW*) {
  return lchown(path, UNPRIVILEGED_UID, UNPRIVILEGED_UID);
}

// Root ignores file permissions, so a root test runs the binary as an unprivileged
// user, who is given the scratch directory; other users run it as themselves.
// Returns the uid for RunOptions.
inline int permissions_hold_for(const FaultScratch& scratch) {
  if (geteuid() != 0) return -1;
  nftw(scratch.root.path.c_str(), give_to_unprivileged, 16, FTW_PHYS);
  return UNPRIVILEGED_UID;
}

}  // namespace ypf

#endif  // TARNVOLE_TESTS_FAULTS_FAULT_FIXTURE_H_
