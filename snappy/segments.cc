#include "snappy/segments.h"

#include <snappy.h>

#include <algorithm>
#include <cstring>

#include "snappy/encoder.h"

namespace ypf {

namespace {

// The walk's reader: its piece buffer, which holds the stored bytes from start
// on, length of them.
struct ElementReader {
  StoredReader reader;
  uint64_t pos;  // offset of the next element
  uint64_t end;
  uint8_t* buffer;
  uint64_t buffer_start;
  size_t buffer_length;

  // True when n bytes from pos are in the stream and in the buffer.
  bool ensure(size_t n) {
    if (n > end - pos) return false;
    if (pos >= buffer_start && pos + n <= buffer_start + buffer_length) return true;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(end - pos, STREAM_PIECE));
    size_t got = 0;
    if (reader.read(reader.context, pos, buffer, want, &got) != 0 || got != want) return false;
    buffer_start = pos;
    buffer_length = got;
    return true;
  }
  uint8_t at(size_t k) const { return buffer[pos - buffer_start + k]; }
  uint32_t little_endian(size_t from, size_t n) const {
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k) v |= uint32_t{at(from + k)} << (8 * k);
    return v;
  }
};

// What a tag byte says of its element, for all but the long literals: the bytes
// from the tag to the next element, the bytes it makes, and how its offset is
// taken from the little-endian word after the tag.
struct TagKind {
  uint8_t skip;
  uint8_t length;
  uint32_t mask;
  uint32_t high;
};

const TagKind* tag_kinds() {
  static const TagKind* const kinds = [] {
    static TagKind table[256];
    for (unsigned tag = 0; tag < 256; ++tag) {
      TagKind& k = table[tag];
      switch (tag & 3) {
        case 0:
          // Skip 0: a long literal, whose length follows the tag.
          k = (tag >> 2) >= 60 ? TagKind{0, 0, 0, 0}
                               : TagKind{static_cast<uint8_t>((tag >> 2) + 2),
                                         static_cast<uint8_t>((tag >> 2) + 1), 0, 0};
          break;
        case 1:
          k = TagKind{2, static_cast<uint8_t>(4 + ((tag >> 2) & 7)), 0xff, (tag >> 5) << 8};
          break;
        case 2:
          k = TagKind{3, static_cast<uint8_t>((tag >> 2) + 1), 0xffff, 0};
          break;
        default:
          k = TagKind{5, static_cast<uint8_t>((tag >> 2) + 1), 0xffffffff, 0};
          break;
      }
    }
    return table;
  }();
  return kinds;
}

// tag_kinds()'s skips alone, a byte each, for the walk's one dependent load.
const uint8_t* tag_skips() {
  static const uint8_t* const skips = [] {
    static uint8_t table[256];
    for (unsigned tag = 0; tag < 256; ++tag) table[tag] = tag_kinds()[tag].skip;
    return table;
  }();
  return skips;
}

