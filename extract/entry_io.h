// One planned entry's data and file: its stored bytes read in pieces of at most
// READ_CHUNK bytes (so that checking, unpacking or copying an entry never needs a
// buffer for its stored bytes: a stream is read straight into the decompressor,
// raw data is copied to the output file inside the kernel where it can be) or
// whole into memory, and its file opened in the output tree and closed. Each
// routine's Failure names the entry as messages show it.
#ifndef TARNVOLE_EXTRACT_ENTRY_IO_H_
#define TARNVOLE_EXTRACT_ENTRY_IO_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "extract/archive.h"
#include "extract/failure.h"
#include "extract/output.h"
#include "extract/plan.h"
#include "platform/file.h"
#include "snappy/decoder.h"

namespace ypf {

struct SegmentPipeline;

constexpr size_t READ_CHUNK = STREAM_PIECE;

// True for OK; otherwise false with *failure saying what is wrong with the
// entry's stream: status and declared as check_declared_length and unpack_entry
// give them.
bool stream_failure(UnpackStatus status, uint64_t declared, const PlannedEntry& p,
                    Failure* failure);

// The caller's piece buffer, READ_CHUNK bytes, allocated when first used: a
// worker that only makes empty files or reads ahead never maps it, nor unmaps it
// while the others write.
struct ChunkBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  uint8_t* get() {
    if (!bytes) bytes.reset(new uint8_t[READ_CHUNK]);
    return bytes.get();
  }
};

// Reads the entry's stored bytes whole and unpacks them when they are compressed;
// *data holds the file's contents, *size bytes.
bool load_entry(const Archive& archive, const PlannedEntry& p, std::unique_ptr<uint8_t[]>* data,
                uint32_t* size, Failure* failure);

// The entry's contents, unpacked_size bytes, into out, which holds that many: a
// raw entry's stored bytes read straight in, a compressed one's stream unpacked
// into it as it is read in pieces (so the stored bytes are never held whole).
// On failure out may hold anything.
bool load_entry_into(const Archive& archive, const PlannedEntry& p, uint8_t* out,
                     ChunkBuffer* chunk, Failure* failure);

// Reads n bytes of a raw entry's stored bytes, from the entry's byte `from` on,
// into out, for a reader that takes a large file a piece at a time.
// REQUIRES: the entry is raw and from + n is at most its size.
bool read_raw_range(const Archive& archive, const PlannedEntry& p, uint64_t from, uint8_t* out,
                    size_t n, Failure* failure);

// Checks what a compressed entry's stream declares before anything is allocated
// for it: its range, and the length from the varint that opens it, which must be
// the entry's size and within what its stored bytes can unpack to.
bool check_declared_at(const Archive& archive, const PlannedEntry& p, Failure* failure);

// Checks a compressed entry's stream as unpacking would, down to its declared
// length and its last element, without unpacking it.
bool check_stream_at(const Archive& archive, const PlannedEntry& p, ChunkBuffer* chunk,
                     Failure* failure);

// Unpacks a compressed entry's stream into out, which holds unpacked_size bytes,
// in one pass. On failure out may hold anything.
bool unpack_stream_at(const Archive& archive, const PlannedEntry& p, ChunkBuffer* chunk,
                      uint8_t* out, Failure* failure);

// True when a compressed entry's stream is large enough to be unpacked on
// `threads` threads straight into its file with unpack_stream_to_file.
bool unpacks_to_file(const PlannedEntry& p, unsigned threads);

// False when an archive of archive_size bytes cannot hold a stream for which
// unpacks_to_file holds.
bool may_unpack_to_file(uint64_t archive_size);

// The hands that other threads lend to a large stream while its own thread
// writes it. The stream's pipeline is offered once it starts and withdrawn once
// it is done, both with *mutex held, which guards the pipeline from then on:
// whoever finds it offered may call its help() under that lock, and *changed is
// notified whenever it has work or its thread may go on.
struct SegmentHelp {
  std::mutex* mutex = nullptr;
  std::condition_variable* changed = nullptr;
  std::function<void(SegmentPipeline*)> offer;
  std::function<void(SegmentPipeline*)> withdraw;
};

