// The snappy decoders on bytes in memory: a stream checked and unpacked whole, cut
// into segments that unpack on their own, and unpacked in a pipeline by one
// thread or several, with the bytes and the failure of one pass.
#include "snappy/decoder.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "snappy/segments.h"

namespace ypf {
namespace {

std::string text_like(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < n) text += "word" + std::to_string(random() % 50) + " ";
  text.resize(n);
  return text;
}

std::string packed(const std::string& data) {
  std::string stream;
  snappy::Compress(data.data(), data.size(), &stream);
  return stream;
}

// A stream of a 64-byte literal and then copies of 64 bytes at the given offsets:
// the literal repeated, whose copies reach as far back as the offsets say.
std::string copies_stream(const std::string& literal, const std::vector<uint32_t>& offsets) {
  const uint64_t n = literal.size() * (offsets.size() + 1);
  std::string s;
  for (uint64_t v = n;; v >>= 7) {
    s += static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0));
    if (v < 0x80) break;
  }
  s += static_cast<char>(60 << 2);  // a literal whose length - 1 is in the next byte
  s += static_cast<char>(literal.size() - 1);
  s += literal;
  for (uint32_t offset : offsets) {
    s += static_cast<char>(((literal.size() - 1) << 2) | 3);
    for (int k = 0; k < 4; ++k) s += static_cast<char>(offset >> (8 * k));
  }
  return s;
}

// A stream of 1 MiB blocks, each a fresh 64-byte literal and then copies of 64
// bytes, of which one, in the middle block's middle, reaches back `reach` bytes
// (a multiple of 64 within what is made; 0: to the very start). *data is what it
// makes. A segment can begin only at a literal, since a copy just after a cut
// reaches over it.
std::string blocks_stream(size_t blocks, uint32_t reach, std::string* data) {
  const size_t copies = (size_t{1} << 20) / 64 - 1;
  const uint64_t n = uint64_t{blocks} << 20;
  std::string s;
  for (uint64_t v = n;; v >>= 7) {
    s += static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0));
    if (v < 0x80) break;
  }
  data->clear();
  for (size_t b = 0; b < blocks; ++b) {
    const std::string literal = text_like(64, static_cast<unsigned>(b + 10));
    s += static_cast<char>(60 << 2);  // a literal whose length - 1 is in the next byte
    s += static_cast<char>(63);
    s += literal;
    *data += literal;
    for (size_t k = 0; k < copies; ++k) {
      const uint32_t made = static_cast<uint32_t>(data->size());
      uint32_t offset = 64;
      if (b == blocks / 2 && k == copies / 2) offset = reach == 0 ? made : reach;
      s += static_cast<char>((63 << 2) | 3);
      for (int i = 0; i < 4; ++i) s += static_cast<char>(offset >> (8 * i));
      for (int i = 0; i < 64; ++i) data->push_back((*data)[made - offset + i]);
    }
  }
  return s;
}

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

size_t varint_size(const std::string& stream) {
  return length_bytes(bytes_of(stream), std::min<size_t>(stream.size(), 5));
}

// A reader that fails every read from `fails_from` on with EIO.
struct FailingBytes {
  MemoryBytes bytes;
  uint64_t fails_from;
};
int read_failing(const void* context, uint64_t offset, uint8_t* out, size_t n, size_t* got) {
  const FailingBytes* f = static_cast<const FailingBytes*>(context);
  if (offset + n > f->fails_from) return EIO;
  return memory_reader(&f->bytes).read(&f->bytes, offset, out, n, got);
}

