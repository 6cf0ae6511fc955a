// One file of a new archive, from the walk that finds it to the table that names
// it: a small record, its path and stored name kept in blocks of chars elsewhere,
// so that a tree of many small files costs about 40 bytes a file beside them.
#ifndef TARNVOLE_PACK_ENTRY_H_
#define TARNVOLE_PACK_ENTRY_H_

#include <cstdint>

#include "platform/file.h"

namespace ypf {

// The index of no template entry.
constexpr uint32_t NO_TEMPLATE = UINT32_MAX;

struct ManifestEntry {
  uint64_t path_offset = 0;  // in the paths, as on disk
  // The file as the walk saw it (size, times, inode), folded into one figure
  // that its reading compares before and after.
  uint64_t stamp = 0;
  uint64_t size = 0;
  uint32_t name_offset = 0;  // in Manifest::names, the stored bytes; unused with a template entry
  uint32_t template_index = NO_TEMPLATE;
  // Filled in as it is written; a kept entry's, its template entry's from the start.
  uint32_t stored_size = 0;
  uint16_t path_length = 0;
  uint8_t name_length = 0;
  uint8_t flags = 0;  // TRY_STREAM, KEEP_STREAM, COMPRESSED, KEPT

  static constexpr uint8_t TRY_STREAM = 1;   // a snappy stream is made
  static constexpr uint8_t KEEP_STREAM = 2;  // kept even when not smaller (--compress like)
  static constexpr uint8_t COMPRESSED = 4;   // stored as a stream
  // The template entry's stored bytes are copied as they were, from where its
  // template entry says they are; its file, if any, is only checked unchanged.
  static constexpr uint8_t KEPT = 8;
  bool try_stream() const { return (flags & TRY_STREAM) != 0; }
  bool keep_stream() const { return (flags & KEEP_STREAM) != 0; }
  bool compressed() const { return (flags & COMPRESSED) != 0; }
  bool kept() const { return (flags & KEPT) != 0; }
  // An entry of the template alone, no file of the tree: it has no path.
  bool template_only() const { return path_length == 0; }
  void set(uint8_t flag, bool on) { flags = on ? flags | flag : flags & ~flag; }
};
// Beside its path and stored name, a file of a large tree costs this much.
static_assert(sizeof(ManifestEntry) <= 40, "ManifestEntry grew");

// The figure of a file's size, modification and change times and inode, which
// any write to it or replacement of it changes.
uint64_t file_stamp(const platform::FileInfo& info);

}  // namespace ypf

#endif  // TARNVOLE_PACK_ENTRY_H_
