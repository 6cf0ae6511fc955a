/*
 * Builds Failure records and turns them into the text a program shows. The small makers fill in
 * the fields that a kind uses and leave the rest at their defaults; the kind later decides which
 * of those fields the describing functions read, so a maker and its case in describe_failure must
 * agree. Names are stored raw and pass through the caller's escape only when a line is built. Text
 * with numbers or names goes through format_line, which has no length limit of its own. The
 * functions share no state.
 */
#include "extract/failure.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/file.h"

namespace ypf {

namespace {

// The attribute makes the compiler check the arguments against the format string, as it does for
// printf; it stands on a declaration of its own because GCC does not accept it there on a
// definition.
std::string format_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats into a stack buffer first and allocates a larger one only when the result does not fit,
// so a long name or path is never cut.
std::string format_line(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf leaves args used up, so a second pass needs this copy, taken before it.
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string line;
  if (n < 0) {
    line = "(message could not be formatted)\n";
  } else if (static_cast<size_t>(n) < sizeof small) {
    // vsnprintf returns the length without the terminating NUL: 511 characters still fit in the
    // 512 bytes, 512 do not.
    line.assign(small, static_cast<size_t>(n));
  } else {
    // One byte more for the NUL that vsnprintf writes: a line of 600 characters is formatted into
    // 601 bytes, then cut back to 600 below.
    line.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&line[0], line.size(), format, again);
    line.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return line;
}

}  // namespace

Failure archive_failure(FailureKind kind, int error) {
  Failure failure;
  failure.kind = kind;
  failure.error = error;
  return failure;
}

Failure cut_short(FailureKind kind, uint64_t got, uint64_t expected) {
  Failure failure;
  failure.kind = kind;
  failure.got = got;
  failure.expected = expected;
  return failure;
}

Failure directory_failure(const char* directory, int error) {
  Failure failure;
  failure.kind = FailureKind::OPEN_DIRECTORY;
  failure.name = directory;
  failure.error = error;
  return failure;
}

Failure entry_failure(FailureKind kind, uint32_t index, const std::string& display, int error) {
  Failure failure;
  failure.kind = kind;
  failure.index = index;
  failure.name = display;
  failure.error = error;
  return failure;
}

// Only the pointer to reason is kept, so the text must outlive the Failure and its copies; a
// string literal does.
Failure refusal(uint32_t index, const std::string& display, const char* reason) {
  Failure failure = entry_failure(FailureKind::REFUSED, index, display);
  failure.reason = reason;
  return failure;
}

// The declared length travels in got, which describe_failure prints first, before the entry's own
// size in expected.
Failure wrong_length(uint32_t index, const std::string& display, uint64_t declared,
                     uint64_t expected) {
  Failure failure = entry_failure(FailureKind::WRONG_LENGTH, index, display);
  failure.got = declared;
  failure.expected = expected;
  return failure;
}

Failure path_clash(uint32_t index, const std::string& display, uint32_t other) {
  Failure failure = entry_failure(FailureKind::PATH_CLASH, index, display);
  failure.other_index = other;
  return failure;
}

// These are the kinds that describe_damage has a text for; the two lists must change together.
bool is_unreadable_table(FailureKind kind) {
  return kind == FailureKind::HEADER_SHORT || kind == FailureKind::TABLE_SHORT ||
         kind == FailureKind::RECORD_PAST_TABLE;
}

std::string describe_damage(const Failure& f) {
  switch (f.kind) {
    case FailureKind::HEADER_SHORT:
      return format_line("archive header cut short (%" PRIu64 " of %" PRIu64 " bytes)", f.got,
                         f.expected);
    case FailureKind::TABLE_SHORT:
      return format_line("entry table cut short (%" PRIu64 " of %" PRIu64 " bytes)", f.got,
                         f.expected);
    case FailureKind::RECORD_PAST_TABLE:
      return format_line("entry %u: record runs past the entry table", f.index);
    default:
      return "";
  }
}

// Both escaped strings are held in locals because a and name point into them until the line is
// built.
std::string describe_failure(const Failure& f, const char* archive_path, NameEscape escape) {
  const std::string archive = escape(archive_path, std::strlen(archive_path));
  const std::string shown = escape(f.name.data(), f.name.size());
  const char* a = archive.c_str();
  const char* name = shown.c_str();
  const char* reason = f.error != 0 ? platform::error_text(f.error) : "";
  switch (f.kind) {
    case FailureKind::NONE:
      return "";
    case FailureKind::OPEN_ARCHIVE:
      return format_line("Could not open %s (%s)\n", a, reason);
    case FailureKind::READ_ARCHIVE:
      return format_line("Could not read %s (%s)\n", a, reason);
    case FailureKind::HEADER_SHORT:
    case FailureKind::TABLE_SHORT:
    case FailureKind::RECORD_PAST_TABLE:
      // describe_damage ends without a newline, so it is added here.
      return archive + ": " + describe_damage(f) + "\n";
    case FailureKind::DATA_PAST_END:
      return format_line("%s: entry %u (%s): stored data runs past the end of the archive\n", a,
                         f.index, name);
    case FailureKind::INVALID_STREAM:
      return format_line("%s: entry %u (%s): invalid snappy stream\n", a, f.index, name);
    case FailureKind::WRONG_LENGTH:
      return format_line("%s: entry %u (%s): snappy stream declares %" PRIu64 " bytes, not %" PRIu64
                         "\n",
                         a, f.index, name, f.got, f.expected);
    case FailureKind::REFUSED:
      return format_line("Refusing to write %s (%s)\n", name, f.reason);
    case FailureKind::LINK_IN_PATH:
      return format_line("Refusing to write %s (symbolic link in path)\n", name);
    case FailureKind::EMPTY_NAME:
      return format_line("%s: entry %u: empty name\n", a, f.index);
    case FailureKind::DIRECTORY_NAME:
      return format_line("%s: entry %u (%s): name is a directory, not a file\n", a, f.index, name);
    case FailureKind::PATH_CLASH:
      return format_line(
          "%s: entry %u (%s): a file in one entry and a directory in the other "
          "(entry %u)\n",
          a, f.index, name, f.other_index);
    case FailureKind::LONG_COMPONENT:
      return format_line("%s: entry %u (%s): a part of the name is longer than 255 bytes\n", a,
                         f.index, name);
    case FailureKind::OPEN_DIRECTORY:
    case FailureKind::OPEN_OUTPUT:
      return format_line("Could not open %s (%s)\n", name, reason);
    case FailureKind::WRITE_OUTPUT:
      return format_line("Could not write %s (%s)\n", name, reason);
    case FailureKind::CANCELLED:
      return format_line("%s: stopped before entry %u (%s)\n", a, f.index, name);
  }
  // The switch has no default, so a compiler can warn when a new kind lacks a case.
  return "";
}

std::string describe_problem(const Failure& f, const char* archive_path, NameEscape escape) {
  if (f.kind != FailureKind::REFUSED) return describe_failure(f, archive_path, escape);
  const std::string archive = escape(archive_path, std::strlen(archive_path));
  // The escaped name is a temporary that lives until the whole return expression is evaluated, so
  // its c_str() stays valid during the call.
  return format_line("%s: entry %u (%s): would be refused (%s)\n", archive.c_str(), f.index,
                     escape(f.name.data(), f.name.size()).c_str(), f.reason);
}

bool is_damage(FailureKind kind) {
  switch (kind) {
    case FailureKind::HEADER_SHORT:
    case FailureKind::TABLE_SHORT:
    case FailureKind::RECORD_PAST_TABLE:
    case FailureKind::DATA_PAST_END:
    case FailureKind::INVALID_STREAM:
    case FailureKind::WRONG_LENGTH:
    case FailureKind::REFUSED:
    case FailureKind::EMPTY_NAME:
    case FailureKind::DIRECTORY_NAME:
    case FailureKind::PATH_CLASH:
    case FailureKind::LONG_COMPONENT:
      return true;
    // Besides system errors, this covers NONE, LINK_IN_PATH and CANCELLED; a newly added kind also
    // counts as no damage until it is listed above.
    default:
      return false;
  }
}

// Copies stretches of plain bytes whole and breaks them only at a control byte. For a, newline, b,
// the newline 0x0A gives the digits 0, 1 and 2, so the result is a\012b.
std::string escape_for_message(const char* bytes, size_t n) {
  std::string out;
  out.reserve(n);
  size_t plain = 0;  // the first byte not yet copied
  for (size_t i = 0; i < n; ++i) {
    // Plain char may be signed; without the cast a byte from 0x80 up could compare as negative and
    // be escaped.
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (b >= 0x20 && b != 0x7F) continue;
    const char octal[] = {'\\', static_cast<char>('0' + (b >> 6)),
                          static_cast<char>('0' + ((b >> 3) & 7)),
                          static_cast<char>('0' + (b & 7))};
    out.append(bytes + plain, i - plain);
    out.append(octal, sizeof octal);
    plain = i + 1;
  }
  // Copies what follows the last escaped byte, or the whole input when nothing was escaped.
  out.append(bytes + plain, n - plain);
  return out;
}

}  // namespace ypf
