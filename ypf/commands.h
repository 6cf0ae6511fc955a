// The commands of ypf. Each takes the command's own words, argv[0] being the
// command's name, and returns the exit status.
#ifndef TARNVOLE_YPF_COMMANDS_H_
#define TARNVOLE_YPF_COMMANDS_H_

namespace ypf_cli {

int run_list(int argc, char** argv);
int run_test(int argc, char** argv);
int run_cat(int argc, char** argv);
int run_extract(int argc, char** argv);
int run_create(int argc, char** argv);

// create's help, beside its options in create_command.cc.
extern const char CREATE_HELP[];

}  // namespace ypf_cli

#endif  // TARNVOLE_YPF_COMMANDS_H_
