// Unpacking one large raw snappy stream in segments on several threads. The
// stream's elements are walked, without unpacking them, and cut into segments
// that unpack on their own, none of whose copies reaches back before the
// segment's first byte; each segment then reads as a stream of its own behind a
// varint of its length. The bytes and the failure are those of one pass.
//
// Nothing here starts a thread. A SegmentPipeline is a state machine that the
// threads its owner finds drive: each asks it for one piece of work at a time
// (a step of the walk, or a segment to unpack) under a lock of the caller's, and
// its owner alone writes the unpacked bytes, in order, to its sink.
#ifndef TARNVOLE_SNAPPY_SEGMENTS_H_
#define TARNVOLE_SNAPPY_SEGMENTS_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/file.h"
#include "snappy/decoder.h"

namespace ypf {

// Where a segment of a stream starts: the offset of its first element and the
// offset in the output of the first byte it makes.
struct Segment {
  uint64_t in;
  uint64_t out;
};

// Told of each new cut as the walk finds it: cut() gets the segments so far, the
// new one last; false from it ends the walk.
struct CutListener {
  virtual bool cut(const std::vector<Segment>& segments) = 0;

 protected:
  ~CutListener() = default;
};

// A walk of a stream's elements, from the first element at offset `in` to `end`,
// for a stream that declares `declared` bytes, cut into segments of about `size`
// output bytes (a cut that a later copy reaches over is taken back). It reads
// through its own piece buffer, a few header bytes at a time, stepping over
// literals' bytes without reading them, and may go on from one thread to another
// between its steps.
struct SegmentWalk {
  StoredReader reader;
  uint64_t end;
  uint64_t declared;
  uint64_t size;
  uint8_t* piece;  // STREAM_PIECE bytes, the walk's own
  uint64_t pos;    // offset of the next element
  uint64_t piece_start = 0;
  size_t piece_length = 0;
  uint64_t out = 0;        // output made by the elements walked
  uint64_t start = 0;      // where the last segment's output starts
  uint64_t next;           // the output at which the next cut is due
  bool after_cut = false;  // the last step ended at a cut, before the element at pos
  std::vector<Segment> segments;

  SegmentWalk(StoredReader r, uint64_t in, uint64_t end_offset, uint64_t declared_length,
              uint64_t segment_size, uint8_t* piece_buffer)
      : reader(r),
        end(end_offset),
        declared(declared_length),
        size(segment_size),
        piece(piece_buffer),
        pos(in),
        next(segment_size),
        segments(1, Segment{in, 0}) {}
};

// What a step of the walk came to: a new cut (segments.back()), or the end of the
// stream, whole and well-formed or not (anything that is not, and a read that
// fails, ends the walk: the stream is then unpacked in one piece, which reports it).
enum class WalkStep : uint8_t { CUT, WHOLE, NOT_WHOLE };
WalkStep walk_to_next_cut(SegmentWalk* walk);

// The whole walk, told to cuts as it goes: true when the stream is whole and
// well-formed, with *segments its cuts.
bool plan_segments(StoredReader reader, uint64_t in, uint64_t end, uint64_t declared, uint64_t size,
                   uint8_t* piece, std::vector<Segment>* segments, CutListener* cuts = nullptr);

// Unpacks the segment whose elements lie at [in, in_end) and make n bytes into
// out, through piece (STREAM_PIECE bytes).
DecodeResult unpack_segment(StoredReader reader, uint64_t in, uint64_t in_end, uint64_t n,
                            uint8_t* piece, uint8_t* out);

// Checks that segment as unpack_segment would unpack it, without its output.
DecodeResult check_segment(StoredReader reader, uint64_t in, uint64_t in_end, uint64_t n,
                           uint8_t* piece);

// Where a pipeline's bytes go, in order: write(context, data, n) returns 0, or a
// nonzero code of its own for a write that failed. read_back, where the sink
// can give back what it took (a file), puts the n bytes written at offset into
// out and returns 0 (nonzero when it cannot); null where it cannot at all.
struct OrderedSink {
  int (*write)(void* context, const uint8_t* data, size_t n);
  void* context;
  int (*read_back)(void* context, uint64_t offset, uint8_t* out, size_t n) = nullptr;
};

// The output window of a segment unpacked straight into a sink: the bytes of the
// window are written as it fills, and the last WINDOW_KEPT of them kept for the
// copies that follow.
constexpr size_t STREAM_WINDOW = size_t{4} << 20;
constexpr size_t WINDOW_KEPT = size_t{64} << 10;

// Unpacks the segment at [in, in_end), which makes n bytes from output offset
// out, into sink, writing the bytes from write_from on as a window fills, so that
// it holds STREAM_WINDOW bytes however long the segment is. What a copy refers
// back to before the window is read back from the sink. window: STREAM_WINDOW
// bytes. A write or a read back that fails stops the writing with *write_error
// its code; the segment is then only checked, to its end.
// REQUIRES: sink.read_back; the sink holds the output before write_from.
DecodeResult unpack_segment_to_sink(StoredReader reader, uint64_t in, uint64_t in_end, uint64_t out,
                                    uint64_t n, uint64_t write_from, OrderedSink sink,
                                    uint8_t* piece, uint8_t* window, int* write_error);

// A stream cut as it is walked, its segments unpacked by whoever asks, each into
// a buffer of its own, and written in order by the owner as they come, so that
// the sink only ever gets a prefix of the stream. Every member function but the
// constructor requires the lock of `mutex` held, and may let it go meanwhile;
// `changed` is notified whenever the pipeline has new work, or a segment is done.
struct SegmentPipeline final : CutListener {
  // in: the first element, past the stream's length varint; end: where its
  // stored bytes end; declared: its length. threads: how many may work on it
  // at once, which sets how far the walk runs ahead of the writing.
  SegmentPipeline(StoredReader reader, uint64_t in, uint64_t end, uint64_t declared,
                  OrderedSink sink, unsigned threads, std::mutex* mutex,
                  std::condition_variable* changed);

