// One entry's data taken from the archive file in pieces of at most READ_CHUNK
// bytes, so that checking, unpacking or copying an entry never needs a buffer for
// its stored bytes: a stream is read straight into the decompressor, raw data is
// copied to the output file inside the kernel where it can be. Each routine's
// Failure names the entry, as load_entry's do.
#ifndef TARNVOLE_EXTRACT_ENTRY_IO_H_
#define TARNVOLE_EXTRACT_ENTRY_IO_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "extract/extract.h"

namespace ypf {

constexpr size_t READ_CHUNK = size_t{256} << 10;

// A failure of entry index, named display in the message, with the system's error.
Failure entry_failure(FailureKind kind, uint32_t index, const std::string& display, int error = 0);

// OK, or false with *failure saying what is wrong with the entry's stream: status
// and declared as check_declared_length and unpack_entry give them.
bool stream_failure(UnpackStatus status, uint64_t declared, const ArchiveEntry& entry,
                    uint32_t index, const std::string& display, Failure* failure);

// The caller's piece buffer, READ_CHUNK bytes.
struct ChunkBuffer {
  std::unique_ptr<uint8_t[]> bytes{new uint8_t[READ_CHUNK]};
};

// Checks what a compressed entry's stream declares before anything is allocated
// for it: its range, and the length from the varint that opens it, which must be
// the entry's size and within what its stored bytes can unpack to.
bool check_declared_at(const Archive& archive, const ArchiveEntry& entry, uint32_t index,
                       const std::string& display, Failure* failure);

// Checks a compressed entry's stream as unpack_entry would, down to its declared
// length and its last element, without unpacking it.
bool check_stream_at(const Archive& archive, const ArchiveEntry& entry, uint32_t index,
                     const std::string& display, ChunkBuffer* chunk, Failure* failure);

// Unpacks a compressed entry's stream into out, which holds unpacked_size bytes.
// On failure out may hold anything.
bool unpack_stream_at(const Archive& archive, const ArchiveEntry& entry, uint32_t index,
                      const std::string& display, ChunkBuffer* chunk, uint8_t* out,
                      Failure* failure);

// Writes a raw entry's stored bytes to out_fd at its current position. A failure
// to read the archive is READ_ARCHIVE or DATA_PAST_END; one to write is
// WRITE_OUTPUT, naming the entry.
bool copy_raw_at(const Archive& archive, const ArchiveEntry& entry, uint32_t index,
                 const std::string& display, int out_fd, ChunkBuffer* chunk, Failure* failure);

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_ENTRY_IO_H_
