// The writer's problem vocabulary: what went wrong or was left out, with the file
// and the system's reason, as one plain record that every routine of the writer
// returns and that ypf create turns into its one line. Each kind is made by
// exactly one of the makers below. Names are kept as they are on disk and escaped
// only when described, as extraction's failures are. Nothing here prints.
#ifndef TARNVOLE_PACK_PROBLEM_H_
#define TARNVOLE_PACK_PROBLEM_H_

#include <cstdint>
#include <string>

#include "extract/failure.h"

namespace ypf {

enum class PackProblemKind {
  // Warnings: the run goes on without the file.
  SKIPPED_LINK,     // a symbolic link, in the tree or on a PATH's way
  SKIPPED_SPECIAL,  // a device, a FIFO or a socket
  EMPTY_DIRECTORY,  // a directory with nothing in it, which the format cannot hold
  SKIPPED_OUTPUT,   // the archive being written, found in the tree
  // The tree changed under the walk: the run ends with status 1.
  VANISHED,      // listed in its directory, gone when looked at
  CHANGED_KIND,  // a directory that became a link or another kind of file
  // With a template: a new file whose converted name reads back as another
  // path, stored so all the same.
  STORED_READS_BACK,
  // With a template: the tree matches fewer than half of its entries.
  FEW_MATCHED,
  // A PATH operand that is absolute or climbs out with "..".
  BAD_PATH,
  // The names and the limits of the format: nothing is written.
  UNENCODABLE,         // not valid UTF-8, or not in the target charset
  NAME_TOO_LONG,       // the stored name is longer than 255 bytes
  DIRECTORY_TOO_LONG,  // no file inside the directory could have a stored name of 255 bytes
  NAME_READS_BACK,     // the stored bytes would be read as another path
  SAME_STORED_NAME,    // two files would be stored under one name
  FILE_TOO_LARGE,      // a file of 4 GiB or more
  TOO_LARGE,           // the archive, its table or its entry count past what 32 bits hold
  DAMAGED_TEMPLATE,    // the --like archive's header or table cannot be walked
  // The system.
  READ_TREE,        // a directory or a file's type cannot be read
  READ_FILE,        // a file cannot be opened or read
  CHANGED,          // a file changed, or was removed, after the walk found it
  READ_TEMPLATE,    // the --like archive cannot be opened or read
  UNKNOWN_CHARSET,  // --encoding names a charset the system cannot convert to
  WRITE_OUTPUT,     // the new archive cannot be made, written, synced or named OUTPUT
  CANCELLED,        // the caller asked the run to stop; path is the file not stored
};

struct PackProblem {
  PackProblemKind kind = PackProblemKind::READ_TREE;
  // The file, directory or archive, relative to the directory or as given, not
  // yet escaped; UNKNOWN_CHARSET: the charset.
  std::string path;
  // SAME_STORED_NAME: the other file; NAME_READS_BACK: the path read; UNENCODABLE:
  // the charset; TOO_LARGE: what would be too large, in words. Not yet escaped.
  std::string other;
  int error = 0;        // the system's errno, where a call failed
  uint64_t figure = 0;  // a size or a count, where one matters
  uint64_t limit = 0;   // what the format allows of it
  Failure reason;       // the template's kinds: what every command says of such an archive
};

// SKIPPED_LINK, SKIPPED_SPECIAL, EMPTY_DIRECTORY, SKIPPED_OUTPUT, VANISHED or
// CHANGED_KIND: what stands at path, left out.
PackProblem left_out(PackProblemKind kind, const std::string& path);
// STORED_READS_BACK: path is stored under a name that reads back as read.
PackProblem stored_reads_back(const std::string& path, const std::string& read);
// FEW_MATCHED: the files matched `matched` of the template's `entries` entries;
// path is the template.
PackProblem few_matched(const std::string& path, uint64_t matched, uint64_t entries);
// BAD_PATH: the operand as given.
PackProblem bad_path(const std::string& operand);
// UNENCODABLE: the name of path has no form in charset.
PackProblem unencodable(const std::string& path, const std::string& charset);
// NAME_TOO_LONG: path's stored name has length bytes, more than limit.
PackProblem name_too_long(const std::string& path, uint64_t length, uint64_t limit);
// NAME_READS_BACK: path's stored name would be read back as read.
PackProblem name_reads_back(const std::string& path, const std::string& read);
// SAME_STORED_NAME: path would be stored under the name of first, met before it.
PackProblem same_stored_name(const std::string& path, const std::string& first);
// DIRECTORY_TOO_LONG: the directory at path has a stored name of length bytes,
// which leaves no room for a file's name within limit.
PackProblem directory_too_long(const std::string& path, uint64_t length, uint64_t limit);
// FILE_TOO_LARGE: path has size bytes, more than limit.
PackProblem file_too_large(const std::string& path, uint64_t size, uint64_t limit);
// TOO_LARGE: what ("the archive", "the entry table", ...) would be figure, more
// than limit.
PackProblem too_large(const char* what, uint64_t figure, uint64_t limit);
// DAMAGED_TEMPLATE or READ_TEMPLATE, as the reason is damage or not: the --like
// archive at path, with what opening or walking it found.
PackProblem template_problem(const std::string& path, const Failure& reason);
// READ_TREE or READ_FILE: path cannot be read, with the system's error.
PackProblem unreadable(PackProblemKind kind, const std::string& path, int error);
// CHANGED: path had before bytes when walked and after bytes when read (the
// same when something else of it changed); error ENOENT when it was removed.
PackProblem changed(const std::string& path, uint64_t before, uint64_t after, int error = 0);
// UNKNOWN_CHARSET: names cannot be converted to charset.
PackProblem unknown_charset(const std::string& charset, int error);
// WRITE_OUTPUT: the archive at path cannot be written, with the system's error.
PackProblem write_problem(const std::string& path, int error);
// CANCELLED: the run stopped, as asked, before path was stored.
PackProblem cancelled(const std::string& path);

// The line, with its newline, that says what the problem is; every name in it is
// shown through escape.
std::string describe_pack_problem(const PackProblem& problem,
                                  NameEscape escape = escape_for_message);

// True for a name that cannot be stored, a limit of the format, a damaged
// template or a file that changed while it was read (status 1); false for the
// command line's operands and the system's failures.
bool is_pack_limit(PackProblemKind kind);

// True for the warnings that say the tree changed while it was walked: the
// archive is written without what they name, and the run ends with status 1.
bool is_walk_difference(PackProblemKind kind);

}  // namespace ypf

#endif  // TARNVOLE_PACK_PROBLEM_H_