  // For any thread: does one piece of work, a step of the walk or a segment's
  // unpacking through piece (STREAM_PIECE bytes), and returns true; false when
  // there is none to do now.
  bool help(std::unique_lock<std::mutex>* lock, uint8_t* piece);
  // True when help would find work.
  bool has_work() const;

  // For the owner: drives the pipeline to its end, doing work and writing,
  // waiting on changed when others hold all there is. Returns OK, or how the
  // stream first failed in stream order (then what was written is a prefix of
  // the segments before it). A write that fails stops the writing, not the
  // unpacking: *write_error is its code, and the stream is still unpacked to its
  // end to see whether it is damaged, which outranks it.
  DecodeResult run(std::unique_lock<std::mutex>* lock, uint8_t* piece, int* write_error);

  // Mechanism, for the member functions.
  struct Task;
  bool cut(const std::vector<Segment>& segments) override;
  void send(uint64_t in, uint64_t in_end, uint64_t out, uint64_t out_end);
  bool stopped() const { return first_failed != SIZE_MAX; }
  bool may_walk() const;
  void walk_step(std::unique_lock<std::mutex>* lock);
  void skip_streamed();
  void unpack_next(std::unique_lock<std::mutex>* lock, uint8_t* piece);
  bool write_next(std::unique_lock<std::mutex>* lock, uint8_t* piece);
  DecodeResult unpack_streamed(const Task& t, uint8_t* piece, int* error);

  StoredReader reader;
  OrderedSink sink;
  uint64_t end;
  uint64_t declared;
  std::mutex* mutex;
  std::condition_variable* changed;
  unsigned threads;  // the most that work on it at once
  size_t ahead;      // tasks handed over and not yet written, at most, while walking
  size_t limit;      // the same for the next step: 1 after a task that unpacks again
  std::unique_ptr<uint8_t[]> walk_piece;
  SegmentWalk walk;
  std::unique_ptr<uint8_t[]> window;  // STREAM_WINDOW bytes, once a task is streamed

  std::vector<Task> tasks;
  std::vector<std::unique_ptr<platform::PageBuffer>> unpacked;  // by task, until written
  std::vector<std::unique_ptr<platform::PageBuffer>> spare;
  size_t next_take = 0;
  size_t next_write = 0;
  unsigned busy = 0;       // threads working on it with the lock let go
  bool walking = false;    // a thread is at a step of the walk
  bool walked = false;     // the walk has ended
  size_t finish_from = 0;  // the next segment to hand over once the walk has ended
  bool walk_over = false;  // every task has been handed over
  uint64_t sent_out = 0;   // output handed over so far
  size_t sent_cuts = 0;    // segments handed over by cut(), from the first
  bool crossed = false;    // a copy reached back over what cut() handed over
  size_t first_failed = SIZE_MAX;
  DecodeResult failure;
  int write_error = 0;
};

// One segment handed over: its stored bytes, the output it makes, and where in
// that output the sink's bytes start (a segment that a copy merged with one
// handed over before unpacks that one's bytes again, but only what comes after
// them is written).
struct SegmentPipeline::Task {
  uint64_t in;
  uint64_t in_end;
  uint64_t out;
  uint64_t out_end;
  uint64_t write_from;
  // Too large for a buffer of its own: unpacked by the owner as it is written,
  // through a window (unpack_segment_to_sink), or where the sink cannot read back,
  // in memory of its size.
  bool streamed;
};

}  // namespace ypf

#endif  // TARNVOLE_SNAPPY_SEGMENTS_H_