// The walk of elements from the one at r.pos, up to the next cut or the end. The
// walk's state is kept in locals while it runs, and stored back when it stops.
WalkStep walk_elements(SegmentWalk* walk, ElementReader& r, uint64_t& out, uint64_t& start,
                       uint64_t& next) {
  const TagKind* const kinds = tag_kinds();
  const uint8_t* const skips = tag_skips();
  const uint64_t end = walk->end;
  const uint64_t declared = walk->declared;
  const uint64_t size = walk->size;
  std::vector<Segment>* segments = &walk->segments;
  // A copy that reaches back before the last segment: false when it reaches
  // before the stream.
  auto reach_back = [&](uint64_t offset) {
    if (offset > out) return false;
    while (segments->size() > 1 && out - offset < segments->back().out) segments->pop_back();
    // Tried again at the next element: a writer that packs blocks of its own
    // leaves a split that holds at the next block's start.
    start = segments->back().out;
    next = start + size;
    return true;
  };
  // A walk that goes on after a cut goes on with the element it stopped at, as
  // one that had not stopped would.
  bool after_cut = walk->after_cut;
  while (r.pos < end) {
    // The common elements straight from the buffer while it holds a tag and the
    // word after it.
    if (!after_cut && r.pos >= r.buffer_start && r.pos + 9 <= r.buffer_start + r.buffer_length) {
      const uint8_t* b = r.buffer + (r.pos - r.buffer_start);
      const uint8_t* const last = r.buffer + r.buffer_length - 9;
      // The next tag is taken from the word already loaded when the element is
      // shorter than it, so that the walk waits on one load an element, not two.
      unsigned tag = b <= last ? b[0] : 0;
      while (b <= last && out < next) {
        const unsigned skip = skips[tag];
        if (skip == 0) break;  // a long literal
        const TagKind& k = kinds[tag];
        uint64_t word;
        std::memcpy(&word, b, sizeof word);
        // A copy of offset 0 fails its segment as it fails the one pass; no branch
        // on the kind of element here, whose kinds come in no order.
        const uint64_t offset = ((word >> 8) & k.mask) | k.high;
        if (offset > out - start && !reach_back(offset)) return WalkStep::NOT_WHOLE;
        b += skip;
        out += k.length;
        if (skip < sizeof word) {
          tag = static_cast<uint8_t>(word >> (8 * skip));
        } else {
          if (b > last) break;
          tag = b[0];
        }
      }
      r.pos = r.buffer_start + static_cast<uint64_t>(b - r.buffer);
      if (r.pos >= end || out > declared) break;
    }
    after_cut = false;
    if (out >= next) {
      segments->push_back(Segment{r.pos, out});
      start = out;
      next = out + size;
      return WalkStep::CUT;
    }
    if (!r.ensure(1)) return WalkStep::NOT_WHOLE;
    const uint8_t tag = r.at(0);
    uint64_t length = 0;
    uint64_t offset = 0;
    size_t header = 0;
    switch (tag & 3) {
      case 0: {
        const uint32_t n = tag >> 2;
        if (n < 60) {
          length = n + 1;
          header = 1;
        } else {
          const size_t extra = n - 59;
          if (!r.ensure(1 + extra)) return WalkStep::NOT_WHOLE;
          length = uint64_t{r.little_endian(1, extra)} + 1;
          header = 1 + extra;
        }
        if (length > end - r.pos - header) return WalkStep::NOT_WHOLE;
        break;
      }
      case 1:
        if (!r.ensure(2)) return WalkStep::NOT_WHOLE;
        length = 4 + ((tag >> 2) & 7);
        offset = (static_cast<uint64_t>(tag >> 5) << 8) | r.at(1);
        header = 2;
        break;
      case 2:
        if (!r.ensure(3)) return WalkStep::NOT_WHOLE;
        length = (tag >> 2) + 1;
        offset = r.little_endian(1, 2);
        header = 3;
        break;
      default:
        if (!r.ensure(5)) return WalkStep::NOT_WHOLE;
        length = (tag >> 2) + 1;
        offset = r.little_endian(1, 4);
        header = 5;
        break;
    }
    if ((tag & 3) != 0) {
      if (offset == 0) return WalkStep::NOT_WHOLE;
      if (offset > out - start && !reach_back(offset)) return WalkStep::NOT_WHOLE;
    }
    r.pos += header + ((tag & 3) == 0 ? length : 0);
    out += length;
    if (out > declared) return WalkStep::NOT_WHOLE;
  }
  return r.pos == end && out == declared ? WalkStep::WHOLE : WalkStep::NOT_WHOLE;
}

}  // namespace

WalkStep walk_to_next_cut(SegmentWalk* walk) {
  ElementReader r{walk->reader, walk->pos,         walk->end,
                  walk->piece,  walk->piece_start, walk->piece_length};
  uint64_t out = walk->out;
  uint64_t start = walk->start;
  uint64_t next = walk->next;
  const WalkStep step = walk_elements(walk, r, out, start, next);
  walk->after_cut = step == WalkStep::CUT;
  walk->pos = r.pos;
  walk->piece_start = r.buffer_start;
  walk->piece_length = r.buffer_length;
  walk->out = out;
  walk->start = start;
  walk->next = next;
  return step;
}

