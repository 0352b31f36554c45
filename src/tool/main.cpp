// craftgram-tool: small commands for admins and tests.
#include <cstdio>
#include <cstring>

#include "tool/commands.h"

namespace {

struct Command {
  const char* name;
  const char* usage;
  int (*run)(int argc, char** argv);  // argv[0] is the command name
};

int help(int, char**);

const Command kCommands[] = {
#define CG_TOOL_COMMAND(name, usage, fn) {name, usage, tool::fn},
#include "tool/commands.inc"
#undef CG_TOOL_COMMAND
    {"help", "", help},
};

int usage() {
  help(0, nullptr);
  return 2;
}

int help(int, char**) {
  std::fprintf(stderr, "usage:\n");
  for (const auto& c : kCommands) std::fprintf(stderr, "  craftgram-tool %s %s\n", c.name, c.usage);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  for (const auto& c : kCommands) {
    if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 1, argv + 1);
  }
  return usage();
}
