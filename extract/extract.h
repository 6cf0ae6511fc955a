// The extraction driver: writes every entry of one archive below the working
// directory, in table order, each entry's data whole in memory before its file is
// opened. Any failure is reported as one line on stderr and ends the run; what
// earlier entries wrote stays.
#ifndef TARNVOLE_EXTRACT_EXTRACT_H_
#define TARNVOLE_EXTRACT_EXTRACT_H_

namespace ypf {

// Returns 0 after a complete run, or -1 after printing the one line that says
// what failed. An allocation that fails throws std::bad_alloc, which nothing in
// the program catches.
int extract_archive(const char* archive_path);

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_EXTRACT_H_