bool plan_segments(StoredReader reader, uint64_t in, uint64_t end, uint64_t declared, uint64_t size,
                   uint8_t* piece, std::vector<Segment>* segments, CutListener* cuts) {
  SegmentWalk walk(reader, in, end, declared, size, piece);
  WalkStep step = WalkStep::CUT;
  for (;;) {
    step = walk_to_next_cut(&walk);
    if (step != WalkStep::CUT) break;
    if (cuts != nullptr && !cuts->cut(walk.segments)) {
      step = WalkStep::NOT_WHOLE;
      break;
    }
  }
  *segments = std::move(walk.segments);
  return step == WalkStep::WHOLE;
}

DecodeResult unpack_segment(StoredReader reader, uint64_t in, uint64_t in_end, uint64_t n,
                            uint8_t* piece, uint8_t* out) {
  uint8_t varint[MAX_LENGTH_BYTES];
  const size_t length = put_stream_length(varint, n);
  StreamSource source(reader, in, in_end - in, piece);
  source.set_prefix(varint, length);
  return unpack_stream(&source, out);
}

DecodeResult check_segment(StoredReader reader, uint64_t in, uint64_t in_end, uint64_t n,
                           uint8_t* piece) {
  uint8_t varint[MAX_LENGTH_BYTES];
  const size_t length = put_stream_length(varint, n);
  StreamSource source(reader, in, in_end - in, piece);
  source.set_prefix(varint, length);
  return check_stream(&source);
}

namespace {

// n bytes from source into out, across its pieces; false when it ends first.
bool take_bytes(StreamSource* source, uint8_t* out, size_t n) {
  while (n > 0) {
    size_t got = 0;
    const char* at = source->Peek(&got);
    if (got == 0) return false;
    const size_t k = std::min(got, n);
    std::memcpy(out, at, k);
    source->Skip(k);
    out += k;
    n -= k;
  }
  return true;
}

// The output of unpack_segment_to_sink: window holds the output from base on,
// fill bytes of it; everything before written (past write_from) is in the sink.
struct OutputWindow {
  OrderedSink sink;
  uint8_t* bytes;
  uint64_t base;
  size_t fill = 0;
  uint64_t written;  // the output up to here is in the sink
  int error = 0;     // the first write or read back that failed; nothing is written after it

  // Writes what the window holds that the sink lacks.
  void flush() {
    const uint64_t end = base + fill;
    if (error == 0 && end > written) {
      error =
          sink.write(sink.context, bytes + (written - base), static_cast<size_t>(end - written));
    }
    written = std::max(written, end);
  }
  // Room for n more bytes, WINDOW_KEPT or more of the last kept before them.
  void make_room(size_t n) {
    if (STREAM_WINDOW - fill >= n) return;
    flush();
    const size_t kept = std::min(fill, WINDOW_KEPT);
    std::memmove(bytes, bytes + fill - kept, kept);
    base += fill - kept;
    fill = kept;
  }
  // length bytes of the output from `from` on, appended: from the window, or
  // read back from the sink before it.
  void copy(uint64_t from, size_t length) {
    make_room(length);
    uint8_t* to = bytes + fill;
    for (size_t k = 0; k < length; ++k, ++from) {
      if (from >= base) {
        to[k] = bytes[from - base];
        continue;
      }
      // Before the window: what the sink holds of it, at most up to the window.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(length - k, base - from));
      if (error == 0) error = sink.read_back(sink.context, from, to + k, n);
      if (error != 0) std::memset(to + k, 0, n);
      k += n - 1;
      from += n - 1;
    }
    fill += length;
  }
};

}  // namespace

