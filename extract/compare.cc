#include "extract/compare.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "extract/entry_io.h"
#include "platform/file.h"
#include "team/team.h"

namespace ypf {

namespace {

// What one member keeps from pair to pair: a piece buffer for each side's reads
// and one for the streams it unpacks.
struct Buffers {
  unsigned member = 0;
  ChunkBuffer side[2];
  ChunkBuffer stream;
};

// One side's bytes of a pair, read in pieces from the start: unpacked in memory,
// or a range of a file (an archive's stored bytes, or a directory's file).
struct Reader {
  const uint8_t* memory = nullptr;
  int fd = -1;
  uint64_t offset = 0;
  ChunkBuffer* chunk = nullptr;
  const PlannedEntry* entry = nullptr;  // of an archive, whose short read is damage
};

// What became of reading one side's next piece.
enum class Read { OK, SHORT, FAILED };

// The next n bytes (n at most READ_CHUNK) of the reader at *bytes.
Read next_piece(Reader* reader, size_t n, const uint8_t** bytes) {
  if (reader->memory != nullptr || n == 0) {
    *bytes = reader->memory + reader->offset;
    reader->offset += n;
    return Read::OK;
  }
  size_t got = 0;
  uint8_t* buffer = reader->chunk->get();
  if (!platform::read_at(reader->fd, reader->offset, buffer, n, &got)) return Read::FAILED;
  reader->offset += got;
  *bytes = buffer;
  return got == n ? Read::OK : Read::SHORT;
}

struct Side {
  const CompareSide* side = nullptr;
  const CompareFile* file = nullptr;
  Reader reader;
  platform::FileHandle opened;          // a directory's file
  std::unique_ptr<uint8_t[]> unpacked;  // a stream's bytes
};

const PlannedEntry& entry_of(const Side& s) { return s.side->archive->entries[s.file->entry]; }

// Marks the pair TROUBLE for what reading side s met.
void trouble(ComparePair* pair, const Side& s, bool in_b, Read read, int error) {
  pair->result = CompareResult::TROUBLE;
  pair->trouble_in_b = in_b;
  if (s.side->archive == nullptr) {
    pair->error = error;
    return;
  }
  const PlannedEntry& p = entry_of(s);
  pair->failure = read == Read::SHORT
                      ? entry_failure(FailureKind::DATA_PAST_END, p.index, display(p))
                      : archive_failure(FailureKind::READ_ARCHIVE, error);
}

// Compares n bytes of the two readers. True with *same, or false with the pair
// marked: a short read of a directory's file is a change, anything else trouble.
bool same_bytes(Side* a, Side* b, uint64_t n, ComparePair* pair, bool* same) {
  *same = false;
  while (n > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, READ_CHUNK));
    const uint8_t* x = nullptr;
    const uint8_t* y = nullptr;
    Side* sides[2] = {a, b};
    const uint8_t** bytes[2] = {&x, &y};
    for (int i = 0; i < 2; ++i) {
      errno = 0;
      const Read read = next_piece(&sides[i]->reader, want, bytes[i]);
      if (read == Read::OK) continue;
      if (read == Read::SHORT && sides[i]->side->archive == nullptr) {
        pair->result = CompareResult::CHANGED;
      } else {
        trouble(pair, *sides[i], i == 1, read, errno);
      }
      return false;
    }
    if (std::memcmp(x, y, want) != 0) return true;
    n -= want;
  }
  *same = true;
  return true;
}

// Readies side s to be read from its unpacked bytes' start: a raw entry's stored
// range, a stream unpacked into memory, or a directory's file opened. False with
// the pair marked TROUBLE.
bool open_unpacked(Side* s, bool in_b, Buffers* buffers, ComparePair* pair) {
  s->reader = Reader();
  s->reader.chunk = &buffers->side[in_b ? 1 : 0];
  if (s->side->archive == nullptr) {
    s->opened.reset(s->side->open_file(buffers->member, s->file->path));
    if (s->opened.fd < 0) {
      trouble(pair, *s, in_b, Read::FAILED, errno);
      return false;
    }
    s->reader.fd = s->opened.fd;
    return true;
  }
  const PlannedArchive& planned = *s->side->archive;
  const PlannedEntry& p = entry_of(*s);
  s->reader.entry = &p;
  if (!is_compressed(p.entry())) {
    s->reader.fd = planned.archive.file.fd;
    s->reader.offset = p.data_offset();
    return true;
  }
  s->unpacked.reset(new uint8_t[std::max<uint32_t>(p.unpacked_size(), 1)]);
  if (!unpack_stream_at(planned.archive, p, &buffers->stream, s->unpacked.get(), &pair->failure)) {
    pair->result = CompareResult::TROUBLE;
    pair->trouble_in_b = in_b;
    return false;
  }
  s->reader.memory = s->unpacked.get();
  return true;
}

