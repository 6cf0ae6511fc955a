#include "extract/plan.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "extract/archive_format.h"
#include "extract/names.h"
#include "team/team.h"

namespace ypf {

namespace {

// Converted names can grow past what a file name may hold: half-width katakana
// take one byte in CP932 and three in UTF-8.
bool has_long_component(std::string_view path) {
  if (path.size() <= 255) return false;  // most paths: no part can be longer than the whole
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end - start > 255) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool open_archive(const char* path, Archive* archive, Failure* failure) {
  const int fd = platform::open_for_reading(path);
  if (fd < 0) {
    *failure = archive_failure(FailureKind::OPEN_ARCHIVE, errno);
    return false;
  }
  return open_archive_fd(fd, archive, failure);
}

bool open_archive_fd(int fd, Archive* archive, Failure* failure) {
  archive->file.reset(fd);
  if (!platform::file_size(archive->file.fd, &archive->size)) {
    *failure = archive_failure(FailureKind::READ_ARCHIVE, errno);
    return false;
  }
  uint8_t header_bytes[HEADER_SIZE];
  size_t got = 0;
  if (!platform::read_at(archive->file.fd, 0, header_bytes, HEADER_SIZE, &got)) {
    *failure = archive_failure(FailureKind::READ_ARCHIVE, errno);
    return false;
  }
  if (got != HEADER_SIZE) {
    *failure = cut_short(FailureKind::HEADER_SHORT, got, HEADER_SIZE);
    return false;
  }
  archive->header = parse_header(header_bytes);
  return true;
}

namespace {

// A table this large is read in pieces of this size on the team's members, each
// piece into its own pages: a fresh page costs a fault, which the members take
// at once rather than one after another.
constexpr size_t TABLE_PIECE = size_t{256} << 10;
constexpr size_t TABLE_ON_TEAM_FROM = 4 * TABLE_PIECE;
// The same for the plan's own entries, faulted in ahead of the walk that fills them.
constexpr size_t POPULATE_PIECE = size_t{256} << 10;
constexpr size_t POPULATE_FROM = 4 * POPULATE_PIECE;

}  // namespace

bool read_entry_table(Archive* archive, Failure* failure, Team* team) {
  if (archive->header.entry_count == 0) return true;
  // The table is allocated only once the file is known to hold it.
  const uint64_t available = archive->size > HEADER_SIZE ? archive->size - HEADER_SIZE : 0;
  const uint32_t table_size = archive->header.entry_table_size;
  if (table_size > available) {
    *failure = cut_short(FailureKind::TABLE_SHORT, available, table_size);
    return false;
  }
  archive->table.reset(new uint8_t[table_size]);
  const size_t piece_size =
      team != nullptr && table_size >= TABLE_ON_TEAM_FROM ? TABLE_PIECE : size_t{table_size};
  // A table of no bytes (whose records then cannot be walked) is no read at all.
  const size_t pieces = table_size == 0 ? 0 : (table_size + piece_size - 1) / piece_size;
  struct Piece {
    size_t got = 0;
    int error = 0;  // the read failed
  };
  std::vector<Piece> read(pieces);
  run_pieces(team, pieces, [&](unsigned, size_t i) {
    const size_t start = i * piece_size;
    const size_t n = std::min<size_t>(piece_size, table_size - start);
    if (!platform::read_at(archive->file.fd, HEADER_SIZE + start, archive->table.get() + start, n,
                           &read[i].got)) {
      read[i].error = errno == 0 ? EIO : errno;
    }
  });
  // What one read of the whole table would have said: the first piece that failed
  // or came short decides, as the file was then no longer all there.
  size_t got = 0;
  for (size_t i = 0; i < pieces; ++i) {
    if (read[i].error != 0) {
      *failure = archive_failure(FailureKind::READ_ARCHIVE, read[i].error);
      return false;
    }
    got += read[i].got;
    if (got != std::min<size_t>((i + 1) * piece_size, table_size)) break;
  }
  if (got != table_size) {
    *failure = cut_short(FailureKind::TABLE_SHORT, got, table_size);
    return false;
  }
  archive->table_size = table_size;
  return true;
}

namespace {

// Room for n bytes in the arena, which keeps them as long as it lives.
char* arena_room(TextArena* arena, size_t n) {
  if (n > arena->left) {
    // Blocks of 1 MiB hold several thousand paths; a longer text gets its own.
    const size_t size = std::max<size_t>(n, size_t{1} << 20);
    arena->blocks.emplace_back(new char[size]);
    arena->next = arena->blocks.back().get();
    arena->left = size;
  }
  char* room = arena->next;
  arena->next += n;
  arena->left -= n;
  return room;
}

}  // namespace

const char* keep_text(TextArena* arena, const std::string& text) {
  const size_t n = text.size() + 1;
  char* kept = arena_room(arena, n);
  std::memcpy(kept, text.c_str(), n);
  return kept;
}

std::string stored_display(const ArchiveEntry& entry, NameEscape escape) {
  const char* name = reinterpret_cast<const char*>(entry.name);
  return escape(name, strnlen(name, entry.name_length));
}

std::string display(const PlannedEntry& planned) {
  if ((planned.flags & PlannedEntry::SHOWN_STORED) != 0) {
    const char* name = reinterpret_cast<const char*>(planned.name);
    return std::string(name, strnlen(name, planned.name_length));
  }
  return std::string(planned.path());
}

const char* plan_name(NameStyle style, const ArchiveEntry& entry, uint32_t index,
                      PlannedEntry* planned, std::string* text, NameConverter* names) {
  planned->name = entry.name;
  planned->name_length = entry.name_length;
  planned->index = index;
  planned->flags = PlannedEntry::CONVERTED;
  const char* refusal = nullptr;
  if (style != NameStyle::UTF8 ||
      !utf8_path_for_name(names != nullptr ? names : cp932_names(), entry.name, entry.name_length,
                          text, &refusal)) {
    if (style == NameStyle::UTF8) planned->flags &= static_cast<uint8_t>(~PlannedEntry::CONVERTED);
    refusal = output_path_for_name(entry.name, entry.name_length, text);
  }
  // A path is at most 4096 bytes (utf8_path_for_name), so both fit 16 bits.
  const size_t length = text->size();
  planned->directory_start = 0;
  size_t directory_length = 0;
  size_t leaf_start = 0;
  if (split_in_place(*text, &directory_length, &leaf_start)) {
    planned->directory_length = static_cast<uint16_t>(directory_length);
    planned->leaf_start = static_cast<uint16_t>(leaf_start);
    planned->text = text->c_str();
    return refusal;
  }
  std::string directory;
  std::string leaf;
  split_path(*text, &directory, &leaf);
  planned->leaf_start = static_cast<uint16_t>(length - leaf.size());
  planned->directory_length = static_cast<uint16_t>(directory.size());
  if (text->compare(0, directory.size(), directory) != 0) {
    // "a//./b/c" has the directory "a/b", which must be kept beside it.
    planned->directory_start = static_cast<uint16_t>(length + 1);
    text->push_back('\0');
    text->append(directory);
  }
  planned->text = text->c_str();
  return refusal;
}

FailureKind system_name_problem(platform::NameRules rules, NameStyle style,
                                const PlannedEntry& planned, const char** reason) {
  const std::string_view path = planned.path();
  *reason = escape_on_system(rules, path);
  if (*reason != nullptr) return FailureKind::REFUSED;
  // A raw name, and one that did not convert, keeps its Shift-JIS bytes.
  const bool lead_bytes = style == NameStyle::RAW || (planned.flags & PlannedEntry::CONVERTED) == 0;
  *reason = unfit_on_system(rules, path, lead_bytes);
  return *reason != nullptr ? FailureKind::UNFIT_NAME : FailureKind::NONE;
}

namespace {

// The upper half of the hash of a file's directory and leaf, never 0, or 0 when
// the path names no file. A leaf holds no '/', so two paths walk to one file when
// both parts are equal.
uint32_t file_key(std::string_view directory, std::string_view leaf) {
  const size_t d = std::hash<std::string_view>()(directory);
  const size_t l = std::hash<std::string_view>()(leaf);
  const uint64_t h = d ^ (l + 0x9e3779b97f4a7c15u + (d << 6) + (d >> 2));
  const uint32_t key = static_cast<uint32_t>(h >> 32);
  return key == 0 ? 1 : key;
}

uint32_t file_key_of(const PlannedEntry& p) {
  if (*p.leaf() == '\0') return 0;
  return file_key(p.directory(), p.leaf());
}

// Entries planned as one piece of work: enough that taking a piece costs nothing
// beside planning it, few enough that the members finish together.
constexpr size_t PLAN_PIECE = 512;

// The converter a member of a team plans with. Names of ASCII alone that the
// charset keeps as they are need nothing of a converter but that fact, so they
// use the caller's, whose state they leave alone; any other name uses one of the
// member's own, as iconv wants, opened only when the first such name comes:
// opening one took up to milliseconds a thread, most tables need none, and the
// caller (own_needed false) always converts with its own.
struct MemberConverter {
  NameConverter* shared = nullptr;  // the caller's; null: CP932, one a thread anyway
  bool own_needed = false;
  std::unique_ptr<NameConverter> own;
  bool failed = false;  // the member's own could not be opened

