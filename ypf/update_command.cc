// ypf update: the library's writer over the archive itself, its named files
// replaced or added and every other entry kept as it was.
#include <string>
#include <vector>

#include "pack/pack.h"
#include "ypf/common.h"
#include "ypf/pack_run.h"

namespace ypf_cli {

namespace {

// The options in run() are registered without descriptions, so a changed option or default must be
// edited here, and its syntax in the usage string of UPDATE_COMMAND too.
const char HELP[] = R"(
Replaces in ARCHIVE, or adds to it, the regular files found under each PATH (a
file, or a directory walked recursively), named by their paths relative to DIR
(default: the working directory), and keeps every other entry as it was: its
stored name, its uninterpreted bytes, its stored data and its place. A file
whose path is what 'ypf extract' (with the same --encoding or --raw-names)
writes for an entry replaces that entry, keeping its stored name, place and
uninterpreted bytes, and its stored data too when the file's bytes are those
the entry unpacks to; a file that no entry gives is added at the end, its name
converted. The new archive is written to a file with no name beside ARCHIVE
and named ARCHIVE only when whole and synced, keeping its mode and owner: a
failure, an interrupt or a kill leaves ARCHIVE as it was and nothing beside
it. The run ends with one line:
  ypf: entries: 3204 kept as they were, 1 changed, 0 added, 0 dropped, 2 shadowed and kept

Options:
  -C, --directory DIR  take the PATHs relative to DIR
      --encoding NAME  names are in charset NAME (default: CP932)
      --raw-names      names are the stored bytes, as 'ypf extract --raw-names'
                       writes them
      --compress MODE  like: a replaced file as its entry was, a new one as
                       auto (the default); auto: snappy where that is
                       smaller; never: raw
  -v, --verbose        print each file's name on stdout as its data is
                       written, and at the end the files, bytes and seconds
  -q, --quiet          print nothing but errors
      --progress       show the progress line, also when stderr is not a terminal
      --no-progress    never show the progress line
  -j, --jobs N         read, compare, compress and write on N threads
                       (default: one per processor)
  -h, --help           show this help

For example, after editing one script of an extracted tree:
  ypf update -C work game.ypf scripts/intro.txt

Exit status: 0 success; 1 a name that cannot be stored, a limit of the format,
a damaged archive, a file that changed while it was read, or (with the archive
written) a tree that changed under the walk; 2 a wrong command line, a file
that could not be read or an archive that could not be written; 254 a fatal
fault or an allocation that failed, reported as one line.
)";

// CLI11 keeps references to these locals and to the fields of options and fills them during
// parse_command, so anything derived from them has to be computed after that call.
int run(const Command& command, int argc, char** argv) {
  CLI::App app;
  ypf::PackOptions options;
  std::string compress = "like";
  bool verbose = false;
  bool quiet = false;
  bool progress_on = false;
  bool progress_off = false;
  app.add_option("-C,--directory", options.directory);
  CLI::Option* encoding_option = app.add_option("--encoding", options.encoding);
  // Names are either converted through a charset or taken as stored bytes, so giving both options
  // is a parse error.
  encoding_option->excludes(app.add_flag("--raw-names", options.raw_names));
  // The check turns away other spellings during parsing, which lets the mapping to CompressMode
  // further down treat whatever is neither "never" nor "auto" as "like".
  app.add_option("--compress", compress)->check(CLI::IsMember({"auto", "never", "like"}));
  // Set before parsing so that it survives when -j is absent; the help promises one thread per
  // processor for that case.
  options.jobs = 0;
  add_jobs_option(&app, &options.jobs);
  CLI::Option* verbose_flag = app.add_flag("-v,--verbose", verbose);
  verbose_flag->excludes(app.add_flag("-q,--quiet", quiet));
  CLI::Option* on_flag = app.add_flag("--progress", progress_on);
  on_flag->excludes(app.add_flag("--no-progress", progress_off));
  // Positionals are filled in the order they are registered, so ARCHIVE must come before the
  // repeatable PATH. With "-C work game.ypf scripts/intro.txt", directory is "work", output is
  // "game.ypf" and paths holds the one script.
  app.add_option("ARCHIVE", options.output)->required();
  app.add_option("PATH", options.paths)->required();
  int parsed = parse_command(&app, command, argc, argv);
  // Any other value is already the command's exit status, returned before the pack run starts.
  if (parsed != PARSED) return parsed;
  // The same archive is both the model and the target: for "game.ypf", like and output are equal.
  // Copying it before the parse would give the path from before ARCHIVE was read.
  options.like = options.output;
  options.keep_unmatched = true;
  options.compress = compress == "never"  ? ypf::CompressMode::NEVER
                     : compress == "auto" ? ypf::CompressMode::AUTO
                                          : ypf::CompressMode::LIKE;
  PackRun run;
  run.verbose = verbose;
  run.quiet = quiet;
  // At most one of the two flags can be set, so the order of these tests does not matter; with
  // neither, PackRun's own default stands.
  if (progress_on) run.progress = ProgressMode::ALWAYS;
  if (progress_off) run.progress = ProgressMode::NEVER;
  run.counts = true;
  return run_pack(&options, run);
}

}  // namespace

// A const object at namespace scope has internal linkage unless declared extern. Other files reach
// run and HELP, both in the unnamed namespace, through this object.
extern const Command UPDATE_COMMAND = {
    "update", "u",
    "ypf update [-C DIR] [--encoding NAME | --raw-names] [--compress like|auto|never] [-j N] "
    "[-v | -q] [--progress | --no-progress] ARCHIVE PATH...",
    HELP, run};

}  // namespace ypf_cli
