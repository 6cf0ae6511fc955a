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
#include "extract/plan_keys.h"
#include "team/team.h"

namespace ypf {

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
  struct TablePiece {
    size_t got = 0;
    int error = 0;  // the read failed
  };
  std::vector<TablePiece> read(pieces);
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

namespace {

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
  for (size_t i = begin; i < end; ++i) {
    PlannedEntry& planned = (*entries)[i];
    const ArchiveEntry entry = planned.entry();
    const char* refusal = nullptr;
    if (!plan_own_path(style, ascii, &planned, arena)) {
      NameConverter* converter = names->for_name(entry.name, entry.name_length);
      if (converter == nullptr && names->own_needed) return false;
      refusal = plan_name(style, entry, planned.index, &planned, &text, converter);
      planned.text = keep_text(arena, text);
      planned.file_key = file_key_of(planned);
    }
    if (refusal != nullptr) {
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

}  // namespace ypf
