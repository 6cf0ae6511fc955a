/*
 * Builds the records that say what the writer left out or failed on, and later turns such a record
 * into text. Each maker starts from about(), which sets kind and path, and then fills just the
 * fields its kind needs. The fields other, figure and limit change meaning with the kind, so a
 * maker and its case in describe_pack_problem must agree on them. The two predicates at the end
 * sort kinds for the caller without looking at the rest of the record.
 */
#include "pack/problem.h"

#include "platform/file.h"

namespace ypf {

namespace {

// Fields not set here keep the defaults of PackProblem: empty other, zero error, figure and limit.
// A maker that forgets one therefore yields a line with a 0 or an empty name in it.
PackProblem about(PackProblemKind kind, const std::string& path) {
  PackProblem problem;
  problem.kind = kind;
  problem.path = path;
  return problem;
}

// Ends the line itself, so text must come without a newline.
std::string with_error(const std::string& text, int error) {
  return text + " (" + platform::error_text(error) + ")\n";
}

}  // namespace

PackProblem left_out(PackProblemKind kind, const std::string& path) { return about(kind, path); }

PackProblem bad_path(const std::string& operand) {
  return about(PackProblemKind::BAD_PATH, operand);
}

PackProblem unencodable(const std::string& path, const std::string& charset) {
  PackProblem problem = about(PackProblemKind::UNENCODABLE, path);
  problem.other = charset;
  return problem;
}

PackProblem name_too_long(const std::string& path, uint64_t length, uint64_t limit) {
  PackProblem problem = about(PackProblemKind::NAME_TOO_LONG, path);
  // More than message text: too_deep in the tree walk reads this figure back as the length of a
  // directory's stored name.
  problem.figure = length;
  problem.limit = limit;
  return problem;
}

PackProblem name_reads_back(const std::string& path, const std::string& read) {
  PackProblem problem = about(PackProblemKind::NAME_READS_BACK, path);
  problem.other = read;
  return problem;
}

PackProblem stored_reads_back(const std::string& path, const std::string& read) {
  PackProblem problem = about(PackProblemKind::STORED_READS_BACK, path);
  problem.other = read;
  return problem;
}

PackProblem few_matched(const std::string& path, uint64_t matched, uint64_t entries) {
  PackProblem problem = about(PackProblemKind::FEW_MATCHED, path);
  problem.figure = matched;
  // Here limit is no limit but the total: 3 of 40 entries matched is figure 3, limit 40.
  problem.limit = entries;
  return problem;
}

PackProblem same_stored_name(const std::string& path, const std::string& first) {
  PackProblem problem = about(PackProblemKind::SAME_STORED_NAME, path);
  problem.other = first;
  return problem;
}

PackProblem file_too_large(const std::string& path, uint64_t size, uint64_t limit) {
  PackProblem problem = about(PackProblemKind::FILE_TOO_LARGE, path);
  problem.figure = size;
  problem.limit = limit;
  return problem;
}

PackProblem too_large(const char* what, uint64_t figure, uint64_t limit) {
  PackProblem problem = about(PackProblemKind::TOO_LARGE, "");
  // The words are copied into the record, so what need not outlive the call, but it must not be
  // null.
  problem.other = what;
  problem.figure = figure;
  problem.limit = limit;
  return problem;
}

PackProblem template_problem(const std::string& path, const Failure& reason) {
  // Both kinds are described by the same text; the choice matters to is_pack_limit, which is true
  // for the damaged template alone.
  PackProblem problem = about(
      is_damage(reason.kind) ? PackProblemKind::DAMAGED_TEMPLATE : PackProblemKind::READ_TEMPLATE,
      path);
  problem.reason = reason;
  return problem;
}

PackProblem unreadable(PackProblemKind kind, const std::string& path, int error) {
  PackProblem problem = about(kind, path);
  problem.error = error;
  return problem;
}

PackProblem changed(const std::string& path, uint64_t before, uint64_t after, int error) {
  PackProblem problem = about(PackProblemKind::CHANGED, path);
  // The two sizes borrow figure and limit. Equal sizes are valid and mean that something other
  // than the size changed.
  problem.figure = before;
  problem.limit = after;
  problem.error = error;
  return problem;
}

PackProblem directory_too_long(const std::string& path, uint64_t length, uint64_t limit) {
  PackProblem problem = about(PackProblemKind::DIRECTORY_TOO_LONG, path);
  // The length can be within the limit: with a limit of 255, a directory of 254 bytes is refused,
  // because a separator and one byte of a name make 256. It can also be an estimate, when the
  // directory's own name could not be converted.
  problem.figure = length;
  problem.limit = limit;
  return problem;
}

PackProblem unknown_charset(const std::string& charset, int error) {
  // The charset travels in path, so it is escaped like a file name when described.
  PackProblem problem = about(PackProblemKind::UNKNOWN_CHARSET, charset);
  problem.error = error;
  return problem;
}

PackProblem cancelled(const std::string& path) { return about(PackProblemKind::CANCELLED, path); }

PackProblem write_problem(const std::string& path, int error) {
  PackProblem problem = about(PackProblemKind::WRITE_OUTPUT, path);
  problem.error = error;
  return problem;
}

std::string describe_pack_problem(const PackProblem& p, NameEscape escape) {
  // Lengths are passed along, so a name with a zero byte in it reaches escape whole.
  const std::string path = escape(p.path.data(), p.path.size());
  const std::string other = escape(p.other.data(), p.other.size());
  const std::string figure = std::to_string(p.figure);
  const std::string limit = std::to_string(p.limit);
  // There is no default on purpose of coverage: every kind has a case, and a compiler that checks
  // enum switches can point out a new one left without.
  switch (p.kind) {
    case PackProblemKind::SKIPPED_LINK:
      return "warning: " + path + ": a symbolic link, not stored\n";
    case PackProblemKind::SKIPPED_SPECIAL:
      return "warning: " + path + ": not a regular file (a device, FIFO or socket), not stored\n";
    case PackProblemKind::EMPTY_DIRECTORY:
      return "warning: " + path + ": an empty directory, which an archive cannot hold\n";
    case PackProblemKind::SKIPPED_OUTPUT:
      return "warning: " + path + ": the archive being written, not stored\n";
    case PackProblemKind::VANISHED:
      return "warning: " + path + ": removed while the tree was walked, not stored\n";
    case PackProblemKind::CHANGED_KIND:
      return "warning: " + path + ": no longer a directory when it was walked, not stored\n";
    case PackProblemKind::STORED_READS_BACK:
      return "warning: " + path + ": stored under a name that is read back as \"" + other + "\"\n";
    case PackProblemKind::FEW_MATCHED:
      return "warning: the files match " + figure + " of the " + limit + " entries of " + path +
             "; are they below another directory (-C DIR)?\n";
    case PackProblemKind::BAD_PATH:
      return path + ": a path that is absolute or has a \"..\" component cannot be stored\n";
    case PackProblemKind::UNENCODABLE:
      return "cannot store " + path + ": its name is not valid UTF-8 or has a character that " +
             other + " cannot hold\n";
    case PackProblemKind::NAME_TOO_LONG:
      return "cannot store " + path + ": its stored name has " + figure + " bytes, more than the " +
             limit + " a record holds\n";
    case PackProblemKind::DIRECTORY_TOO_LONG:
      return "cannot store what is in " + path + ": its stored name has " + figure +
             " bytes, which leaves no room for a file's name in the " + limit + " a record holds\n";
    case PackProblemKind::NAME_READS_BACK:
      return "cannot store " + path + ": its stored name would be read back as \"" + other + "\"\n";
    case PackProblemKind::SAME_STORED_NAME:
      return "cannot store both " + other + " and " + path + ": their stored names are one\n";
    case PackProblemKind::FILE_TOO_LARGE:
      return "cannot store " + path + ": its " + figure + " bytes are more than the " + limit +
             " an entry can hold\n";
    case PackProblemKind::TOO_LARGE:
      // The words of what is too large are the writer's own.
      return p.other + " would be " + figure + ", more than the " + limit +
             " that the format's 32-bit fields can hold\n";
    case PackProblemKind::DAMAGED_TEMPLATE:
    case PackProblemKind::READ_TEMPLATE:
      // The path goes in as stored, together with escape, instead of the copy already escaped
      // above.
      return "--like: " + describe_failure(p.reason, p.path.c_str(), escape);
    case PackProblemKind::READ_TREE:
    case PackProblemKind::READ_FILE:
      return with_error("cannot read " + path, p.error);
    case PackProblemKind::CHANGED:
      // The error is tested first, since the sizes say nothing about a removed file. Without an
      // error, sizes 10 and 12 give "(10 bytes, then 12)", and equal sizes leave the figures out.
      if (p.error != 0) return path + ": removed before it was read\n";
      if (p.figure != p.limit) {
        return path + ": changed while it was read (" + figure + " bytes, then " + limit + ")\n";
      }
      return path + ": changed while it was read\n";
    case PackProblemKind::UNKNOWN_CHARSET:
      return with_error("cannot convert names to " + path, p.error);
    case PackProblemKind::WRITE_OUTPUT:
      return with_error("could not write " + path, p.error);
    case PackProblemKind::CANCELLED:
      return "stopped before " + path + " was stored\n";
  }
  // Reached just for a value outside the enumerators, so that the function still returns a whole
  // line.
  return path + "\n";
}

// A new kind counts as false until it is listed here.
bool is_pack_limit(PackProblemKind kind) {
  switch (kind) {
    case PackProblemKind::UNENCODABLE:
    case PackProblemKind::NAME_TOO_LONG:
    case PackProblemKind::DIRECTORY_TOO_LONG:
    case PackProblemKind::CHANGED:
    case PackProblemKind::NAME_READS_BACK:
    case PackProblemKind::SAME_STORED_NAME:
    case PackProblemKind::FILE_TOO_LARGE:
    case PackProblemKind::TOO_LARGE:
    case PackProblemKind::DAMAGED_TEMPLATE:
      return true;
    default:
      return false;
  }
}

// Both kinds come from the tree walk as warnings, and is_pack_limit is false for them, so a caller
// has to ask this as well.
bool is_walk_difference(PackProblemKind kind) {
  return kind == PackProblemKind::VANISHED || kind == PackProblemKind::CHANGED_KIND;
}

}  // namespace ypf