DecodeResult unpack_segment_to_sink(StoredReader reader, uint64_t in, uint64_t in_end, uint64_t out,
                                    uint64_t n, uint64_t write_from, OrderedSink sink,
                                    uint8_t* piece, uint8_t* window, int* write_error) {
  StreamSource source(reader, in, in_end - in, piece);
  OutputWindow w{sink, window, out, 0, write_from, *write_error};
  const uint64_t end = out + n;
  // Stopped by the input: a read that failed, or a stream damaged there.
  auto ended = [&] {
    *write_error = w.error;
    return source.read_failed() ? source.result() : DecodeResult{Decoded::DAMAGED, 0};
  };
  auto damaged = [&] {
    *write_error = w.error;
    return DecodeResult{Decoded::DAMAGED, 0};
  };
  uint8_t head[5];
  while (source.Available() > 0) {
    if (!take_bytes(&source, head, 1)) return ended();
    const uint8_t tag = head[0];
    const uint64_t at = w.base + w.fill;
    if ((tag & 3) == 0) {
      uint64_t length = (tag >> 2) + 1;
      if ((tag >> 2) >= 60) {
        const size_t extra = (tag >> 2) - 59;
        if (!take_bytes(&source, head + 1, extra)) return ended();
        length = 1;
        for (size_t k = 0; k < extra; ++k) length += uint64_t{head[1 + k]} << (8 * k);
      }
      if (length > end - at) return damaged();
      while (length > 0) {
        w.make_room(std::min<uint64_t>(length, STREAM_WINDOW - WINDOW_KEPT));
        const size_t k = static_cast<size_t>(std::min<uint64_t>(length, STREAM_WINDOW - w.fill));
        if (!take_bytes(&source, window + w.fill, k)) return ended();
        w.fill += k;
        length -= k;
      }
      continue;
    }
    static const uint8_t HEADER[4] = {0, 1, 2, 4};
    if (!take_bytes(&source, head + 1, HEADER[tag & 3])) return ended();
    uint64_t length = 0;
    uint64_t offset = 0;
    switch (tag & 3) {
      case 1:
        length = 4 + ((tag >> 2) & 7);
        offset = (static_cast<uint64_t>(tag >> 5) << 8) | head[1];
        break;
      case 2:
        length = (tag >> 2) + 1;
        offset = head[1] | uint64_t{head[2]} << 8;
        break;
      default:
        length = (tag >> 2) + 1;
        offset =
            head[1] | uint64_t{head[2]} << 8 | uint64_t{head[3]} << 16 | uint64_t{head[4]} << 24;
        break;
    }
    // As a segment unpacked on its own: no copy reaches back before it.
    if (offset == 0 || offset > at - out || length > end - at) return damaged();
    w.copy(at - offset, static_cast<size_t>(length));
  }
  if (w.base + w.fill != end) return damaged();
  w.flush();
  *write_error = w.error;
  return DecodeResult{};
}

namespace {

// A stream unpacked in a pipeline is cut into segments of about this many output
// bytes: small enough that the last one, unpacked after the walk ends, costs
// little and that the segments in flight stay within a few tens of MiB, large
// enough that handing one over costs nothing.
constexpr uint64_t PIPELINE_SEGMENT = uint64_t{2} << 20;
// A segment's buffer holds this much: room for segments that a copy merged.
// A larger task is streamed (Task::streamed).
constexpr uint64_t SEGMENT_BUFFER = PIPELINE_SEGMENT * 2;
// The most segments handed over and not yet written, per thread that may work on
// the stream: the walk waits beyond it, which bounds the memory they hold.
constexpr size_t SEGMENTS_AHEAD = 3;
// The most bytes of segments handed over and not yet written, whatever the
// thread count: the memory of one stream stays within the run's budget.
constexpr uint64_t PIPELINE_BYTES = uint64_t{40} << 20;
// See SegmentPipeline::cut.
constexpr size_t SEGMENTS_BEHIND = 4;

}  // namespace

SegmentPipeline::SegmentPipeline(StoredReader stored, uint64_t in, uint64_t stored_end,
                                 uint64_t declared_length, OrderedSink out,
                                 unsigned threads_at_most, std::mutex* lock_mutex,
                                 std::condition_variable* changes)
    : reader(stored),
      sink(out),
      end(stored_end),
      declared(declared_length),
      mutex(lock_mutex),
      changed(changes),
      threads(std::max(1u, threads_at_most)),
      ahead(std::min<size_t>(SEGMENTS_AHEAD * threads, PIPELINE_BYTES / PIPELINE_SEGMENT)),
      limit(ahead),
      walk_piece(new uint8_t[STREAM_PIECE]),
      walk(stored, in, stored_end, declared_length, PIPELINE_SEGMENT, walk_piece.get()) {}

