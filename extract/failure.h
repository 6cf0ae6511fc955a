// The library's failure vocabulary: what went wrong, with the entry and the
// system's reason, as one plain record that every routine of the library returns
// and that the programs turn into their one line. Each kind is made by exactly one
// of the makers below. Nothing here prints.
#ifndef TARNVOLE_EXTRACT_FAILURE_H_
#define TARNVOLE_EXTRACT_FAILURE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace ypf {

enum class FailureKind {
  NONE,
  OPEN_ARCHIVE,       // the archive cannot be opened
  READ_ARCHIVE,       // the archive cannot be read at an offset
  HEADER_SHORT,       // the file is shorter than the header
  TABLE_SHORT,        // the file is shorter than the header and its table
  RECORD_PAST_TABLE,  // a record runs past the end of the table
  DATA_PAST_END,      // an entry's stored data runs past the end of the archive
  INVALID_STREAM,     // a compressed entry's bytes are no raw snappy stream
  WRONG_LENGTH,       // a stream declares another length than the entry's size
  REFUSED,            // the name would leave the output directory
  LINK_IN_PATH,       // a directory on the name's way is a symbolic link, not followed
  EMPTY_NAME,         // only the checks report these two; extraction meets them as
  DIRECTORY_NAME,     //   an open failure: a name that is empty, or ends in a separator
  PATH_CLASH,         // the name is a file of one entry and a directory of another
  LONG_COMPONENT,     // a component of the path is longer than a file name can be
  OPEN_DIRECTORY,     // the output directory cannot be made or opened
  OPEN_OUTPUT,        // an entry's file or a directory on its way cannot be made or opened
  WRITE_OUTPUT,       // an entry's file cannot be written or closed whole
  CANCELLED,          // the caller asked the run to stop; it stopped before this entry
};

struct Failure {
  FailureKind kind = FailureKind::NONE;
  uint32_t index = 0;            // the entry, counted from 0
  std::string name;              // the entry's name, or the directory, not yet escaped
  const char* reason = nullptr;  // REFUSED: why
  int error = 0;                 // the system's errno, where a call failed
  uint64_t got = 0;              // HEADER_SHORT, TABLE_SHORT: bytes there; WRONG_LENGTH: declared
  uint64_t expected = 0;         // bytes needed; WRONG_LENGTH: the entry's size
  uint32_t other_index = 0;      // PATH_CLASH: the entry that uses the path the other way
};

// OPEN_ARCHIVE or READ_ARCHIVE, with the system's error.
Failure archive_failure(FailureKind kind, int error);
// HEADER_SHORT or TABLE_SHORT: got bytes where expected were needed.
Failure cut_short(FailureKind kind, uint64_t got, uint64_t expected);
// OPEN_DIRECTORY: the output directory, as given, with the system's error.
Failure directory_failure(const char* directory, int error);
// Any kind that names one entry and at most an error: RECORD_PAST_TABLE,
// DATA_PAST_END, INVALID_STREAM, LINK_IN_PATH, EMPTY_NAME, DIRECTORY_NAME,
// LONG_COMPONENT, OPEN_OUTPUT, WRITE_OUTPUT, CANCELLED. display is the name as messages
// name the entry (display() in plan.h), escaped only when described.
Failure entry_failure(FailureKind kind, uint32_t index, const std::string& display, int error = 0);
// REFUSED, with the reason the name would leave the output directory.
Failure refusal(uint32_t index, const std::string& display, const char* reason);
// WRONG_LENGTH: the stream declares declared bytes where the entry has expected.
Failure wrong_length(uint32_t index, const std::string& display, uint64_t declared,
                     uint64_t expected);
// PATH_CLASH: the entry's file is a directory of entry other.
Failure path_clash(uint32_t index, const std::string& display, uint32_t other);

// How a program shows a name in its messages: tarnvole's is escape_for_message.
using NameEscape = std::string (*)(const char* bytes, size_t n);
std::string escape_for_message(const char* bytes, size_t n);

// The one line, with its newline, that says what failed; the archive's path and
// the failure's name are shown through escape.
std::string describe_failure(const Failure& failure, const char* archive_path,
                             NameEscape escape = escape_for_message);

// The line for a problem that a check of the archive found, naming the entry as
// every such line does; for all but a refused name it is describe_failure's.
std::string describe_problem(const Failure& failure, const char* archive_path,
                             NameEscape escape = escape_for_message);

// True for a file whose header or table cannot be read whole or walked, which is
// therefore no archive or a damaged one: HEADER_SHORT, TABLE_SHORT and
// RECORD_PAST_TABLE.
bool is_unreadable_table(FailureKind kind);

// For those kinds, the damage as describe_failure says it after the archive's
// name, without its newline: "archive header cut short (20 of 32 bytes)".
std::string describe_damage(const Failure& failure);

// True for a damaged archive or a name that cannot be written as it stands; false
// for a failure of the system: an open, a read or a write.
bool is_damage(FailureKind kind);

// The bytes as a message shows them: each byte below 0x20 and 0x7F as a backslash
// and three octal digits, so that a name cannot drive the terminal; every other
// byte as it is.
std::string escape_for_message(const char* bytes, size_t n);
inline std::string escape_for_message(const std::string& bytes) {
  return escape_for_message(bytes.data(), bytes.size());
}

}  // namespace ypf

#endif  // TARNVOLE_EXTRACT_FAILURE_H_
