// SPDX-License-Identifier: Apache-2.0
// korvel: look at, convert and check packed messages, and train string maps.
//
// Exit status: 0 success, 1 a failed check or conversion, 2 wrong usage, a
// file that can't be read or written (a missing input too), a map with no
// entries, or an output refused.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "command.h"
#include "help.h"
#include "korvel/convert.h"

using namespace korvel::cli;

int main(int argc, char** argv) {
  // The tool gives its own reasons, on stderr; stdout carries only output.
  set_diagnostic_sink(nullptr, nullptr);
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty()) {
      std::fputs(kToolHelp, stderr);
      return kExitUsage;
    }
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "-h" || command == "--help" || command == "help") {
      std::string name;
      if (!args.empty()) name = args[0] == "map" && args.size() > 1 ? "map " + args[1] : args[0];
      if (const CommandHelp* h = help_for(name)) {
        print_help(*h);
      } else {
        std::fputs(kToolHelp, stdout);
      }
      return kExitOk;
    }
    if (command == "--version" || command == "-V") {
      print_version();
      return kExitOk;
    }
    if (command == "encode") return cmd_encode(args);
    if (command == "decode") return cmd_decode(args);
    if (command == "check") return cmd_check(args);
    if (command == "dump") return cmd_dump(args);
    if (command == "stats") return cmd_stats(args);
    if (command == "map") {
      if (!args.empty() && (args[0] == "--version" || args[0] == "-V")) {
        print_version();
        return kExitOk;
      }
      if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        std::printf("usage: korvel map train ... | korvel map check ... | korvel map compat ...\n"
                    "Run 'korvel map train --help', 'korvel map check --help' or 'korvel map compat --help'.\n");
        return args.empty() ? kExitUsage : kExitOk;
      }
      std::string sub = args[0];
      args.erase(args.begin());
      if (sub == "train") return cmd_map_train(args);
      if (sub == "check") return cmd_map_check(args);
      if (sub == "compat") return cmd_map_compat(args);
      std::fprintf(stderr, "korvel: unknown command 'map %s'\nTry 'korvel --help'.\n", sub.c_str());
      return kExitUsage;
    }
    std::fprintf(stderr, "korvel: unknown command '%s'\nTry 'korvel --help'.\n", command.c_str());
    return kExitUsage;
  } catch (const Exit& e) {
    return e.status;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "korvel: out of memory\n");
    return kExitUsage;
  }
}
