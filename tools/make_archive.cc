// make_archive: writes YPF archives for trying, testing and measuring tarnvole.
//
//   make_archive OUT --example            the example archive
//   make_archive OUT --from DIR [--snappy | --snappy-min SIZE]
//       every regular file below DIR, named by its path relative to DIR, in sorted
//       order; with --snappy each file is stored snappy-packed where that is smaller,
//       with --snappy-min only the files of at least SIZE bytes are, the rest raw.
//   make_archive OUT --empty COUNT
//       COUNT empty entries, d0000/e0000000 to ..., 1000 to a directory: a large
//       table with no data, for measuring what the table alone costs.
//   make_archive OUT --spec
//       the entries that standard input describes, one a line, for tests in any
//       language: NAME_HEX raw|snappy DATA_HEX [FIELD=VALUE]..., with '-' for
//       empty data, and FIELD one of unpacked_size, stored_size, data_offset (a
//       number written in place of the right one) or stored (hex bytes stored in
//       place of what the data gives). A line "header FIELD=VALUE..." sets
//       entry_count or entry_table_size; '#' starts a comment line.
//
// Exits 1 with one line on stderr, and leaves no archive at OUT, when a file
// cannot be read or its name is longer than an archive can hold (255 bytes).
#include <snappy.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/archive_writer.h"
#include "tools/file_tree.h"

namespace {

// The whole file in *contents. Returns false, with errno set, when it cannot be
// opened or read: an entry must never silently come out empty.
bool read_file(const std::string& path, std::string* contents) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  contents->clear();
  char buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) contents->append(buffer, got);
  const bool failed = std::ferror(in) != 0;
  const int reason = errno;
  std::fclose(in);
  errno = reason;
  return !failed;
}

int usage() {
  std::fprintf(stderr,
               "usage: make_archive OUT --example\n"
               "       make_archive OUT --from DIR [--snappy | --snappy-min SIZE]\n"
               "       make_archive OUT --empty COUNT\n"
               "       make_archive OUT --spec < LINES\n");
  return 2;
}

// Fills an entry with the file's data, stored as its snappy stream when the file
// has at least pack_from bytes and the stream is smaller. Incompressible data
// stays raw, as a real archiver would leave it. Returns false, with errno set,
// when the file cannot be read.
bool load_file(const std::string& path, uint64_t pack_from, ypf::EntrySpec* entry) {
  if (!read_file(path, &entry->data)) return false;
  if (entry->data.size() < pack_from) return true;
  std::string packed;
  snappy::Compress(entry->data.data(), entry->data.size(), &packed);
  if (packed.size() >= entry->data.size()) return true;
  entry->compressed = true;
  entry->stored = std::move(packed);
  return true;
}

