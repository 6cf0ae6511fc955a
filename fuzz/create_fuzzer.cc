// Fuzzes the writer behind ypf create, in-process: the input is a tree of files
// (names from an alphabet of ASCII, Japanese, half-width, a backslash and an
// emoji; any data, repeated to cross pieces) and the writer's options. The tree is
// written to a scratch directory and packed; then either the run refused the
// tree with a name or limit error and left no file at all, or the archive walks
// through the library's own table walk and unpacks to exactly the tree.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "extract/archive.h"
#include "extract/names.h"
#include "fuzz/scratch.h"
#include "pack/pack.h"

namespace {

std::string scratch;

const char* const ALPHABET[] = {
    "a", "b", "Z", "0", ".", "-", "~", " ", "表", "ソ", "カ", "ｶ", "ﾝ", "\\", "\xF0\x9F\x98\x80",
    "/"};

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t byte() { return at < size ? data[at++] : 0; }
  bool done() const { return at >= size; }
};

// Writes one file below root, making its directories; false when the file system
// will not have it (a file where a directory is wanted, or the like).
bool put(const std::string& root, const std::string& path, const std::string& data) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = root + "/" + path.substr(0, slash);
    struct stat st;
    if (mkdir(dir.c_str(), 0777) != 0 && (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      return false;
    }
  }
  struct stat st;
  if (lstat((root + "/" + path).c_str(), &st) == 0) return false;
  fuzz::write_whole_file(root + "/" + path, reinterpret_cast<const uint8_t*>(data.data()),
                         data.size());
  return true;
}

// A path of components from the alphabet, without empty, "." or ".." ones.
std::string make_path(Input* in) {
  const size_t length = 1 + in->byte() % 12;
  std::string path;
  std::string component;
  for (size_t i = 0; i < length; ++i) {
    const char* piece = ALPHABET[in->byte() % (sizeof ALPHABET / sizeof ALPHABET[0])];
    if (piece[0] == '/') {
      if (!component.empty() && component != "." && component != "..") {
        path += component + "/";
      }
      component.clear();
      continue;
    }
    component += piece;
  }
  if (component.empty() || component == "." || component == "..") component = "f";
  return path + component;
}

bool expected_refusal(ypf::PackProblemKind kind) {
  return kind == ypf::PackProblemKind::UNENCODABLE ||
         kind == ypf::PackProblemKind::NAME_READS_BACK ||
         kind == ypf::PackProblemKind::SAME_STORED_NAME ||
         kind == ypf::PackProblemKind::NAME_TOO_LONG;
}

// Reads the archive back as extraction would: every record walked, every range
// inside the file, every stream unpacked to its size; files by path.
std::map<std::string, std::string> read_back(const std::string& bytes, bool cp932) {
  std::map<std::string, std::string> files;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (bytes.size() < ypf::HEADER_SIZE) std::abort();
  ypf::ArchiveHeader header = ypf::parse_header(data);
  if (header.entry_table_size > bytes.size() - ypf::HEADER_SIZE) std::abort();
  std::unique_ptr<uint8_t[]> table(new uint8_t[header.entry_table_size + 1]);
  std::copy(data + ypf::HEADER_SIZE, data + ypf::HEADER_SIZE + header.entry_table_size,
            table.get());
  size_t position = 0;
  for (uint32_t i = 0; i < header.entry_count; ++i) {
    ypf::ArchiveEntry entry;
    if (!ypf::next_entry(table.get(), header.entry_table_size, &position, &entry)) std::abort();
    if (!ypf::stored_data_in_bounds(entry, bytes.size())) std::abort();
    std::string raw_path;
    if (ypf::output_path_for_name(entry.name, entry.name_length, &raw_path) != nullptr) {
      std::abort();
    }
    std::string path = raw_path;
    const char* refusal = nullptr;
    if (cp932 && (!ypf::utf8_path_for_name(ypf::cp932_names(), entry.name, entry.name_length, &path,
                                           &refusal) ||
                  refusal != nullptr)) {
      std::abort();
    }
    const uint8_t* stored = data + entry.data_offset;
    std::string contents;
    if (ypf::is_compressed(entry)) {
      // The writer stores a stream only when it is the smaller.
      if (entry.stored_size >= entry.unpacked_size) std::abort();
      std::unique_ptr<uint8_t[]> unpacked;
      uint64_t declared = 0;
      if (ypf::unpack_entry(stored, entry.stored_size, entry.unpacked_size, &unpacked, &declared) !=
          ypf::UnpackStatus::OK) {
        std::abort();
      }
      contents.assign(reinterpret_cast<const char*>(unpacked.get()), entry.unpacked_size);
    } else if (entry.stored_size > 0) {
      contents.assign(reinterpret_cast<const char*>(stored), entry.stored_size);
    }
    if (!files.emplace(path, contents).second) std::abort();  // one entry per file
  }
  if (position != header.entry_table_size) std::abort();
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (scratch.empty()) scratch = fuzz::make_scratch_directory();
  fuzz::remove_tree(scratch, true);
  const std::string tree = scratch + "/tree";
  mkdir(tree.c_str(), 0777);

  Input in{data, size};
  const uint8_t flags = in.byte();
  ypf::PackOptions options;
  options.output = scratch + "/out.ypf";
  options.directory = tree;
  options.paths = {"."};
  options.raw_names = (flags & 1) != 0;
  options.separator = (flags & 2) != 0 ? '/' : 0;
  options.compress = (flags & 4) != 0 ? ypf::CompressMode::NEVER : ypf::CompressMode::AUTO;
  options.jobs = 1 + ((flags >> 3) & 3);
  options.chunk_size = 256 * (1 + static_cast<uint64_t>(in.byte() % 64));
  while (!in.done()) {
    const std::string path = make_path(&in);
    const size_t length = in.byte();
    const size_t repeat = 1 + in.byte() % 64;
    std::string chunk;
    for (size_t i = 0; i < length && !in.done(); ++i) chunk.push_back(static_cast<char>(in.byte()));
    std::string contents;
    for (size_t r = 0; r < repeat; ++r) contents += chunk;
    put(tree, path, contents);
  }
  const std::map<std::string, std::string> files = fuzz::files_below(tree);

  ypf::PackResult result;
  const bool ok = ypf::create_archive(options, &result);
  const std::set<std::string> left = fuzz::directory_names(scratch);
  if (!ok) {
    if (result.errors.empty()) std::abort();
    for (const ypf::PackProblem& problem : result.errors) {
      if (!expected_refusal(problem.kind)) std::abort();
    }
    // Nothing but the tree: no archive, no temporary file.
    if (left != std::set<std::string>{"tree"}) std::abort();
    return 0;
  }
  if (left != (std::set<std::string>{"out.ypf", "tree"})) std::abort();
  if (result.files != files.size()) std::abort();
  const std::string archive = fuzz::read_whole_file(options.output);
  if (read_back(archive, !options.raw_names) != files) std::abort();
  return 0;
}