  // The converter for this name; null when the member cannot convert it.
  NameConverter* for_name(const uint8_t* name, size_t n) {
    if (!own_needed || converts_as_ascii(*shared, name, n)) return shared;
    if (!own && !failed) {
      own.reset(new NameConverter);
      failed = !open_name_converter(shared->charset, own.get());
    }
    return failed ? nullptr : own.get();
  }
};

// Plans a name that is its own path, as most names are: ASCII alone, in a style
// and charset that keep ASCII as it is, not absolute, and with no component
// empty, "." or "..". Its separators are made '/' and it goes straight into the
// arena, in one scan where plan_name takes several; it is planned as plan_name
// plans it, its file key set. False, with nothing done, for any other name.
bool plan_own_path(NameStyle style, const NameConverter* names, PlannedEntry* planned,
                   TextArena* arena) {
  const uint8_t* name = planned->name;
  const size_t n = planned->name_length;
  if (n == 0) return false;
  if (style == NameStyle::UTF8 && (!platform::is_open(names->converter) || !names->ascii_same)) {
    return false;
  }
  size_t start = 0;        // of the component being scanned
  size_t last = SIZE_MAX;  // the last separator
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && name[i] != '/' && name[i] != '\\') {
      // A zero would end the name, and other bytes may be converted.
      if (name[i] == 0 || name[i] >= 0x80) return false;
      continue;
    }
    const size_t length = i - start;
    if (length == 0 ||
        (name[start] == '.' && (length == 1 || (length == 2 && name[start + 1] == '.')))) {
      return false;
    }
    if (i < n) last = i;
    start = i + 1;
  }
  char* text = arena_room(arena, n + 1);
  for (size_t i = 0; i < n; ++i) text[i] = name[i] == '\\' ? '/' : static_cast<char>(name[i]);
  text[n] = '\0';
  planned->text = text;
  planned->flags = PlannedEntry::CONVERTED;
  planned->directory_start = 0;
  // A name is at most 255 bytes, so both fit 16 bits.
  planned->directory_length = static_cast<uint16_t>(last == SIZE_MAX ? 0 : last);
  planned->leaf_start = static_cast<uint16_t>(last == SIZE_MAX ? 0 : last + 1);
  planned->file_key = file_key(
      planned->directory(), std::string_view(text + planned->leaf_start, n - planned->leaf_start));
  return true;
}

// Decodes the names of the walked entries [begin, end) in place, once: the walk
// leaves them coded.
void decode_names(Archive* archive, const std::vector<PlannedEntry>& entries, size_t begin,
                  size_t end) {
  uint8_t* table = archive->table.get();
  for (size_t i = begin; i < end; ++i) {
    decode_name(table + (entries[i].name - table), entries[i].name_length);
  }
}

// Plans the walked entries [begin, end), their names decoded, keeping their paths
// in *arena and their problems, in table order, in *problems. False, with the
// piece to be planned again by the caller, when a name needs a converter that the
// member has not.
bool plan_slice(const Archive& archive, NameStyle style, MemberConverter* names, size_t begin,
                size_t end, std::vector<PlannedEntry>* entries, TextArena* arena,
                std::vector<Failure>* problems) {
  std::string text;
  // The converter whose keeping of ASCII a UTF-8 plan relies on, as plan_name's.
  const NameConverter* ascii = nullptr;
  if (style == NameStyle::UTF8) ascii = names->shared != nullptr ? names->shared : cp932_names();
  const platform::NameRules rules = platform::system_name_rules();
  for (size_t i = begin; i < end; ++i) {
    PlannedEntry& planned = (*entries)[i];
    const ArchiveEntry entry = planned.entry();
    const char* refusal = nullptr;
    FailureKind system_problem = FailureKind::NONE;
    if (!plan_own_path(style, ascii, &planned, arena)) {
      NameConverter* converter = names->for_name(entry.name, entry.name_length);
      if (converter == nullptr && names->own_needed) return false;
      refusal = plan_name(style, entry, planned.index, &planned, &text, converter);
      planned.text = keep_text(arena, text);
      planned.file_key = file_key_of(planned);
    }
    if (refusal == nullptr) system_problem = system_name_problem(rules, style, planned, &refusal);
    if (system_problem == FailureKind::UNFIT_NAME) {
      problems->push_back(unfit_name(planned.index, display(planned), refusal));
    } else if (refusal != nullptr) {
      problems->push_back(ypf::refusal(planned.index, display(planned), refusal));
    } else if (has_long_component(planned.path())) {
      problems->push_back(
          entry_failure(FailureKind::LONG_COMPONENT, planned.index, display(planned)));
    } else if (!stored_data_in_bounds(entry, archive.size)) {
      problems->push_back(
          entry_failure(FailureKind::DATA_PAST_END, planned.index, display(planned)));
    }
  }
  return true;
}

// Plans the walked entries in pieces on the team's members, each member with its
// own paths and converter (MemberConverter).
void plan_on_team(Archive* archive, NameStyle style, NameConverter* names, Team* team,
                  std::vector<PlannedEntry>* entries, std::vector<Failure>* problems) {
  const size_t n = entries->size();
  const size_t pieces = (n + PLAN_PIECE - 1) / PLAN_PIECE;
  std::vector<std::vector<Failure>> found(pieces);
  std::vector<TextArena> arenas(team->size);
  std::vector<uint8_t> planned(pieces, 0);  // bytes, not bits: members write them at once
  const bool own_converters = style == NameStyle::UTF8 && names != nullptr;
  auto plan_piece = [&](MemberConverter* converter, TextArena* arena, size_t piece) {
    found[piece].clear();
    return plan_slice(*archive, style, converter, piece * PLAN_PIECE,
                      std::min(n, (piece + 1) * PLAN_PIECE), entries, arena, &found[piece]);
  };
  Claims claims(pieces);
  run_on_team(team, [&](unsigned member) {
    MemberConverter converter;
    converter.shared = names;
    converter.own_needed = member != 0 && own_converters;
    TextArena* arena = member == 0 ? &archive->paths : &arenas[member];
    size_t piece = 0;
    while (claims.take(&piece)) {
      // Each piece is taken once, so its names are decoded once, even where the
      // caller plans it again.
      decode_names(archive, *entries, piece * PLAN_PIECE, std::min(n, (piece + 1) * PLAN_PIECE));
      planned[piece] = plan_piece(&converter, arena, piece);
      // A member that cannot convert leaves the rest of its share to the others.
      if (!planned[piece]) return;
    }
  });
  MemberConverter caller;
  caller.shared = names;
  for (size_t piece = 0; piece < pieces; ++piece) {
    if (!planned[piece]) plan_piece(&caller, &archive->paths, piece);
  }
  for (size_t m = 1; m < arenas.size(); ++m) {
    for (auto& block : arenas[m].blocks) archive->paths.blocks.push_back(std::move(block));
  }
  for (const std::vector<Failure>& piece : found) {
    problems->insert(problems->end(), piece.begin(), piece.end());
  }
}

}  // namespace

