/* SPDX-License-Identifier: Apache-2.0 */
// The korvel tool's command lines, read as getopt_long reads them (long names
// are never abbreviated, so that new options can't make old ones ambiguous).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace korvel::cli {

struct OptionSpec {
  char short_name;  // 0 for none
  const char* long_name;
  bool takes_value;
};

struct Args {
  std::map<std::string, std::string> values;  // long name -> last value given ("" for flags)
  std::vector<std::string> positional;
  bool help = false;     // -h or --help came before any error; the rest is unread
  bool version = false;  // -V or --version, likewise
  bool has(const char* name) const { return values.count(name) != 0; }
  std::string get(const char* name, const std::string& fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
};

// Prints "korvel COMMAND: MESSAGE" and a pointer to the command's help on
// stderr, and throws Exit{kExitUsage}.
[[noreturn]] void usage_error(const std::string& command, const std::string& message);

// Reads a command's arguments. Short options cluster (-fi IN is -f -i IN,
// -qq is -q -q), and a short option's value is the rest of its argument or
// the next argument, whatever it looks like (-iIN, -T 0, -o -). A long
// option's value follows '=' or comes next. "--" ends the options; "-" is a
// positional argument, as are arguments between options. -h, --help, -V and
// --version are known to every command. Unknown options, missing values and
// values given to flags are usage errors.
Args read_options(const std::string& command, const std::vector<std::string>& argv,
                  const std::vector<OptionSpec>& specs);

}  // namespace korvel::cli
