// SPDX-License-Identifier: Apache-2.0
// The tool's help texts.
#pragma once

#include <string>

namespace korvel::cli {

extern const char* const kToolHelp;
struct CommandHelp;
// The help of a command ("encode", "map train"), or null.
const CommandHelp* help_for(const std::string& name);
void print_help(const CommandHelp& h);
void print_version();

}  // namespace korvel::cli
