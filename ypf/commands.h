// The commands of ypf as the dispatcher knows them. Each command's file defines
// its record, with its help text beside the options it declares.
#ifndef TARNVOLE_YPF_COMMANDS_H_
#define TARNVOLE_YPF_COMMANDS_H_

namespace ypf_cli {

struct Command {
  const char* name;
  const char* alias;  // null when it has none
  const char* usage;  // the synopsis line without "usage: "
  const char* help;   // what --help prints after the synopsis
  // Runs the command on its own words, argv[0] being the command's name, and
  // returns the exit status.
  int (*run)(const Command& command, int argc, char** argv);
};

extern const Command LIST_COMMAND;
extern const Command TEST_COMMAND;
extern const Command CAT_COMMAND;
extern const Command EXTRACT_COMMAND;
extern const Command CREATE_COMMAND;
extern const Command UPDATE_COMMAND;
extern const Command DELETE_COMMAND;
extern const Command DIFF_COMMAND;
extern const Command MOUNT_COMMAND;

}  // namespace ypf_cli

#endif  // TARNVOLE_YPF_COMMANDS_H_