bool plan_entries(Archive* archive, NameStyle style, std::vector<PlannedEntry>* entries,
                  std::vector<Failure>* problems, NameConverter* names, Team* team) {
  assert(!archive->walked && "the entry table can be walked only once");
  archive->walked = true;
  entries->clear();
  // Every record takes at least its fixed fields, so the table bounds the count
  // that the header claims.
  entries->reserve(
      std::min<uint64_t>(archive->header.entry_count, archive->table_size / ENTRY_FIXED_SIZE));
  // The records lie one after another, so only a walk finds where each begins;
  // decoding and planning their names is then each entry's own business.
  size_t position = 0;
  bool whole = true;
  uint32_t index = 0;
  std::atomic<bool> walking{true};
  auto walk = [&] {
    for (; index < archive->header.entry_count; ++index) {
      ArchiveEntry entry;
      if (!next_record(archive->table.get(), archive->table_size, &position, &entry)) {
        whole = false;
        break;
      }
      PlannedEntry planned;
      planned.name = entry.name;
      planned.name_length = entry.name_length;
      planned.index = index;
      entries->push_back(planned);
    }
    walking.store(false);
  };
  const size_t reserved = entries->capacity() * sizeof(PlannedEntry);
  if (team != nullptr && team->size > 1 && reserved >= POPULATE_FROM) {
    // The other members fault in the entries' pages ahead of the walk, which
    // would otherwise take each fault itself, one after another.
    uint8_t* storage = reinterpret_cast<uint8_t*>(entries->data());
    Claims claims((reserved + POPULATE_PIECE - 1) / POPULATE_PIECE);
    run_on_team(team, [&](unsigned member) {
      if (member == 0) {
        walk();
        return;
      }
      size_t piece = 0;
      while (walking.load() && claims.take(&piece)) {
        const size_t start = piece * POPULATE_PIECE;
        platform::populate_pages(storage + start, std::min(POPULATE_PIECE, reserved - start));
      }
    });
  } else {
    walk();
  }
  const size_t n = entries->size();
  if (team != nullptr && team->size > 1 && n >= PLAN_ON_TEAM_FROM) {
    plan_on_team(archive, style, names, team, entries, problems);
  } else {
    MemberConverter caller;
    caller.shared = names;
    decode_names(archive, *entries, 0, n);
    plan_slice(*archive, style, &caller, 0, n, entries, &archive->paths, problems);
  }
  if (!whole) {
    problems->push_back(entry_failure(FailureKind::RECORD_PAST_TABLE, index, ""));
    return false;
  }
  return true;
}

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
