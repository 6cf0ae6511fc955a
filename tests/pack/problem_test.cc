// The writer's problems: each maker keeps the names as they are on disk, and each
// line shows them through the escape it is given, once, so that a program prints
// a file's name as it prints that name everywhere else.
#include "pack/problem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace ypf {
namespace {

// An escape that can be seen: the name in brackets.
std::string bracketed(const char* bytes, size_t n) { return "[" + std::string(bytes, n) + "]"; }

TEST(PackProblem, NamesAreKeptAsOnDiskAndEscapedOnlyInTheLine) {
  const std::string name = "a\tb";  // a control character, which tarnvole shows as \011
  struct Case {
    const char* what;
    PackProblem problem;
    std::string line;     // through bracketed
    std::string message;  // through escape_for_message
  };
  // Rows that share a maker differ in what picks the wording. For changed, sizes 3 and 4 are both
  // printed, equal sizes 3 and 3 drop the parenthesis, and ENOENT as the last argument turns the
  // same 3 and 3 into "removed before it was read". The charset's name goes through the escape as
  // a file's name does, hence [CP932], while "the archive" given to too_large comes out without
  // brackets. Quotation marks in the line stand outside the escape.
  const std::vector<Case> cases = {
      {"a link left out", left_out(PackProblemKind::SKIPPED_LINK, name),
       "warning: [a\tb]: a symbolic link, not stored\n",
       "warning: a\\011b: a symbolic link, not stored\n"},
      {"an operand that climbs out", bad_path("../" + name),
       "[../a\tb]: a path that is absolute or has a \"..\" component cannot be stored\n",
       "../a\\011b: a path that is absolute or has a \"..\" component cannot be stored\n"},
      {"a name the charset lacks", unencodable(name, "CP932"),
       "cannot store [a\tb]: its name is not valid UTF-8 or has a character that [CP932] cannot "
       "hold\n",
       "cannot store a\\011b: its name is not valid UTF-8 or has a character that CP932 cannot "
       "hold\n"},
      {"a name read back as another", name_reads_back(name, "a/" + name),
       "cannot store [a\tb]: its stored name would be read back as \"[a/a\tb]\"\n",
       "cannot store a\\011b: its stored name would be read back as \"a/a\\011b\"\n"},
      {"two files under one name", same_stored_name(name, "first"),
       "cannot store both [first] and [a\tb]: their stored names are one\n",
       "cannot store both first and a\\011b: their stored names are one\n"},
      {"the format's own words are not a name", too_large("the archive", 5, 4),
       "the archive would be 5, more than the 4 that the format's 32-bit fields can hold\n",
       "the archive would be 5, more than the 4 that the format's 32-bit fields can hold\n"},
      {"a file that changed size", changed(name, 3, 4),
       "[a\tb]: changed while it was read (3 bytes, then 4)\n",
       "a\\011b: changed while it was read (3 bytes, then 4)\n"},
      {"a file written to in place", changed(name, 3, 3), "[a\tb]: changed while it was read\n",
       "a\\011b: changed while it was read\n"},
      {"a file removed", changed(name, 3, 3, ENOENT), "[a\tb]: removed before it was read\n",
       "a\\011b: removed before it was read\n"},
      {"a directory too deep", directory_too_long(name, 254, 255),
       "cannot store what is in [a\tb]: its stored name has 254 bytes, which leaves no room for "
       "a file's name in the 255 a record holds\n",
       "cannot store what is in a\\011b: its stored name has 254 bytes, which leaves no room for "
       "a file's name in the 255 a record holds\n"},
      {"a file removed during the walk", left_out(PackProblemKind::VANISHED, name),
       "warning: [a\tb]: removed while the tree was walked, not stored\n",
       "warning: a\\011b: removed while the tree was walked, not stored\n"},
      {"a template cut short", template_problem(name, cut_short(FailureKind::HEADER_SHORT, 1, 32)),
       "--like: [a\tb]: archive header cut short (1 of 32 bytes)\n",
       "--like: a\\011b: archive header cut short (1 of 32 bytes)\n"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, since both expectations below are shared by all rows.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe_pack_problem(c.problem, bracketed), c.line);
    // With no escape given, the description falls back to the one for messages, so the tab comes
    // out as the four characters \011.
    EXPECT_EQ(describe_pack_problem(c.problem), c.message);
  }
  // Compares the field itself and not a line: a maker that escaped early would hold a\011b here
  // and fail, though the name needs its real bytes.
  EXPECT_EQ(left_out(PackProblemKind::EMPTY_DIRECTORY, name).path, name);
  // The failure passed in decides the kind: a header cut short means the template was read and
  // found damaged, while an archive that could not be opened, below, counts as a failure to read
  // it.
  EXPECT_EQ(template_problem(name, cut_short(FailureKind::HEADER_SHORT, 1, 32)).kind,
            PackProblemKind::DAMAGED_TEMPLATE);
  EXPECT_EQ(template_problem(name, archive_failure(FailureKind::OPEN_ARCHIVE, 2)).kind,
            PackProblemKind::READ_TEMPLATE);
}

}  // namespace
}  // namespace ypf
