// ypf mount where ypf was built without libfuse 3: the command is known, and says
// why it cannot run.
#include "ypf/common.h"

namespace ypf_cli {

namespace {

const char HELP[] = R"(
Mounts the ARCHIVEs, read-only, on the directory MOUNTPOINT. This ypf was built
without libfuse 3, so it cannot mount; 'ypf extract' writes the same tree.
)";

int run(const Command& command, int argc, char** argv) {
  CLI::App app;
  app.allow_extras();
  int parsed = parse_command(&app, command, argc, argv);
  if (parsed != PARSED) return parsed;
  print_message("mount: this ypf was built without libfuse 3\n");
  return STATUS_TROUBLE;
}

}  // namespace

extern const Command MOUNT_COMMAND = {
    "mount", nullptr,
    "ypf mount [-f] [-o OPTIONS] [--encoding NAME | --raw-names] [--cache-size SIZE] ARCHIVE... "
    "MOUNTPOINT",
    HELP, run};

}  // namespace ypf_cli
