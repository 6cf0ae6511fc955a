// The checks made on a plan once its names are known: the paths that cannot all
// be written (one entry's file is another's directory) and the entries that
// write the same file, linked so that only the last is written.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "extract/plan.h"
#include "extract/plan_keys.h"
#include "team/team.h"

namespace ypf {

namespace {

// Entries checked as one piece of work, as PLAN_PIECE plans them.
constexpr size_t CHECK_PIECE = 1024;

// The names reported here or by the walk of the table have no file.
bool has_file(const PlannedEntry& e) {
  return *e.text != '\0' && *e.leaf() != '\0' && !has_long_component(e.path());
}

// What one piece of the entries finds, merged in table order.
struct CheckedPiece {
  std::vector<Failure> names;  // empty names, and names of directories
  // The directories its files need, each at the first entry (in the piece) that
  // needs it; the keys are views of the entries' directories, which the plan
  // keeps so joined.
  std::vector<std::pair<std::string_view, uint32_t>> directories;
  std::vector<Failure> clashes;  // files that are another entry's directory
};

void gather_directories(const std::vector<PlannedEntry>& entries, size_t begin, size_t end,
                        CheckedPiece* piece) {
  const PlannedEntry* last = nullptr;  // the last entry whose directories are in
  for (size_t i = begin; i < end; ++i) {
    const PlannedEntry& e = entries[i];
    if (e.path().empty()) {
      piece->names.push_back(entry_failure(FailureKind::EMPTY_NAME, e.index, display(e)));
      continue;
    }
    if (*e.leaf() == '\0') {
      piece->names.push_back(entry_failure(FailureKind::DIRECTORY_NAME, e.index, display(e)));
      continue;
    }
    if (!has_file(e)) continue;
    const std::string_view directory = e.directory();
    // The entries of one directory mostly follow each other, and the first of
    // them put its directories in already.
    if (directory.empty() || (last != nullptr && last->directory() == directory)) continue;
    last = &e;
    for (size_t slash = directory.find('/'); slash != std::string_view::npos;
         slash = directory.find('/', slash + 1)) {
      piece->directories.emplace_back(directory.substr(0, slash), e.index);
    }
    piece->directories.emplace_back(directory, e.index);
  }
}

// The file keys that the directories would have as files, as bits of a filter: a
// file is another entry's directory only where its key is among them, so most
// files need no search by their whole path.
struct DirectoryKeys {
  std::vector<uint64_t> bits;
  unsigned shift = 0;  // a key's upper bits pick its bit