TEST(SnappyDecoder, AWholeStreamIsCheckedAndUnpackedAsOnePassOfTheLibrary) {
  const std::string data = text_like(700000, 1);
  const std::string stream = packed(data);
  std::string flipped = stream;
  flipped[stream.size() / 2] ^= 0x40;
  struct Case {
    const char* what;
    std::string stored;
    uint64_t length;  // the stored bytes the source is told of
    Decoded how;
  };
  const Case cases[] = {
      {"sound", stream, stream.size(), Decoded::OK},
      {"damaged", flipped, flipped.size(), Decoded::DAMAGED},
      {"cut short by its length", stream, stream.size() - 10, Decoded::DAMAGED},
      {"cut short by its bytes", stream.substr(0, stream.size() - 10), stream.size(),
       Decoded::CUT_SHORT},
  };
  std::vector<uint8_t> piece(STREAM_PIECE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A damaged stream may still unpack; the library says whether it does, and to what.
    Decoded expected = c.how;
    std::string reference;
    if (c.how == Decoded::DAMAGED && snappy::Uncompress(c.stored.data(), c.length, &reference)) {
      expected = Decoded::OK;
    } else if (c.how == Decoded::OK) {
      reference = data;
    }
    const MemoryBytes bytes{bytes_of(c.stored), c.stored.size()};
    StreamSource check(memory_reader(&bytes), 0, c.length, piece.data());
    EXPECT_EQ(check_stream(&check).how, expected);
    std::string out(data.size(), '\0');
    StreamSource unpack(memory_reader(&bytes), 0, c.length, piece.data());
    const DecodeResult result = unpack_stream(&unpack, reinterpret_cast<uint8_t*>(&out[0]));
    EXPECT_EQ(result.how, expected);
    if (expected == Decoded::OK) {
      EXPECT_TRUE(out == reference);
    }
  }
  // A read that fails is told with the reader's code.
  const FailingBytes failing{{bytes_of(stream), stream.size()}, stream.size() / 2};
  StreamSource source(StoredReader{read_failing, &failing}, 0, stream.size(), piece.data());
  std::string out(data.size(), '\0');
  const DecodeResult result = unpack_stream(&source, reinterpret_cast<uint8_t*>(&out[0]));
  EXPECT_EQ(result.how, Decoded::READ_FAILED);
  EXPECT_EQ(result.error, EIO);
}

// Streams packed in blocks, and streams whose copies reach back over many cuts
// or to the very start: every segment unpacks alone to its slice of the data.
TEST(SnappySegments, EverySegmentUnpacksAloneToItsSliceOfTheStream) {
  struct Case {
    const char* what;
    std::string data;
    std::string stream;
  };
  std::vector<Case> cases;
  const std::string text = text_like(size_t{9} << 20, 2);
  cases.push_back({"packed in blocks", text, packed(text)});
  for (uint32_t reach : {uint32_t{3} << 20, uint32_t{0}}) {
    Case c{reach != 0 ? "copies reaching back 3 MiB" : "copies reaching to the start", "", ""};
    c.stream = blocks_stream(9, reach, &c.data);
    cases.push_back(c);
  }
  std::vector<uint8_t> piece(STREAM_PIECE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MemoryBytes bytes{bytes_of(c.stream), c.stream.size()};
    std::vector<Segment> segments;
    ASSERT_TRUE(plan_segments(memory_reader(&bytes), varint_size(c.stream), c.stream.size(),
                              c.data.size(), uint64_t{1} << 20, piece.data(), &segments));
    ASSERT_GT(segments.size(), 1u);
    for (size_t k = 0; k < segments.size(); ++k) {
      const uint64_t in_end = k + 1 < segments.size() ? segments[k + 1].in : c.stream.size();
      const uint64_t out_end = k + 1 < segments.size() ? segments[k + 1].out : c.data.size();
      std::string out(out_end - segments[k].out, '\0');
      const DecodeResult result =
          unpack_segment(memory_reader(&bytes), segments[k].in, in_end, out.size(), piece.data(),
                         reinterpret_cast<uint8_t*>(&out[0]));
      ASSERT_EQ(result.how, Decoded::OK) << "segment " << k;
      EXPECT_TRUE(out == c.data.substr(segments[k].out, out.size())) << "segment " << k;
    }
  }
}

TEST(SnappySegments, AWalkThatMeetsAnythingButAWholeStreamSaysSo) {
  const std::string literal = text_like(64, 4);
  std::vector<uint32_t> offsets(1000, 64);
  offsets[500] = 64 * 600;  // before the start
  const std::string before_start = copies_stream(literal, offsets);
  const std::string sound = copies_stream(literal, std::vector<uint32_t>(1000, 64));
  const struct {
    const char* what;
    std::string stream;
    uint64_t declared;
  } cases[] = {
      {"a copy from before the start", before_start, 64 * 1001},
      {"cut short", sound.substr(0, sound.size() - 3), 64 * 1001},
      {"longer than declared", sound, 64 * 1000},
      {"shorter than declared", sound, 64 * 1002},
  };
  std::vector<uint8_t> piece(STREAM_PIECE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const MemoryBytes bytes{bytes_of(c.stream), c.stream.size()};
    std::vector<Segment> segments;
    EXPECT_FALSE(plan_segments(memory_reader(&bytes), varint_size(c.stream), c.stream.size(),
                               c.declared, 4096, piece.data(), &segments));
  }
}