void SegmentPipeline::send(uint64_t in, uint64_t in_end, uint64_t out, uint64_t out_end) {
  tasks.push_back(
      Task{in, in_end, out, out_end, std::max(out, sent_out), out_end - out > SEGMENT_BUFFER});
  unpacked.emplace_back();
  sent_out = std::max(sent_out, out_end);
  changed->notify_all();
}

// A segment is handed over once the walk is SEGMENTS_BEHIND cuts past it, so that
// a copy reaching back over a few cuts merges segments not yet handed over. One
// that reaches back over a cut handed over ends the handing over until the walk
// is done, so that no stream makes its bytes unpacked more than twice.
bool SegmentPipeline::cut(const std::vector<Segment>& segments) {
  if (!(sent_cuts < segments.size() && segments[sent_cuts].out == sent_out)) crossed = true;
  while (!crossed && segments.size() > sent_cuts + 1 + SEGMENTS_BEHIND) {
    send(segments[sent_cuts].in, segments[sent_cuts + 1].in, segments[sent_cuts].out,
         segments[sent_cuts + 1].out);
    ++sent_cuts;
  }
  limit = ahead;
  return !stopped();
}

bool SegmentPipeline::may_walk() const {
  return !walking && !walk_over && !stopped() && tasks.size() - next_write < limit;
}

// A step of the walk: up to its next cut, or, once it has ended, the hand-over of
// one more task. After the walk, the rest is handed over from the last cut at or
// before what was handed over to the stream's end; after a walk that found the
// stream damaged, unpacking it is what reports the damage as one pass would. A
// task that unpacks again what was handed over before is written alone, so that
// the memory held stays within the entry's size.
void SegmentPipeline::walk_step(std::unique_lock<std::mutex>* lock) {
  if (!walked) {
    walking = true;
    ++busy;
    lock->unlock();
    const WalkStep step = walk_to_next_cut(&walk);
    lock->lock();
    walking = false;
    --busy;
    if (step == WalkStep::CUT) {
      if (!cut(walk.segments)) walk_over = true;
      changed->notify_all();
      return;
    }
    walked = true;
    if (stopped()) {
      walk_over = true;
      changed->notify_all();
      return;
    }
    const std::vector<Segment>& segments = walk.segments;
    size_t j = 0;
    while (j + 1 < segments.size() && segments[j + 1].out <= sent_out) ++j;
    finish_from = j;
  }
  const std::vector<Segment>& segments = walk.segments;
  const size_t j = finish_from++;
  const bool last = j + 1 == segments.size();
  const Segment from = segments[j];
  const bool again = from.out < sent_out;
  send(from.in, last ? end : segments[j + 1].in, from.out, last ? declared : segments[j + 1].out);
  limit = again ? 1 : ahead;
  if (last) walk_over = true;
  changed->notify_all();
}

void SegmentPipeline::skip_streamed() {
  while (next_take < tasks.size() && tasks[next_take].streamed) ++next_take;
}

void SegmentPipeline::unpack_next(std::unique_lock<std::mutex>* lock, uint8_t* piece) {
  const size_t k = next_take++;
  const Task t = tasks[k];
  std::unique_ptr<platform::PageBuffer> buffer;
  const uint64_t n = t.out_end - t.out;
  if (!spare.empty()) {
    buffer = std::move(spare.back());
    spare.pop_back();
  }
  ++busy;
  lock->unlock();
  if (!buffer) buffer.reset(new platform::PageBuffer(static_cast<size_t>(SEGMENT_BUFFER)));
  const DecodeResult result = unpack_segment(reader, t.in, t.in_end, n, piece, buffer->bytes);
  lock->lock();
  --busy;
  if (result.how != Decoded::OK) {
    if (k < first_failed) {
      first_failed = k;
      failure = result;
    }
    spare.push_back(std::move(buffer));
  } else {
    unpacked[k] = std::move(buffer);
  }
  changed->notify_all();
}