  explicit DirectoryKeys(const std::unordered_map<std::string_view, uint32_t>& directories) {
    // Sixteen bits a directory, at most 2 MiB: most keys of files then miss.
    unsigned log = 6;
    while (log < 24 && (size_t{1} << log) < 16 * directories.size()) ++log;
    bits.assign((size_t{1} << log) / 64, 0);
    shift = 32 - log;
    for (const auto& directory : directories) {
      const std::string_view d = directory.first;
      const size_t slash = d.rfind('/');
      const uint32_t key = slash == std::string_view::npos
                               ? file_key(std::string_view(), d)
                               : file_key(d.substr(0, slash), d.substr(slash + 1));
      bits[(key >> shift) / 64] |= uint64_t{1} << ((key >> shift) % 64);
    }
  }
  bool may_hold(uint32_t key) const {
    return (bits[(key >> shift) / 64] >> ((key >> shift) % 64) & 1) != 0;
  }
};

void find_clashes(const std::vector<PlannedEntry>& entries, size_t begin, size_t end,
                  const std::unordered_map<std::string_view, uint32_t>& directories,
                  const DirectoryKeys& keys, CheckedPiece* piece) {
  std::string joined;
  for (size_t i = begin; i < end; ++i) {
    const PlannedEntry& e = entries[i];
    // An entry without a key is searched for all the same.
    if (e.file_key != 0 && !keys.may_hold(e.file_key)) continue;
    if (!has_file(e)) continue;
    // The file's path as the walk makes it: the path itself, unless its directory
    // had to be kept apart from it.
    std::string_view walked = e.path();
    const size_t joined_leaf = e.directory_length == 0 ? 0 : size_t{e.directory_length} + 1;
    if (e.directory_start != 0 || e.leaf_start != joined_leaf) {
      joined.assign(e.directory());
      if (!joined.empty()) joined.push_back('/');
      joined.append(e.leaf());
      walked = joined;
    }
    auto clash = directories.find(walked);
    if (clash != directories.end()) {
      piece->clashes.push_back(path_clash(e.index, display(e), clash->second));
    }
  }
}

}  // namespace

void check_paths(const std::vector<PlannedEntry>& entries, std::vector<Failure>* problems,
                 Team* team) {
  const size_t n = entries.size();
  const size_t size =
      team != nullptr && n >= CHECK_ON_TEAM_FROM ? CHECK_PIECE : std::max<size_t>(n, 1);
  const size_t count = (n + size - 1) / size;
  auto begin_of = [&](size_t i) { return i * size; };
  auto end_of = [&](size_t i) { return std::min(n, (i + 1) * size); };
  std::vector<CheckedPiece> pieces(count);
  run_pieces(team, count, [&](unsigned, size_t i) {
    gather_directories(entries, begin_of(i), end_of(i), &pieces[i]);
  });
  // Each directory by its components as the file system walks them, so that "a//b"
  // and "a/b" are one, at the first entry in table order that needs it.
  std::unordered_map<std::string_view, uint32_t> directories;
  for (CheckedPiece& piece : pieces) {
    for (const auto& [directory, index] : piece.directories) directories.emplace(directory, index);
    piece.directories = {};
  }
  if (!directories.empty()) {
    const DirectoryKeys keys(directories);
    run_pieces(team, count, [&](unsigned, size_t i) {
      find_clashes(entries, begin_of(i), end_of(i), directories, keys, &pieces[i]);
    });
  }
  for (const CheckedPiece& piece : pieces) {
    problems->insert(problems->end(), piece.names.begin(), piece.names.end());
  }
  for (const CheckedPiece& piece : pieces) {
    problems->insert(problems->end(), piece.clashes.begin(), piece.clashes.end());
  }
}

namespace {

// Tables this long are linked on the team, in regions of the file keys.
constexpr size_t LINK_ON_TEAM_FROM = 8192;

bool same_file(const PlannedEntry& a, const PlannedEntry& b) {
  return a.directory() == b.directory() && std::strcmp(a.leaf(), b.leaf()) == 0;
}

// An open-addressed table of the last entry of each file, by position: four bytes
// a slot, where a map keyed by the paths would take a hundred bytes an entry, and
// beside each the key's lowest byte, so that a probe past another file's slot
// reads neither that entry nor its path, which lie anywhere in memory.
struct FileSlots {
  uint32_t* last;
  uint8_t* tags;
  size_t count;
};

// Puts entry i in the table, at the slot that the 32 bits of spread pick; returns
// the entry before it of the same file, or NO_ENTRY when the file is new to the
// table and takes a slot. The table has a free slot.
uint32_t put_file(const std::vector<PlannedEntry>& entries, const FileSlots& table, size_t i,
                  uint32_t spread) {
  const PlannedEntry& p = entries[i];
  const uint8_t tag = static_cast<uint8_t>(p.file_key);
  for (size_t slot = static_cast<size_t>((uint64_t{spread} * table.count) >> 32);;
       slot = slot + 1 == table.count ? 0 : slot + 1) {
    if (table.last[slot] == NO_ENTRY) {
      table.last[slot] = static_cast<uint32_t>(i);
      table.tags[slot] = tag;
      return NO_ENTRY;
    }
    if (table.tags[slot] != tag) continue;
    const uint32_t other = table.last[slot];
    if (same_file(entries[other], p)) {
      table.last[slot] = static_cast<uint32_t>(i);
      return other;
    }
  }
}

void link_alone(const std::vector<PlannedEntry>& entries, std::vector<uint32_t>* earlier) {
  const size_t n = entries.size();
  const size_t slots = n + n / 2 + 1;  // two thirds full at most
  std::vector<uint32_t> last(slots, NO_ENTRY);
  std::vector<uint8_t> tags(slots);
  const FileSlots table{last.data(), tags.data(), slots};
  for (size_t i = 0; i < n; ++i) {
    if (entries[i].file_key == 0) continue;
    const uint32_t other = put_file(entries, table, i, entries[i].file_key);
    if (other == NO_ENTRY) continue;
    if (earlier->empty()) earlier->assign(n, NO_ENTRY);
    (*earlier)[i] = other;
  }
}

// The same on a team: each member links the files of one region of the keys,
// walking the entries in table order, so that a file's entries, which share a
// region, are linked as one thread links them. False when a region had more files
// than its slots, which keys chosen to collide could make: then nothing is kept.
bool link_on_team(const std::vector<PlannedEntry>& entries, std::vector<uint32_t>* earlier,
                  Team* team) {
  const size_t n = entries.size();
  const size_t regions = team->size;
  // Two thirds full at most, where the keys spread evenly.
  const size_t per_region = (n + n / 2) / regions + 64;
  std::unique_ptr<uint32_t[]> last(new uint32_t[regions * per_region]);
  std::unique_ptr<uint8_t[]> tags(new uint8_t[regions * per_region]);
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> links(regions);
  std::atomic<bool> full{false};
  run_pieces(team, regions, [&](unsigned, size_t r) {
    const FileSlots table{last.get() + r * per_region, tags.get() + r * per_region, per_region};
    std::fill(table.last, table.last + table.count, NO_ENTRY);
    size_t files = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t key = entries[i].file_key;
      if (key == 0) continue;
      const uint64_t placed = uint64_t{key} * regions;
      if ((placed >> 32) != r) continue;
      // One slot stays free, so that every probe ends.
      if (files + 1 == table.count) {
        full.store(true, std::memory_order_relaxed);
        return;
      }
      // The bits below the region's pick the slot.
      const uint32_t other = put_file(entries, table, i, static_cast<uint32_t>(placed));
      if (other == NO_ENTRY) {
        ++files;
      } else {
        links[r].emplace_back(static_cast<uint32_t>(i), other);
      }
    }
  });
  if (full.load()) return false;
  for (const auto& region : links) {
    for (const auto& [i, other] : region) {
      if (earlier->empty()) earlier->assign(n, NO_ENTRY);
      (*earlier)[i] = other;
    }
  }
  return true;
}

}  // namespace

