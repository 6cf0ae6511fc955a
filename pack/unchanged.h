// The files of a tree that are as the template has them: a file matched with a
// template entry whose unpacked bytes it holds is stored with that entry's stored
// bytes as they were, the same snappy stream or raw bytes, copied without being
// decoded or compressed again. Sizes decide first; the bytes are compared only
// where they agree, on every member of a team.
#ifndef TARNVOLE_PACK_UNCHANGED_H_
#define TARNVOLE_PACK_UNCHANGED_H_

#include "pack/like.h"
#include "pack/manifest.h"

namespace ypf {

// Marks kept every entry of the manifest, its files below root, whose file holds
// its template entry's unpacked bytes and kept the stamp the walk gave it while
// it was compared, with the template entry's stored size; counts them and the
// others matched in manifest->counts. A file that cannot be read or changed, or a
// template entry that cannot be unpacked, is not kept: the writer reads the file
// again and says why. Runs on jobs threads at most (resolve_jobs).
void find_unchanged(int root, const ArchiveTemplate& like, unsigned jobs, Manifest* manifest);

}  // namespace ypf

#endif  // TARNVOLE_PACK_UNCHANGED_H_