void compare_one(const CompareSide& side_a, const CompareSide& side_b, ComparePair* pair,
                 Buffers* buffers) {
  if (pair->a.size != pair->b.size) {
    pair->result = CompareResult::CHANGED;
    return;
  }
  Side a;
  a.side = &side_a;
  a.file = &pair->a;
  Side b;
  b.side = &side_b;
  b.file = &pair->b;
  const bool archives = side_a.archive != nullptr && side_b.archive != nullptr;
  if (archives) {
    Side* sides[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
      if (!entry_in_bounds(*sides[i]->side->archive, entry_of(*sides[i]), &pair->failure)) {
        pair->result = CompareResult::TROUBLE;
        pair->trouble_in_b = i == 1;
        return;
      }
    }
    const PlannedEntry& pa = entry_of(a);
    const PlannedEntry& pb = entry_of(b);
    if (pa.stored_size() == pb.stored_size()) {
      // The same stored bytes are the same file, however they unpack.
      for (int i = 0; i < 2; ++i) {
        sides[i]->reader.fd = sides[i]->side->archive->archive.file.fd;
        sides[i]->reader.offset = entry_of(*sides[i]).data_offset();
        sides[i]->reader.chunk = &buffers->side[i];
        sides[i]->reader.entry = &entry_of(*sides[i]);
      }
      bool same = false;
      if (!same_bytes(&a, &b, pa.stored_size(), pair, &same)) return;
      if (same) {
        pair->result = CompareResult::SAME;
        return;
      }
      if (!is_compressed(pa.entry())) {
        pair->result = CompareResult::CHANGED;
        return;
      }
    }
  }
  if (!open_unpacked(&a, false, buffers, pair) || !open_unpacked(&b, true, buffers, pair)) return;
  bool same = false;
  if (!same_bytes(&a, &b, pair->a.size, pair, &same)) return;
  if (!same) {
    pair->result = CompareResult::CHANGED;
  } else {
    pair->result = archives ? CompareResult::STORED_DIFFERENTLY : CompareResult::SAME;
  }
}

}  // namespace

void compare_pairs(const CompareSide& a, const CompareSide& b, std::vector<ComparePair>* pairs,
                   unsigned jobs) {
  // The largest pairs are taken first, so that one large file read last does not
  // keep the others waiting for the one member left with work.
  std::vector<size_t> order(pairs->size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [pairs](size_t x, size_t y) { return (*pairs)[x].a.size > (*pairs)[y].a.size; });
  Team team;
  start_team(&team, static_cast<unsigned>(
                        std::min<size_t>(std::max(jobs, 1u), std::max<size_t>(order.size(), 1))));
  std::vector<Buffers> buffers(team.size);
  for (unsigned m = 0; m < team.size; ++m) buffers[m].member = m;
  run_pieces(&team, order.size(), [&](unsigned member, size_t i) {
    compare_one(a, b, &(*pairs)[order[i]], &buffers[member]);
  });
}

namespace {

void sort_by_path(std::vector<ListedFile>* files) {
  std::sort(files->begin(), files->end(),
            [](const ListedFile& x, const ListedFile& y) { return x.path < y.path; });
}

}  // namespace

bool list_archive_side(PlannedArchive* planned, DiffSide* side, Failure* failure) {
  // The plan's own problems are kept as they are: the archive may serve other
  // calls after this one.
  std::vector<Failure> problems = planned->problems;
  if (planned->walked) check_paths(planned->entries, &problems, &planned->team);
  if (!planned->walked || !problems.empty()) {
    *failure = planned->walked ? problems.front() : problems.back();
    return false;
  }
  std::vector<bool> last;
  mark_last_of_each_file(planned, std::vector<bool>(planned->entries.size(), true), &last);
  for (size_t i = 0; i < planned->entries.size(); ++i) {
    if (!last[i]) continue;
    const PlannedEntry& p = planned->entries[i];
    ListedFile listed;
    listed.path = std::string(p.directory());
    if (!listed.path.empty()) listed.path += '/';
    listed.path += p.leaf();
    listed.file.entry = static_cast<uint32_t>(i);
    listed.file.size = p.unpacked_size();
    side->files.push_back(std::move(listed));
  }
  sort_by_path(&side->files);
  side->compare.archive = planned;
  return true;
}

void diff_sides(const DiffSide& a, const DiffSide& b, unsigned jobs, std::vector<DiffRow>* rows) {
  // The two sorted lists merged: a path on one side only, or a pair to compare.
  std::vector<ComparePair> pairs;
  std::vector<std::pair<const ListedFile*, const ListedFile*>> merged;
  for (size_t i = 0, j = 0; i < a.files.size() || j < b.files.size();) {
    if (j == b.files.size() || (i < a.files.size() && a.files[i].path < b.files[j].path)) {
      merged.emplace_back(&a.files[i++], nullptr);
    } else if (i == a.files.size() || b.files[j].path < a.files[i].path) {
      merged.emplace_back(nullptr, &b.files[j++]);
    } else {
      ComparePair pair;
      pair.a = a.files[i].file;
      pair.b = b.files[j].file;
      pairs.push_back(pair);
      merged.emplace_back(&a.files[i++], &b.files[j++]);
    }
  }
  compare_pairs(a.compare, b.compare, &pairs, jobs);
  size_t next_pair = 0;
  for (const auto& [in_a, in_b] : merged) {
    DiffRow row;
    row.a = in_a;
    row.b = in_b;
    if (in_a == nullptr || in_b == nullptr) {
      row.change = in_a == nullptr ? DiffChange::ADDED : DiffChange::REMOVED;
      rows->push_back(std::move(row));
      continue;
    }
    ComparePair& pair = pairs[next_pair++];
    switch (pair.result) {
      case CompareResult::SAME:
        continue;
      case CompareResult::STORED_DIFFERENTLY:
        row.change = DiffChange::STORED_DIFFERENTLY;
        break;
      case CompareResult::CHANGED:
        row.change = DiffChange::CHANGED;
        break;
      case CompareResult::TROUBLE:
        row.change = DiffChange::TROUBLE;
        row.trouble_in_b = pair.trouble_in_b;
        row.failure = std::move(pair.failure);
        row.error = pair.error;
        break;
    }
    rows->push_back(std::move(row));
  }
}

const char* diff_change_name(DiffChange change) {
  switch (change) {
    case DiffChange::ADDED:
      return "added";
    case DiffChange::REMOVED:
      return "removed";
    case DiffChange::CHANGED:
      return "changed";
    case DiffChange::STORED_DIFFERENTLY:
      return "stored_differently";
    case DiffChange::TROUBLE:
      break;
  }
  return "trouble";
}

}  // namespace ypf
