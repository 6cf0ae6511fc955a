// ypf extract: the library's extraction loop, below a chosen directory, with
// readable names, a selection of members, -v's names and the progress line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "extract/extract.h"
#include "extract/failure.h"
#include "ypf/common.h"
#include "ypf/progress.h"

namespace ypf_cli {

namespace {

// Sets up one call of ypf::extract_planned and reports on it afterwards. The command line is
// parsed, then the charset and the archive operand are opened, and the rest is passed as options
// and callbacks. The callbacks share the locals of run by reference: the selection, the count of
// entries offered, the planned flag and the progress line. After the call the progress line is
// stopped first, then standard output is flushed, and the worst status met is returned.
constexpr uint64_t DEFAULT_WARN_RATIO = 1000;

const char HELP[] = R"(
Writes the entries' files below DIR (default: the working directory), made if
missing, in table order; of two entries with the same name the later wins. The
whole table is checked first: a damaged table, or a selected entry with an
escaping name, data past the end of the archive or a path that is a file in one
entry and a directory in another, stops the run with nothing written.

Options:
  -C, --directory DIR  write below DIR
      --encoding NAME  convert the names from charset NAME, any that iconv
                       knows (default: CP932)
      --raw-names      name the files with the stored bytes, as tarnvole does
  -k, --keep-old-files a file that already stands is an error, left unchanged
      --skip-old-files a file that already stands is left alone, silently
      --index N        write the entry at table index N too, under its path,
                       even when a later entry has the same one; counted from
                       0 as list --json counts; may be given many times
      --exclude PATTERN
                       leave out the entries that PATTERN selects as a
                       MEMBER would; may be given many times
  -v, --verbose        print each name on stdout as its file is written, and
                       at the end the files, bytes and seconds on stderr
  -q, --quiet          print nothing but errors
      --progress       show the progress line, also when stderr is not a terminal
      --no-progress    never show the progress line
  -j, --jobs N         write on N threads (default: one per processor this
                       process may run on); the files are those of -j 1
      --warn-ratio N   warn before writing more than N times the archive's
                       size (default: 1000; 0: never)
  -h, --help           show this help

Names are converted to UTF-8 from Windows code page 932 (Shift-JIS) or the
--encoding charset and split on '/' and '\' in the converted text; a name that
is not valid in the charset keeps its stored bytes, with a warning. So does an
entry whose file replaces an earlier one's under another stored name. On a
terminal a run longer than half a second shows a progress line on stderr, e.g.
  ypf: 120/3603 files, 45.2 MiB/2.0 GiB (2%), 15.1 MiB/s, 0:03, 2:11 left
cut to the terminal's width; not with -v when stdout is not a terminal. Where
stderr is not a terminal, --progress writes it as one plain line a second.

A MEMBER operand selects the entries whose name, as written to disk and
'/'-separated, is the operand, lies below it as a directory, or matches it as a
shell glob. An operand that selects nothing is an error, and so is an index
past the table; an exclude that matches nothing is not. An excluded entry is not judged, so it cannot stop the
run. For example: ypf extract -C out game.ypf --exclude 'movie/*.mpg'
ypf extract -C old game.ypf --index 7

Exit status: 0 success; 1 the archive is damaged or a member was not found;
2 a wrong command line or a file that could not be opened, read or written;
254 a fatal fault or an allocation that failed, reported as one line.
)";

// Returns early, with nothing started, for the help, a wrong line, an unknown charset or an
// operand that cannot be opened. From there on the status can only rise, through std::max, so a
// later and milder problem never hides a graver one.
int run(const Command& command, int argc, char** argv) {
  CLI::App app;
  std::string directory;
  bool raw_names = false;
  bool verbose = false;
  bool quiet = false;
  bool progress_on = false;
  bool progress_off = false;
  std::string archive_path;
  std::vector<std::string> members;
  CLI::Option* directory_option = app.add_option("-C,--directory", directory);
  unsigned jobs = 0;
  add_jobs_option(&app, &jobs);
  std::string charset = "CP932";
  CLI::Option* encoding_option = add_encoding_option(&app, &charset);
  encoding_option->excludes(app.add_flag("--raw-names", raw_names));
  bool keep_old = false;
  bool skip_old = false;
  CLI::Option* keep_flag = app.add_flag("-k,--keep-old-files", keep_old);
  CLI::Option* skip_flag = app.add_flag("--skip-old-files", skip_old);
  keep_flag->excludes(skip_flag);
  CLI::Option* verbose_flag = app.add_flag("-v,--verbose", verbose);
  CLI::Option* quiet_flag = app.add_flag("-q,--quiet", quiet);
  verbose_flag->excludes(quiet_flag);
  CLI::Option* on_flag = app.add_flag("--progress", progress_on);
  CLI::Option* off_flag = app.add_flag("--no-progress", progress_off);
  on_flag->excludes(off_flag);
  uint64_t warn_ratio = DEFAULT_WARN_RATIO;
  // Zero has to pass the check, because it turns the warning off.
  app.add_option("--warn-ratio", warn_ratio)->check(CLI::NonNegativeNumber);
  app.add_option("ARCHIVE", archive_path)->required();
  std::vector<std::string> excludes;
  add_exclude_option(&app, &excludes);
  std::vector<uint64_t> indexes;
  add_index_option(&app, &indexes);
  // Declared after ARCHIVE, so that the first positional word is the archive and the rest are
  // members.
  add_member_operands(&app, &members);
  int parsed = parse_command(&app, command, argc, argv);
  if (parsed != PARSED) return parsed;

  ypf::NameConverter names;
  // With --raw-names the converter is never opened, although its address is still handed over
  // below; the RAW style goes with it.
  if (!raw_names && !open_encoding(charset, command, &names)) return STATUS_TROUBLE;
  const std::string label = archive_label(archive_path);
  int fd = -1;
  int status = STATUS_SUCCESS;
  if (!open_operand(archive_path, &fd, &status)) return status;

  Progress progress;
  ProgressMode mode = ProgressMode::AUTO;
  if (progress_on) mode = ProgressMode::ALWAYS;
  // Comes after the test of --progress so that it overrides it: the parse accepts -q together with
  // --progress, and -q then wins.
  if (progress_off || quiet) mode = ProgressMode::NEVER;
  // Started only now because the returns above do not stop it. No return lies between this call
  // and stop_progress, and a new one added there would have to stop it too.
  start_progress(&progress, mode, verbose);

  MemberSelection selection = make_selection(members, excludes, indexes);
  bool planned = false;
  ypf::ExtractOptions options;
  // Points into label, which must stay alive and unchanged until the last use of the options. For
  // a path the label is the operand itself, which the library opens when the descriptor is -1; for
  // "-" the descriptor is used and the label serves the messages.
  options.archive_path = label.c_str();
  options.archive_fd = fd;
  // Asks whether the option was given rather than whether the string is empty; a null pointer
  // stands for the working directory.
  options.directory = directory_option->count() > 0 ? directory.c_str() : nullptr;
  options.names = raw_names ? ypf::NameStyle::RAW : ypf::NameStyle::UTF8;
  options.charset = &names;
  options.work.jobs = ypf::resolve_jobs(jobs);
  // By default what stands is replaced, a read-only file too, as tar does.
  options.work.existing = keep_old   ? ypf::ExistingFile::KEEP
                          : skip_old ? ypf::ExistingFile::SKIP
                                     : ypf::ExistingFile::REPLACE;
  uint64_t offered = 0;  // the table's entries, once it has been walked
  if (selects_some(selection)) {
    // Set only when something may be left out. Otherwise offered stays 0, which does no harm,
    // since there are then no operands or indexes to report as unmatched.
    options.selected = [&](const ypf::PlannedEntry& entry) {
      ++offered;
      return select_entry(&selection, entry) != 0;
    };
  }
  // Setting planned records that the table was walked to its end, which the report on unmatched
  // operands relies on. The product below is taken in 128 bits because a large --warn-ratio times
  // the archive's size can exceed 64, and a wrapped product could warn wrongly.
  options.planned = [&](uint64_t files, uint64_t bytes, uint64_t archive_size) {
    planned = true;
    // Entries may share their stored data, so that a small archive can fill a disk;
    // the run goes on, but not without a word first.
    if (!quiet && warn_ratio > 0 &&
        static_cast<unsigned __int128>(warn_ratio) * archive_size < bytes) {
      // With the default ratio and an archive of 2,000,000 bytes, the limit is 2,000,000,000:
      // writing exactly that much is silent, one byte more warns.
      print_above_progress(&progress, stderr,
                           "ypf: warning: " + shown(label) + ": writing " + std::to_string(bytes) +
                               " bytes, more than " + std::to_string(warn_ratio) +
                               " times the archive's size\n");
    }
    plan_progress(&progress, files, bytes);
  };
  // The workers count the bytes as they write them, so that the line moves within
  // a large file; the callback counts the files.
  options.work.bytes_written = &progress.bytes_done;
  // Passes 0 bytes because the workers have already added this file's bytes to bytes_done; passing
  // its size here would count them twice.
  options.work.written = [&](const ypf::PlannedEntry& entry) {
    advance_progress(&progress, 0);
    if (verbose) print_above_progress(&progress, stdout, shown(ypf::display(entry)) + "\n");
  };
  // With -q both callbacks stay unset, so these warnings are not printed; failures still are,
  // after the run.
  if (!quiet) {
    options.work.unconverted = [&](const ypf::PlannedEntry& entry) {
      print_above_progress(&progress, stderr, "ypf: " + unconverted_warning(entry, charset) + "\n");
    };
    options.collided = [&](const ypf::PlannedEntry& later, const ypf::PlannedEntry& earlier) {
      print_above_progress(&progress, stderr, "ypf: " + collision_warning(later, earlier) + "\n");
    };
  }

  ypf::Failure failure;
  bool complete = ypf::extract_planned(options, &failure);
  // Has to come before the output below, which goes to the terminal directly and not through
  // print_above_progress.
  stop_progress(&progress);
  // Replaces the earlier status, which no longer matters once open_operand has succeeded.
  status = finish_stdout();
  if (verbose && complete) print_message(progress_summary(&progress));
  // If standard output failed with 2 and the archive is damaged with 1, both are reported and 2 is
  // returned.
  if (!complete) status = std::max(status, report_failure(failure, options.archive_path));
  // Once the table has been walked every entry has been offered to the selection,
  // so an operand that selected none is known even after a later failure.
  if (planned) status = std::max(status, report_unmatched(selection, offered));
  return status;
}

}  // namespace

// The usage text is kept by hand: an option added to run needs its place here and in HELP.
extern const Command EXTRACT_COMMAND = {
    "extract", "x",
    "ypf extract [-C DIR] [--encoding NAME | --raw-names] [-k | --skip-old-files] [-v | -q] "
    "[--progress | --no-progress] [-j N] "
    "[--warn-ratio N] [--index N]... [--exclude PATTERN]... "
    "ARCHIVE [MEMBER...]",
    HELP, run};

}  // namespace ypf_cli
