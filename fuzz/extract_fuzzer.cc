// Fuzzes the whole extraction, in-process: the input is written as an archive
// beside an empty output directory and extracted from inside it, as the binary
// does. Nothing may appear beside the two or in the two directories above them,
// and a run that reports success must have written, under each path, what the
// last entry of that path holds.
#include <fcntl.h>
#include <snappy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "extract/archive.h"
#include "extract/extract.h"
#include "extract/names.h"
#include "extract/verify.h"
#include "fuzz/scratch.h"

namespace {

// An archive that would write more than this in all is skipped, so that one that
// points a thousand entries at the same bytes cannot slow the run to a crawl.
constexpr uint64_t MAX_OUTPUT = 4 << 20;

std::string scratch;  // holds up/here/game.ypf and up/here/out
int home = -1;        // the working directory to return to, where libFuzzer keeps its files

// The path as the file system resolves it, without empty and "." components.
std::string normalized(const std::string& path) {
  std::string out;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
    start = end + 1;
  }
  return out;
}

// What a complete run leaves, by path; false when the archive would write too much.
bool expected_files(const uint8_t* data, size_t size, std::map<std::string, std::string>* files) {
  if (size < ypf::HEADER_SIZE) return true;
  ypf::ArchiveHeader header = ypf::parse_header(data);
  if (header.entry_table_size > size - ypf::HEADER_SIZE) return true;
  std::string table(reinterpret_cast<const char*>(data) + ypf::HEADER_SIZE,
                    header.entry_table_size);
  auto* bytes = reinterpret_cast<uint8_t*>(&table[0]);
  uint64_t total = 0;
  size_t position = 0;
  ypf::ArchiveEntry entry;
  std::string path;
  for (uint32_t i = 0;
       i < header.entry_count && ypf::next_entry(bytes, table.size(), &position, &entry); ++i) {
    total += entry.unpacked_size;
    if (total > MAX_OUTPUT) return false;
    if (ypf::output_path_for_name(entry.name, entry.name_length, &path) != nullptr ||
        !ypf::stored_data_in_bounds(entry, size)) {
      continue;  // the run fails here, so what it would write matters no more
    }
    const char* stored = reinterpret_cast<const char*>(data) + entry.data_offset;
    std::string contents(stored, entry.stored_size);
    size_t declared = 0;
    if (ypf::is_compressed(entry) &&
        (!snappy::GetUncompressedLength(stored, entry.stored_size, &declared) ||
         declared != entry.unpacked_size ||
         !snappy::Uncompress(stored, entry.stored_size, &contents))) {
      continue;  // the extractor refuses the stream, or should
    }
    (*files)[normalized(path)] = contents;
  }
  return true;
}

void expect_nothing_outside(const std::string& here) {
  // ypf's extraction makes the output directory only once the table is known good.
  std::set<std::string> names = fuzz::directory_names(here);
  names.insert("out");
  if (names != std::set<std::string>{"game.ypf", "out"} ||
      fuzz::directory_names(scratch + "/up") != std::set<std::string>{"here"} ||
      fuzz::directory_names(scratch) != std::set<std::string>{"up"}) {
    std::fprintf(stderr, "the extraction wrote outside its output directory\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch = fuzz::make_scratch_directory();
  home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home < 0) std::abort();
  if (mkdir((scratch + "/up").c_str(), 0700) != 0 ||
      mkdir((scratch + "/up/here").c_str(), 0700) != 0) {
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<std::string, std::string> expected;
  if (!expected_files(data, size, &expected)) return -1;
  const std::string here = scratch + "/up/here";
  const std::string out = here + "/out";
  fuzz::write_whole_file(here + "/game.ypf", data, size);
  if (mkdir(out.c_str(), 0700) != 0 || chdir(out.c_str()) != 0) std::abort();
  ypf::Failure failure;
  int status = ypf::extract_as_reached("../game.ypf", nullptr, &failure) ? 0 : -1;
  if (fchdir(home) != 0) std::abort();

  expect_nothing_outside(here);
  if (status == 0 && fuzz::files_below(out) != expected) {
    std::fprintf(stderr, "the extraction reported success without writing every entry\n");
    std::abort();
  }
  const std::map<std::string, std::string> one_entry_at_a_time = fuzz::files_below(out);
  fuzz::remove_tree(out, false);

  // What ypf list and ypf test see: the walk of the whole table and every check.
  // An archive that they pass must then extract, with readable names, on two
  // threads, and with raw names it must give what tarnvole's loop gave.
  const std::string archive_path = here + "/game.ypf";
  for (ypf::NameStyle style : {ypf::NameStyle::RAW, ypf::NameStyle::UTF8}) {
    ypf::Archive archive;
    std::vector<ypf::PlannedEntry> entries;
    std::vector<ypf::Failure> problems;
    bool clean = ypf::open_archive(archive_path.c_str(), &archive, &failure) &&
                 ypf::read_entry_table(&archive, &failure) &&
                 ypf::plan_entries(&archive, style, &entries, &problems);
    if (clean) {
      ypf::check_paths(entries, &problems);
      ypf::verify_entries(archive, entries, 2, &problems);
      clean = problems.empty();
    }
    ypf::ExtractOptions checked;
    checked.archive_path = archive_path.c_str();
    checked.directory = out.c_str();
    checked.names = style;
    checked.work.jobs = 2;
    const bool extracted = ypf::extract_planned(checked, &failure);
    expect_nothing_outside(here);
    if (clean && !extracted) {
      std::fprintf(stderr, "an archive without problems failed to extract: %s",
                   ypf::describe_failure(failure, "game.ypf").c_str());
      std::abort();
    }
    if (style == ypf::NameStyle::RAW && extracted && status == 0 &&
        fuzz::files_below(out) != one_entry_at_a_time) {
      std::fprintf(stderr, "two threads wrote another tree than tarnvole's loop\n");
      std::abort();
    }
    fuzz::remove_tree(out, false);
  }
  return 0;
}
