// The subcommands of the corvida tool. Each takes its own argument vector
// (argv[0] is the subcommand's name) and returns the process exit status.
#ifndef CORVIDA_TOOL_COMMANDS_H
#define CORVIDA_TOOL_COMMANDS_H

namespace corvida_tool {

int runList(int argc, char** argv);
int runInfo(int argc, char** argv);
int runConfig(int argc, char** argv);
int runCapture(int argc, char** argv);
int runRecord(int argc, char** argv);
int runRec(int argc, char** argv);
int runCtrl(int argc, char** argv);
int runReg(int argc, char** argv);
int runUserdata(int argc, char** argv);
int runDoctor(int argc, char** argv);

// Resets getopt before a subcommand parses its options.
void resetOptions();

} // namespace corvida_tool

#endif // CORVIDA_TOOL_COMMANDS_H