bool SegmentPipeline::has_work() const {
  size_t k = next_take;
  while (k < tasks.size() && tasks[k].streamed) ++k;
  return may_walk() || (!stopped() && k < tasks.size());
}

bool SegmentPipeline::help(std::unique_lock<std::mutex>* lock, uint8_t* piece) {
  // The walk first: it is the one piece of work that only one thread can do.
  if (may_walk()) {
    walk_step(lock);
    return true;
  }
  skip_streamed();
  if (stopped() || next_take >= tasks.size()) return false;
  unpack_next(lock, piece);
  return true;
}

// Writes the next task if it is unpacked, or unpacks a streamed one as it writes
// it; a write that failed before makes it skipped. False when it is not there yet.
bool SegmentPipeline::write_next(std::unique_lock<std::mutex>* lock, uint8_t* piece) {
  if (next_write >= tasks.size() || next_write >= first_failed) return false;
  const Task t = tasks[next_write];
  if (t.streamed) {
    ++busy;
    lock->unlock();
    int error = write_error;
    const DecodeResult result = unpack_streamed(t, piece, &error);
    lock->lock();
    --busy;
    write_error = error;
    if (result.how != Decoded::OK && next_write < first_failed) {
      first_failed = next_write;
      failure = result;
    }
    ++next_write;
    changed->notify_all();
    return true;
  }
  if (!unpacked[next_write]) return false;
  std::unique_ptr<platform::PageBuffer> buffer = std::move(unpacked[next_write]);
  const bool skip = write_error != 0;
  lock->unlock();
  const int error = skip ? 0
                         : sink.write(sink.context, buffer->bytes + (t.write_from - t.out),
                                      static_cast<size_t>(t.out_end - t.write_from));
  lock->lock();
  if (error != 0) write_error = error;
  spare.push_back(std::move(buffer));
  ++next_write;
  changed->notify_all();
  return true;
}

// A task too large for a segment's buffer: through a window where the sink reads
// back what a copy reaches for before it, else in memory of its size, the one
// case where a stream's memory is that of its output (a stream that no writer
// of these archives makes). After a failed write, only checked.
DecodeResult SegmentPipeline::unpack_streamed(const Task& t, uint8_t* piece, int* error) {
  const uint64_t n = t.out_end - t.out;
  if (*error != 0) return check_segment(reader, t.in, t.in_end, n, piece);
  if (sink.read_back != nullptr) {
    if (!window) window.reset(new uint8_t[STREAM_WINDOW]);
    return unpack_segment_to_sink(reader, t.in, t.in_end, t.out, n, t.write_from, sink, piece,
                                  window.get(), error);
  }
  platform::PageBuffer whole(static_cast<size_t>(n));
  const DecodeResult result = unpack_segment(reader, t.in, t.in_end, n, piece, whole.bytes);
  if (result.how == Decoded::OK) {
    *error = sink.write(sink.context, whole.bytes + (t.write_from - t.out),
                        static_cast<size_t>(t.out_end - t.write_from));
  }
  return result;
}

DecodeResult SegmentPipeline::run(std::unique_lock<std::mutex>* lock, uint8_t* piece, int* error) {
  for (;;) {
    // Writing first: the owner alone can, and the walk waits for it.
    if (write_next(lock, piece)) continue;
    // Other work only where no other thread would take it now, so that the
    // segments unpacked are written as they come.
    if (help(lock, piece)) continue;
    // Tasks that no thread took after a failure are not needed: the failure is the
    // first in stream order among those unpacked, and all before it were.
    if (busy == 0 && (stopped() || (walk_over && next_write == tasks.size()))) break;
    changed->wait(*lock);
  }
  *error = write_error;
  return stopped() ? failure : DecodeResult{};
}

}  // namespace ypf