// The sink of a pipeline: the bytes in order, failing from `fails_after` bytes on.
struct Collected {
  std::string bytes;
  uint64_t fails_after = UINT64_MAX;
};
int collect(void* context, const uint8_t* data, size_t n) {
  Collected* c = static_cast<Collected*>(context);
  if (c->bytes.size() + n > c->fails_after) return ENOSPC;
  c->bytes.append(reinterpret_cast<const char*>(data), n);
  return 0;
}

struct PipelineOutcome {
  DecodeResult result;
  int write_error = 0;
  Collected sink;
};

// Runs a pipeline over the stream with its owner and `helpers` threads that help
// while it is offered, as extraction's workers do.
PipelineOutcome run_pipeline(const std::string& stream, uint64_t declared, unsigned helpers,
                             uint64_t fails_after = UINT64_MAX) {
  const MemoryBytes bytes{bytes_of(stream), stream.size()};
  PipelineOutcome outcome;
  outcome.sink.fails_after = fails_after;
  std::mutex mutex;
  std::condition_variable changed;
  SegmentPipeline pipe(memory_reader(&bytes), varint_size(stream), stream.size(), declared,
                       OrderedSink{collect, &outcome.sink}, helpers + 1, &mutex, &changed);
  bool over = false;
  std::vector<std::thread> threads;
  for (unsigned h = 0; h < helpers; ++h) {
    threads.emplace_back([&] {
      std::vector<uint8_t> piece(STREAM_PIECE);
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        if (over) return;
        if (pipe.help(&lock, piece.data())) continue;
        changed.wait(lock);
      }
    });
  }
  std::vector<uint8_t> piece(STREAM_PIECE);
  {
    std::unique_lock<std::mutex> lock(mutex);
    outcome.result = pipe.run(&lock, piece.data(), &outcome.write_error);
    over = true;
    changed.notify_all();
  }
  for (std::thread& t : threads) t.join();
  return outcome;
}

TEST(SnappyPipeline, OneThreadOrSeveralWriteTheBytesAndTheFailureOfOnePass) {
  const std::string data = text_like(size_t{72} << 20, 5);
  const std::string stream = packed(data);
  std::string damaged = stream;
  damaged[stream.size() * 2 / 3] ^= 0x01;
  const bool damage_shows = !snappy::IsValidCompressedBuffer(damaged.data(), damaged.size());
  for (unsigned helpers : {0u, 1u, 5u}) {
    SCOPED_TRACE(std::to_string(helpers) + " helpers");
    const PipelineOutcome sound = run_pipeline(stream, data.size(), helpers);
    EXPECT_EQ(sound.result.how, Decoded::OK);
    EXPECT_EQ(sound.write_error, 0);
    EXPECT_TRUE(sound.sink.bytes == data);

    const PipelineOutcome bad = run_pipeline(damaged, data.size(), helpers);
    if (damage_shows) {
      EXPECT_EQ(bad.result.how, Decoded::DAMAGED);
      // What was written is a prefix of the data, and no more than came before the damage.
      EXPECT_LT(bad.sink.bytes.size(), data.size());
      EXPECT_TRUE(data.compare(0, bad.sink.bytes.size(), bad.sink.bytes) == 0);
    }

    // A write that fails stops the writing, not the unpacking: a damaged stream
    // still outranks it.
    const PipelineOutcome full = run_pipeline(stream, data.size(), helpers, 20 << 20);
    EXPECT_EQ(full.result.how, Decoded::OK);
    EXPECT_EQ(full.write_error, ENOSPC);
    EXPECT_TRUE(data.compare(0, full.sink.bytes.size(), full.sink.bytes) == 0);
    const PipelineOutcome both = run_pipeline(damaged, data.size(), helpers, 20 << 20);
    if (damage_shows) {
      EXPECT_EQ(both.result.how, Decoded::DAMAGED);
    }
  }
}

}  // namespace
}  // namespace ypf
