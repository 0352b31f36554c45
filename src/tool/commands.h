// One function per craftgram-tool command; each file tool/<name>.cpp defines
// its own and adds a line to commands.inc.
#pragma once

namespace tool {
#define CG_TOOL_COMMAND(name, usage, fn) int fn(int argc, char** argv);
#include "tool/commands.inc"
#undef CG_TOOL_COMMAND
}  // namespace tool