// Unpacks a large compressed entry's stream into out_fd at its current position,
// for up to `threads` threads: its elements are walked and cut into segments that
// are unpacked meanwhile, by this thread and those that help, and this thread
// writes the bytes in order as they come, so the file only ever holds a prefix
// of the entry. The failure is the one of one pass unpacking into memory, then
// writing: a damaged stream (*damaged true) outranks a failed write, after which
// the stream is still unpacked to its end to see whether it is damaged. With
// written, as copy_raw_at. Without help, this thread does all the work.
bool unpack_stream_to_file(const Archive& archive, const PlannedEntry& p, ChunkBuffer* chunk,
                           int out_fd, unsigned threads, Failure* failure, bool* damaged,
                           std::atomic<uint64_t>* written = nullptr,
                           const SegmentHelp* help = nullptr);

// Where deliver_stream puts an entry's bytes: called with the next n bytes, in
// order; false stops the delivery (a write that failed, errno set).
using EntrySink = std::function<bool(const uint8_t* bytes, size_t n)>;

// Hands the entry's contents to sink as they are read or unpacked, in memory
// bounded whatever the entry's size: a raw entry a piece at a time, a large
// stream in segments (one that refers back beyond a window, which no writer of
// these archives makes, in memory of its size). A damaged stream fails after
// the bytes before its damage may have gone to the sink, a segment at a time.
// False with *failure, or with *sink_stopped set (errno its reason) when the
// sink returned false.
bool deliver_stream(const Archive& archive, const PlannedEntry& p, const EntrySink& sink,
                    Failure* failure, bool* sink_stopped);

// Writes a raw entry's stored bytes to out_fd at its current position. A failure
// to read the archive is READ_ARCHIVE or DATA_PAST_END; one to write is
// WRITE_OUTPUT. With written, each piece's bytes are added to it once they are
// written, and no piece is larger than PROGRESS_PIECE.
bool copy_raw_at(const Archive& archive, const PlannedEntry& p, int out_fd, ChunkBuffer* chunk,
                 Failure* failure, std::atomic<uint64_t>* written = nullptr);

// Small raw entries' stored bytes, read ahead: the entries of a run that lie one
// after another in the archive are read with one call, not one call each.
struct RawWindow {
  std::unique_ptr<uint8_t[]> bytes;  // RAW_WINDOW bytes, once the first read ahead comes
  uint64_t offset = 0;               // where bytes[0] lies in the archive
  size_t length = 0;                 // bytes read; none: the window holds nothing
};

// Below the allocator's threshold for a mapping of its own (128 KiB): unmapping
// one at a worker's end stops every other thread of the process for a moment.
constexpr size_t RAW_WINDOW = size_t{64} << 10;

// The stored bytes of raw entry entries[i], from the window. Where they are not
// there, the window is read anew from them on, up to the end of the last of the
// entries (i, end) that follow on in the archive and fit. Null where the entry is
// compressed, empty, large, out of the archive's bounds, or followed by no entry
// to read with it, or where the read fails or comes short: copy_raw_at then
// copies it, and tells the failure as it would have been told.
const uint8_t* raw_bytes_ahead(const Archive& archive, const std::vector<PlannedEntry>& entries,
                               size_t i, size_t end, RawWindow* window);

// Writes size bytes of data to fd at its current position; with written, in
// pieces of at most PROGRESS_PIECE, each added to it once written. False, with
// errno set, when a write fails.
bool write_counted(int fd, const uint8_t* data, uint64_t size, std::atomic<uint64_t>* written);

// The largest piece written between two additions to a progress counter: small
// enough that a large file's bytes are seen to move, large enough that the calls
// cost nothing next to the copying.
constexpr size_t PROGRESS_PIECE = size_t{8} << 20;

// Opens the entry's file for writing through the tree, making the directories on
// its way; on success *file holds an empty regular file, which the caller writes
// and closes with close_entry_file, or no descriptor at all when the tree skips
// files that stand already and one does. Fails with LINK_IN_PATH or OPEN_OUTPUT.
bool open_entry_file(OutputTree* tree, const PlannedEntry& p, platform::FileHandle* file,
                     Failure* failure);

// Closes the entry's file; a close that reports an error fails with WRITE_OUTPUT,
// since the data may not have reached the disk.
bool close_entry_file(platform::FileHandle* file, const PlannedEntry& p, Failure* failure);

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_ENTRY_IO_H_
