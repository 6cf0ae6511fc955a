/*
 * Runs the library's writer with a progress line attached, then turns its result into messages and
 * an exit status. Three callbacks feed one local Progress while the archive is written, and it is
 * stopped before the result is reported.
 */
#include "ypf/pack_run.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ypf/common.h"

namespace ypf_cli {

int run_pack(ypf::PackOptions* options, const PackRun& run) {
  Progress progress;
  start_progress(&progress, run.quiet ? ProgressMode::NEVER : run.progress, run.verbose);
  // The callbacks hold references to this call's locals, so options must not reach the writer
  // again after the return unless they are set anew.
  options->planned = [&](uint64_t files, uint64_t bytes) {
    plan_progress(&progress, files, bytes);
  };
  options->written = [&](const ypf::PackedFile& file) {
    advance_progress(&progress, file.size);
    // The archive itself may be what goes to stdout.
    if (run.verbose)
      print_above_progress(&progress, options->output == "-" ? stderr : stdout,
                           SHOWN_NAME(file.path.data(), file.path.size()) + "\n");
  };

  options->finishing = [&](bool copying) {
    wait_progress(&progress, copying ? "copying out" : "syncing");
  };

  ypf::PackResult result;
  bool complete = ypf::create_archive(*options, &result);
  // Stopped first, so that no tick redraws the line among the messages below.
  stop_progress(&progress);
  if (!run.quiet) {
    for (const ypf::PackProblem& warning : result.warnings) {
      print_message(ypf::describe_pack_problem(warning, SHOWN_NAME));
    }
  }
  if (complete && run.counts && !run.quiet) print_message(ypf::describe_counts(result.counts));
  if (run.verbose && complete) print_message(progress_summary(&progress));
  int status = finish_stdout();
  if (complete) {
    // The tree changed under the walk: the archive holds what stood, as tar's
    // "some files differ".
    for (const ypf::PackProblem& warning : result.warnings) {
      // The maximum keeps a higher status that finish_stdout already gave.
      if (ypf::is_walk_difference(warning.kind)) status = std::max(status, STATUS_DAMAGED);
    }
    return status;
  }
  for (const ypf::PackProblem& error : result.errors) {
    print_message(ypf::describe_pack_problem(error, SHOWN_NAME));
  }
  // The first error alone picks the status; a failed run must therefore have left at least one.
  const ypf::PackProblemKind first = result.errors.front().kind;
  return std::max(status, ypf::is_pack_limit(first) ? STATUS_DAMAGED : STATUS_TROUBLE);
}

}  // namespace ypf_cli
