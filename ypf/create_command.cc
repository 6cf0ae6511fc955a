// ypf create: the library's writer over a tree below a chosen directory, its run
// (-v's names, the warnings, the progress line) shared with update and delete.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pack/pack.h"
#include "ypf/common.h"
#include "ypf/pack_run.h"

namespace ypf_cli {

namespace {

// Turns the create command line into a ypf::PackOptions and a PackRun and hands both to run_pack,
// whose result becomes the exit status. CLI11 writes most options straight into the fields;
// --compress and --separator go through strings first and are translated after parsing, once it is
// known whether --like was given. The order is therefore fixed: declare, parse, settle the
// defaults, run. A wrong line returns before run_pack is called.
const char HELP[] = R"(
Writes a new archive OUTPUT of the regular files found under each PATH (a file,
or a directory walked recursively), named by their paths relative to DIR
(default: the working directory). A PATH that is absolute or has a '..'
component is an error. Symbolic links, devices, FIFOs, sockets and empty
directories cannot be stored: each is left out with a warning, and nothing is
followed out of DIR. The archive is written to a file with no name beside
OUTPUT and named OUTPUT only when whole and synced, keeping the mode and owner
of the file it replaces: a failure, an interrupt or a kill leaves OUTPUT as it
was and nothing beside it. A device, a FIFO or '-' (standard output) is written
to, not replaced, and -v's names then go to stderr; a symbolic link is followed
to the file it names. A file that changes while it is read is an error; one
removed, or a directory replaced, during the walk is left out with a warning
and the run ends with status 1.

Options:
  -C, --directory DIR  take the PATHs relative to DIR
      --like ARCHIVE   repack like ARCHIVE: a file whose path is what 'ypf
                       extract' (with the same --encoding or --raw-names)
                       writes for an entry takes that entry's stored name,
                       place and uninterpreted bytes, and its stored data
                       when the file's bytes are unchanged; new files go
                       last, sorted; see below
      --encoding NAME  store the names in charset NAME (default: CP932)
      --raw-names      store the names' bytes as they are on disk
      --compress MODE  auto: snappy where that is smaller (the default
                       without --like); never: everything raw; like: an
                       edited file as its --like entry was, a new one as
                       auto (the default with --like)
      --separator SEP  '\' (the default) or '/' between directories; with
                       --like, the one the template's names use
  -v, --verbose        print each name on stdout as its data is written, and
                       at the end the files, bytes and seconds on stderr
  -q, --quiet          print nothing but errors
      --progress       show the progress line, also when stderr is not a terminal
      --no-progress    never show the progress line
  -j, --jobs N         read, compress and write on N threads in all, the one
                       that writes among them (default: one per processor);
                       the progress line is drawn by one more, which does
                       none of the work; the archive is the same at any N
  -h, --help           show this help

Without --like, entries are sorted by stored name and the bytes that readers do
not examine are fixed ("YPF" and zeros in the header, zeros in each record), so
that one tree always gives the same archive. ypf cannot know what a particular
program expects of those bytes: with --like it keeps them, it does not
interpret them.

With --like, the archive's data follows the template's order; a file whose
bytes are those its entry unpacks to keeps the entry's stored bytes exactly
(the same snappy stream, or raw), copied without being decoded or compressed;
such a file that changes after it was compared is an error like any other.
An entry that extraction shadows (a later one writes the same file) is kept
as it was, in its place. Only a new file's name is converted; one that would
be read back as another path is stored with a warning. Bytes of the template
outside every entry's data (gaps, a tail) are not kept. The run ends with one
line of what became of the template's entries:
  ypf: entries: 3204 kept as they were, 1 changed, 0 added, 0 dropped, 2 shadowed and kept
and when the files match fewer than half of them, a warning that suggests -C.

Exit status: 0 success; 1 a name that cannot be stored, a limit of the format,
a damaged template, a file that changed while it was read, or (with the
archive written) a tree that changed under the walk; 2 a wrong command line, a
file that could not be read or an output that could not be written; 254 a
fatal fault or an allocation that failed, reported as one line.
)";

// The app keeps the addresses of these locals, so they have to be declared before the options that
// fill them and outlive the parse. Returns 0 after the help, 2 for a wrong line, and otherwise
// what run_pack returns.
int run(const Command& command, int argc, char** argv) {
  CLI::App app;
  ypf::PackOptions options;
  std::string compress;
  std::string separator;
  bool verbose = false;
  bool quiet = false;
  bool progress_on = false;
  bool progress_off = false;
  app.add_option("-C,--directory", options.directory);
  // Kept because its count() is asked below: whether --like was given settles the default of
  // --compress, whether "--compress like" is allowed, and whether the entries are counted.
  CLI::Option* like_option = app.add_option("--like", options.like);
  CLI::Option* encoding_option = app.add_option("--encoding", options.encoding);
  CLI::Option* raw_flag = app.add_flag("--raw-names", options.raw_names);
  encoding_option->excludes(raw_flag);
  // Another word fails the parse. Leaving the option out leaves the string empty, which is how the
  // code below tells no choice from an explicit "auto".
  app.add_option("--compress", compress)->check(CLI::IsMember({"auto", "never", "like"}));
  app.add_option("--separator", separator)->check(CLI::IsMember({"\\", "/"}));
  // Without -j, one thread per core, as the help says; PackOptions alone means one.
  options.jobs = 0;
  add_jobs_option(&app, &options.jobs);
  CLI::Option* verbose_flag = app.add_flag("-v,--verbose", verbose);
  CLI::Option* quiet_flag = app.add_flag("-q,--quiet", quiet);
  verbose_flag->excludes(quiet_flag);
  CLI::Option* on_flag = app.add_flag("--progress", progress_on);
  CLI::Option* off_flag = app.add_flag("--no-progress", progress_off);
  on_flag->excludes(off_flag);
  // Positional operands are filled in order of declaration: of "out.ypf a b", OUTPUT takes out.ypf
  // and PATH takes a and b. Swapping the two declarations would change which word names the file
  // to write.
  app.add_option("OUTPUT", options.output)->required();
  app.add_option("PATH", options.paths)->required();
  int parsed = parse_command(&app, command, argc, argv);
  if (parsed != PARSED) return parsed;
  // This can be judged only after the parse, since --like may follow --compress on the line and
  // the check on --compress sees nothing but its own value.
  if (compress == "like" && like_option->count() == 0) {
    print_usage_error("--compress like needs --like ARCHIVE", command.usage);
    return STATUS_TROUBLE;
  }
  // With a template, an edited file is stored as its entry was.
  if (compress.empty()) compress = like_option->count() > 0 ? "like" : "auto";
  // The string is one of the three words by now, never empty, so what falls through is "auto". For
  // example, no --compress with --like t.ypf gives LIKE, and without --like gives AUTO.
  options.compress = compress == "never"  ? ypf::CompressMode::NEVER
                     : compress == "like" ? ypf::CompressMode::LIKE
                                          : ypf::CompressMode::AUTO;
  // The parse admits only one-character values, so the first character is the whole choice. When
  // the option is left out, the field keeps what PackOptions starts with.
  if (!separator.empty()) options.separator = separator[0];

  PackRun run;
  run.verbose = verbose;
  run.quiet = quiet;
  // The two flags exclude each other, so at most one of these lines takes effect; with neither,
  // PackRun's own default stands.
  if (progress_on) run.progress = ProgressMode::ALWAYS;
  if (progress_off) run.progress = ProgressMode::NEVER;
  // Without a template there are no earlier entries to report as kept, changed or dropped.
  run.counts = like_option->count() > 0;
  return run_pack(&options, run);
}

}  // namespace

// A const at namespace scope has internal linkage unless declared extern. The run and HELP it
// points to stay in the unnamed namespace, so that the other commands can use the same names.
extern const Command CREATE_COMMAND = {
    "create", "c",
    "ypf create [-C DIR] [--like ARCHIVE] [--encoding NAME | --raw-names] [--compress "
    "auto|never|like] [--separator '\\' | '/'] [-j N] [-v | -q] [--progress | --no-progress] "
    "OUTPUT.ypf PATH...",
    HELP, run};

}  // namespace ypf_cli
