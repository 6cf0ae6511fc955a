// Runs the real tarnvole binary where the system works against it: the archive
// at ROOT/game.ypf (or whatever the test puts there) and the output directory
// ROOT/out, ROOT being a fresh scratch directory, with the run's limits and user
// chosen by the test. A run as another user runs a copy of the binary in ROOT.
#ifndef TARNVOLE_TESTS_FAULTS_FAULT_FIXTURE_H_
#define TARNVOLE_TESTS_FAULTS_FAULT_FIXTURE_H_

#include <ftw.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/test_support.h"

namespace ypf {

// The id that tests run the binary as when they themselves run as root.
constexpr int UNPRIVILEGED_UID = 65534;

struct FaultScratch {
  testing_support::TempDir root;
  std::string archive = root / "game.ypf";
  std::string out = root / "out";
  std::string binary = testing_support::tarnvole_binary();  // what run_in runs
  FaultScratch() { mkdir(out.c_str(), 0777); }
};

// Runs tarnvole in the output directory on ../game.ypf.
inline testing_support::RunResult run_in(const FaultScratch& scratch,
                                         testing_support::RunOptions options = {}) {
  options.directory = scratch.out;
  return testing_support::run_program(scratch.binary, {"tarnvole", "../game.ypf"}, options);
}

// Runs "ypf extract -j jobs ../game.ypf" in the output directory, for the cases that
// both programs must meet alike.
inline testing_support::RunResult run_ypf_extract_in(const FaultScratch& scratch,
                                                     const std::string& jobs,
                                                     testing_support::RunOptions options = {}) {
  options.directory = scratch.out;
  return testing_support::run_program(YPF_BINARY_PATH,
                                      {"ypf", "extract", "-v", "-j", jobs, "../game.ypf"}, options);
}

inline int give_to_unprivileged(const char* path, const struct stat*, int, struct FTW*) {
  return lchown(path, UNPRIVILEGED_UID, UNPRIVILEGED_UID);
}

// Why the unprivileged user cannot run program in directory, or "" when it can,
// asked of the system by a child that has become that user.
inline std::string unprivileged_cannot_run(const std::string& program,
                                           const std::string& directory) {
  pid_t pid = fork();
  if (pid < 0) return std::string("cannot fork: ") + std::strerror(errno);
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(UNPRIVILEGED_UID) != 0 ||
        setuid(UNPRIVILEGED_UID) != 0) {
      _exit(1);
    }
    if (access(directory.c_str(), W_OK | X_OK) != 0) _exit(2);
    _exit(access(program.c_str(), X_OK) == 0 ? 0 : 3);
  }
  int wstatus = 0;
  if (!testing_support::wait_until(pid, 10, &wstatus)) {
    kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
    return "the check of what the unprivileged user may do did not end";
  }
  const std::string user = "uid " + std::to_string(UNPRIVILEGED_UID);
  switch (WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1) {
    case 0:
      return "";
    case 1:
      return "cannot switch to " + user;
    case 2:
      return user + " cannot enter and write " + directory +
             " (is $TMPDIR in a directory closed to other users?)";
    case 3:
      return user + " cannot run " + program;
    default:
      return "the check of what the unprivileged user may do failed";
  }
}

// Gives directory, and all in it, to the unprivileged user, with a copy of program
// there, at *copy, that the user may run: the build tree may lie where that user
// cannot enter, such as under /root or in a folder of mode 0700. Returns why that
// cannot be done, for the test to skip, or "".
inline std::string hand_to_unprivileged(const std::string& directory, std::string program,
                                        std::string* copy) {
  // program is taken by value, so that copy may be the very string the caller passed.
  *copy = directory + "/" + program.substr(program.rfind('/') + 1);
  std::error_code error;
  std::filesystem::copy_file(program, *copy, std::filesystem::copy_options::overwrite_existing,
                             error);
  if (error) return "cannot copy " + program + ": " + error.message();
  if (chmod(copy->c_str(), 0755) != 0) {
    return "cannot make the copy of " + program + " executable: " + std::strerror(errno);
  }
  if (nftw(directory.c_str(), give_to_unprivileged, 16, FTW_PHYS) != 0) {
    return "cannot give " + directory + " to uid " + std::to_string(UNPRIVILEGED_UID) + ": " +
           std::strerror(errno);
  }
  return unprivileged_cannot_run(*copy, directory);
}

// Root ignores file permissions, so a root test runs the binary as an unprivileged
// user, who is given the scratch directory and a copy of the binary in it; other
// users run the binary as themselves. Sets options->uid, and scratch->binary to the
// copy; returns why the unprivileged user cannot run it, for the test to skip, or "".
inline std::string permissions_hold_for(FaultScratch* scratch,
                                        testing_support::RunOptions* options) {
  if (geteuid() != 0) return "";
  std::string copy;
  std::string cannot = hand_to_unprivileged(scratch->root.path, scratch->binary, &copy);
  if (!cannot.empty()) return cannot;
  scratch->binary = copy;
  options->uid = UNPRIVILEGED_UID;
  return "";
}

}  // namespace ypf

#endif  // TARNVOLE_TESTS_FAULTS_FAULT_FIXTURE_H_
