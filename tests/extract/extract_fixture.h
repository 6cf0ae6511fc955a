// Runs the real tarnvole binary on an archive built in the test, the way a user
// would: the archive beside an empty output directory, tarnvole started in that
// directory with the archive's relative path.
#ifndef TARNVOLE_TESTS_EXTRACT_EXTRACT_FIXTURE_H_
#define TARNVOLE_TESTS_EXTRACT_EXTRACT_FIXTURE_H_

#include <sys/stat.h>

#include <map>
#include <string>

#include "tests/support/test_support.h"
#include "tools/archive_writer.h"

namespace ypf {

struct Extraction {
  testing_support::RunResult run;
  std::map<std::string, std::string> out;      // what the output directory holds
  std::map<std::string, std::string> outside;  // all else in the scratch directory
};

// The archive is written as ROOT/game.ypf and extracted in ROOT/out, ROOT being a
// fresh scratch directory; prepare runs first, in ROOT, to lay files beforehand.
template <typename Prepare>
Extraction extract_bytes(const std::string& archive, Prepare prepare) {
  testing_support::TempDir root;
  testing_support::write_file(root / "game.ypf", archive);
  mkdir((root / "out").c_str(), 0777);
  prepare(root.path);
  Extraction result;
  result.run = testing_support::run_tarnvole(root / "out", {"../game.ypf"});
  result.out = testing_support::list_tree(root / "out");
  result.outside = testing_support::list_tree(root.path, {"game.ypf", "out"});
  return result;
}

inline Extraction extract_bytes(const std::string& archive) {
  return extract_bytes(archive, [](const std::string&) {});
}

inline Extraction extract(const ArchiveSpec& spec) { return extract_bytes(build_archive(spec)); }

}  // namespace ypf

#endif  // TARNVOLE_TESTS_EXTRACT_EXTRACT_FIXTURE_H_