// Hex digits, two a byte, as bytes; '-' is none. False for anything else.
bool parse_hex(const std::string& text, std::string* bytes) {
  bytes->clear();
  if (text == "-") return true;
  if (text.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

bool parse_u32(const std::string& text, uint32_t* value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || text.empty() || *end != '\0' || text[0] == '-' || n > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

// One FIELD=VALUE word of an entry's line, or of the header's when entry is null.
bool parse_field(const std::string& word, ypf::EntrySpec* entry, ypf::ArchiveSpec* archive) {
  const size_t equals = word.find('=');
  if (equals == std::string::npos) return false;
  const std::string field = word.substr(0, equals);
  const std::string value = word.substr(equals + 1);
  uint32_t n = 0;
  if (entry == nullptr) {
    if (!parse_u32(value, &n)) return false;
    if (field == "entry_count") {
      archive->entry_count = n;
    } else if (field == "entry_table_size") {
      archive->entry_table_size = n;
    } else {
      return false;
    }
    return true;
  }
  if (field == "stored") {
    std::string bytes;
    if (!parse_hex(value, &bytes)) return false;
    entry->stored = bytes;
    return true;
  }
  if (!parse_u32(value, &n)) return false;
  if (field == "unpacked_size") {
    entry->unpacked_size = n;
  } else if (field == "stored_size") {
    entry->stored_size = n;
  } else if (field == "data_offset") {
    entry->data_offset = n;
  } else {
    return false;
  }
  return true;
}

// Reads --spec's lines from standard input; false with the line's number in
// *bad at the first that is not one.
bool read_spec(ypf::ArchiveSpec* archive, size_t* bad) {
  std::string line;
  size_t number = 0;
  int ch = 0;
  while (ch != EOF) {
    line.clear();
    while ((ch = std::getchar()) != EOF && ch != '\n') line.push_back(static_cast<char>(ch));
    ++number;
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
      const size_t start = line.find_first_not_of(' ', at);
      if (start == std::string::npos) break;
      size_t end = line.find(' ', start);
      if (end == std::string::npos) end = line.size();
      words.push_back(line.substr(start, end - start));
      at = end;
    }
    if (words.empty() || words[0][0] == '#') continue;
    *bad = number;
    if (words[0] == "header") {
      for (size_t i = 1; i < words.size(); ++i) {
        if (!parse_field(words[i], nullptr, archive)) return false;
      }
      continue;
    }
    if (words.size() < 3 || (words[1] != "raw" && words[1] != "snappy")) return false;
    ypf::EntrySpec entry;
    if (!parse_hex(words[0], &entry.name) || !parse_hex(words[2], &entry.data)) return false;
    entry.compressed = words[1] == "snappy";
    for (size_t i = 3; i < words.size(); ++i) {
      if (!parse_field(words[i], &entry, archive)) return false;
    }
    archive->entries.push_back(std::move(entry));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string out = argv[1];
  std::string mode = argv[2];
  bool ok = false;
  if (mode == "--example" && argc == 3) {
    std::string bytes = ypf::build_archive(ypf::example_archive());
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ok = static_cast<bool>(file);
  } else if (mode == "--from" && argc >= 4 && argc <= 6) {
    // Without a packing option no file is packed, whatever its size.
    uint64_t pack_from = UINT64_MAX;
    if (argc == 5 && std::strcmp(argv[4], "--snappy") == 0) {
      pack_from = 0;
    } else if (argc == 6 && std::strcmp(argv[4], "--snappy-min") == 0) {
      char* end = nullptr;
      errno = 0;
      unsigned long long size = std::strtoull(argv[5], &end, 10);
      if (errno != 0 || end == argv[5] || *end != '\0' || argv[5][0] == '-') return usage();
      pack_from = size;
    } else if (argc != 4) {
      return usage();
    }
    std::string root = argv[3];
    std::vector<ypf::TreeItem> items;
    if (!ypf::list_tree(root, &items)) {
      std::fprintf(stderr, "make_archive: cannot read the tree %s (%s)\n", root.c_str(),
                   std::strerror(errno));
      return 1;
    }
    std::vector<std::string> names;
    for (const ypf::TreeItem& item : items) {
      if (item.is_directory) continue;
      // Checked before anything is written, so that no archive is begun at all.
      if (item.path.size() > ypf::MAX_NAME_LENGTH) {
        std::fprintf(stderr,
                     "make_archive: cannot store %s/%s: its name has %zu bytes, more than the "
                     "%zu that an archive can hold (%s)\n",
                     root.c_str(), item.path.c_str(), item.path.size(), ypf::MAX_NAME_LENGTH,
                     std::strerror(ENAMETOOLONG));
        return 1;
      }
      names.push_back(item.path);
    }
    std::string unreadable;  // the file whose read failed, if one did
    ok = ypf::write_archive_file(out, names, [&](size_t i, ypf::EntrySpec* entry) {
      entry->name = names[i];
      const std::string path = root + "/" + names[i];
      if (load_file(path, pack_from, entry)) return true;
      unreadable = path;
      return false;
    });
    if (!ok && !unreadable.empty()) {
      std::fprintf(stderr, "make_archive: cannot read %s (%s)\n", unreadable.c_str(),
                   std::strerror(errno));
      return 1;
    }
  } else if (mode == "--spec" && argc == 3) {
    ypf::ArchiveSpec spec;
    size_t bad = 0;
    if (!read_spec(&spec, &bad)) {
      std::fprintf(stderr, "make_archive: line %zu of the spec is not one\n", bad);
      return 2;
    }
    std::string bytes;
    try {
      bytes = ypf::build_archive(spec);
    } catch (const std::invalid_argument& e) {
      std::fprintf(stderr, "make_archive: %s\n", e.what());
      return 2;
    }
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ok = static_cast<bool>(file);
  } else if (mode == "--empty" && argc == 4) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long count = std::strtoull(argv[3], &end, 10);
    if (errno != 0 || end == argv[3] || *end != '\0' || argv[3][0] == '-' || count > UINT32_MAX) {
      return usage();
    }
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(count));
    char name[64];
    for (unsigned long long i = 0; i < count; ++i) {
      std::snprintf(name, sizeof name, "d%04llu/e%07llu", i / 1000, i);
      names.push_back(name);
    }
    ok = ypf::write_archive_file(out, names, [&](size_t i, ypf::EntrySpec* entry) {
      *entry = ypf::raw_entry(names[i], "");
      return true;
    });
  } else {
    return usage();
  }
  if (!ok) {
    std::fprintf(stderr, "make_archive: could not write %s (%s)\n", out.c_str(),
                 std::strerror(errno));
    return 1;
  }
  return 0;
}
