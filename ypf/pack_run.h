// The run of the library's writer that create, update and delete share: -v's
// names, the progress line, the warnings, the line of what became of a
// template's entries, and the exit status.
#ifndef TARNVOLE_YPF_PACK_RUN_H_
#define TARNVOLE_YPF_PACK_RUN_H_

#include "pack/pack.h"
#include "ypf/progress.h"

namespace ypf_cli {

struct PackRun {
  bool verbose = false;
  bool quiet = false;
  ProgressMode progress = ProgressMode::AUTO;
  bool counts = false;  // end with the line of what became of the template's entries
};

// Writes the archive that options describe and reports it; returns the exit status.
int run_pack(ypf::PackOptions* options, const PackRun& run);

}  // namespace ypf_cli

#endif  // TARNVOLE_YPF_PACK_RUN_H_
