// Runs the real ypf binary as a user would: in a fresh scratch directory that
// holds the archive as game.ypf, with the archive's relative path on the command
// line, and reports what the run printed and what the directory holds after it.
#ifndef TARNVOLE_TESTS_YPF_YPF_FIXTURE_H_
#define TARNVOLE_TESTS_YPF_YPF_FIXTURE_H_

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tools/archive_writer.h"

namespace ypf {

using Tree = std::map<std::string, std::string>;

inline std::string ypf_binary() { return YPF_BINARY_PATH; }

// The usage and hint that every wrong command line ends with.
constexpr char TRY_LINE[] = "Try 'ypf --help' for more information.\n";

struct YpfRun {
  testing_support::RunResult run;
  Tree tree;  // the scratch directory after the run, game.ypf left out
};

// A scratch directory with the archive in it as game.ypf.
struct YpfScratch {
  testing_support::TempDir root;
  explicit YpfScratch(const std::string& archive_bytes) {
    testing_support::write_file(root / "game.ypf", archive_bytes);
  }
  explicit YpfScratch(const ArchiveSpec& spec) : YpfScratch(build_archive(spec)) {}

  // Runs "ypf args..." in the scratch directory.
  YpfRun run(const std::vector<std::string>& args,
             testing_support::RunOptions options = testing_support::RunOptions()) const {
    std::vector<std::string> argv = {"ypf"};
    argv.insert(argv.end(), args.begin(), args.end());
    options.directory = root.path;
    YpfRun result;
    result.run = testing_support::run_program(ypf_binary(), argv, options);
    result.tree = testing_support::list_tree(root.path, {"game.ypf"});
    return result;
  }
};

inline YpfRun run_ypf(const ArchiveSpec& spec, const std::vector<std::string>& args) {
  return YpfScratch(spec).run(args);
}

inline YpfRun run_ypf_bytes(const std::string& archive, const std::vector<std::string>& args) {
  return YpfScratch(archive).run(args);
}

// stderr of a -v run that completed, without its last line, the summary
// ("ypf: 5 files, 5.6 KiB in 0.01 s"); without one, it says so, so that a
// comparison fails.
inline std::string without_summary(const std::string& err) {
  static const std::regex SUMMARY(
      "ypf: [0-9]+ files?, [0-9.]+ (B|KiB|MiB|GiB|TiB) in [0-9]+\\.[0-9]{2} s\n");
  const size_t start = err.size() < 2 ? 0 : err.rfind('\n', err.size() - 2);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  if (err.empty() || !std::regex_match(err.substr(from), SUMMARY)) {
    return err + "[no summary line]\n";
  }
  return err.substr(0, from);
}

// The same tree with every path put below prefix, as -C prefix would write it.
inline Tree below(const std::string& prefix, const Tree& tree) {
  Tree out;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i] == '/') out[prefix.substr(0, i + 1)] = "";
  }
  out[prefix + "/"] = "";
  for (const auto& [name, data] : tree) out[prefix + "/" + name] = data;
  return out;
}

// The example archive's files as extract writes them by default.
inline Tree example_tree() {
  std::string script;
  for (int i = 0; i < 200; ++i) script += "say \"line " + std::to_string(i) + " of the script\"\n";
  return {
      {"readme.txt", "Extracted by tarnvole.\nEvery file below came out of example.ypf.\n"},
      {"scripts/", ""},
      {"scripts/intro.txt", script},
      {"data/", ""},
      {"data/levels/", ""},
      {"data/levels/one.dat", std::string("\x01\x02\x03\x04", 4)},
      {"表示/", ""},
      {"表示/画面.txt", "A name in Shift-JIS.\n"},
      {"empty.txt", ""},
  };
}

}  // namespace ypf

#endif  // TARNVOLE_TESTS_YPF_YPF_FIXTURE_H_