void link_same_files(const std::vector<PlannedEntry>& entries, std::vector<uint32_t>* earlier,
                     Team* team) {
  // Most archives name every file once, and then the list stays empty: a million
  // entries would otherwise hold 4 MB of NO_ENTRY beside the table below.
  earlier->clear();
  if (team != nullptr && team->size > 1 && entries.size() >= LINK_ON_TEAM_FROM &&
      link_on_team(entries, earlier, team)) {
    return;
  }
  link_alone(entries, earlier);
}

void find_collisions(const std::vector<PlannedEntry>& entries, const std::vector<uint32_t>& earlier,
                     std::vector<Collision>* collisions) {
  auto stored = [&](uint32_t i) {
    const char* name = reinterpret_cast<const char*>(entries[i].name);
    return std::string_view(name, strnlen(name, entries[i].name_length));
  };
  for (size_t i = 0; i < earlier.size(); ++i) {
    const uint32_t other = earlier[i];
    if (other == NO_ENTRY || stored(other) == stored(static_cast<uint32_t>(i))) continue;
    collisions->push_back({entries[i].index, entries[other].index});
  }
}

void find_collisions(const std::vector<PlannedEntry>& entries, std::vector<Collision>* collisions,
                     Team* team) {
  std::vector<uint32_t> earlier;
  link_same_files(entries, &earlier, team);
  find_collisions(entries, earlier, collisions);
}

void find_overlaps(const std::vector<PlannedEntry>& entries, std::vector<Overlap>* overlaps) {
  std::vector<uint32_t> order;  // positions in entries, which has at most 2^32 - 1
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].stored_size() > 0) order.push_back(static_cast<uint32_t>(i));
  }
  auto start = [&](size_t i) { return uint64_t{entries[i].data_offset()}; };
  auto end = [&](size_t i) { return start(i) + entries[i].stored_size(); };
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return start(a) != start(b) ? start(a) < start(b) : a < b;
  });
  // One sweep in the order of the data: each range is compared with the one that
  // reaches furthest of those that start before it.
  size_t furthest = SIZE_MAX;
  for (size_t i : order) {
    if (furthest != SIZE_MAX && start(i) < end(furthest)) {
      Overlap o;
      o.index = entries[i].index;
      o.other = entries[furthest].index;
      o.shared = std::min(end(i), end(furthest)) - start(i);
      overlaps->push_back(o);
    }
    if (furthest == SIZE_MAX || end(i) > end(furthest)) furthest = i;
  }
}

}  // namespace ypf
