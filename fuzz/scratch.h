// Scratch directories for the fuzz targets that must go through files: one
// directory per process, emptied between inputs and removed at exit. Kept apart
// from the test support library, which the fuzz build does not compile.
#ifndef TARNVOLE_FUZZ_SCRATCH_H_
#define TARNVOLE_FUZZ_SCRATCH_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace fuzz {

// Makes a fresh directory under $TMPDIR (or /tmp) that is removed, with all it
// holds, when the process exits normally. Aborts when none can be made, since a
// target without its directory would test nothing.
std::string make_scratch_directory();

// Removes everything below path, and path itself unless keep_root is set.
void remove_tree(const std::string& path, bool keep_root);

// Writes size bytes to a new or truncated file; aborts on failure.
void write_whole_file(const std::string& path, const uint8_t* data, size_t size);

// The whole contents of a file; empty when it cannot be read.
std::string read_whole_file(const std::string& path);

// The names in one directory, "." and ".." left out.
std::set<std::string> directory_names(const std::string& path);

// Every regular file below root, by its path relative to root, mapped to its
// contents. Directories are walked, not listed.
std::map<std::string, std::string> files_below(const std::string& root);

}  // namespace fuzz

#endif  // TARNVOLE_FUZZ_SCRATCH_H_
