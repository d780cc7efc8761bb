// SPDX-License-Identifier: Apache-2.0
// The korvel tool's command lines (see options.h).
#include "options.h"

#include <cstdio>

#include "cli.h"

namespace korvel::cli {

void usage_error(const std::string& command, const std::string& message) {
  // Anything already printed leaves the buffer first, so it comes before the message where stdout
  // and stderr share a destination.
  std::fflush(stdout);
  std::fprintf(stderr, "korvel %s: %s\nTry 'korvel %s --help'.\n", command.c_str(), message.c_str(),
               command.c_str());
  throw Exit{kExitUsage};
}

Args read_options(const std::string& command, const std::vector<std::string>& argv,
                  const std::vector<OptionSpec>& specs) {
  Args args;
  size_t i = 0;
  // The value of the option just read: `rest` of its own argument when there
  // is any, else the next argument.
  auto value_for = [&](const std::string& shown, const std::string* rest) -> std::string {
    // A null `rest` means no attached value, while a pointer to an empty string is a value:
    // "--name=" yields "" and leaves the next argument alone.
    if (rest) return *rest;
    if (i + 1 >= argv.size()) usage_error(command, "option '" + shown + "' needs a value");
    // Advances the outer loop's own index, so the value is not read again as an option or a
    // positional argument.
    return argv[++i];
  };
  for (; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") {
      args.positional.insert(args.positional.end(), argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      args.positional.push_back(a);
      continue;
    }
    if (a[1] == '-') {
      std::string name = a.substr(2), inline_value;
      // Only the first '=' splits: "--name=a=b" gives the name "name" and the value "a=b".
      const size_t eq = name.find('=');
      const bool has_value = eq != std::string::npos;
      if (has_value) {
        inline_value = name.substr(eq + 1);
        name.resize(eq);
      }
      const bool builtin = name == "help" || name == "version";
      if (builtin && !has_value) {
        (name == "help" ? args.help : args.version) = true;
        return args;
      }
      const OptionSpec* spec = nullptr;
      for (const auto& s : specs)
        if (name == s.long_name) spec = &s;
      if (!spec && !builtin) usage_error(command, "unknown option '--" + name + "'");
      // "--help=x" also ends here, as a builtin without a spec. Past this line `spec` is not null.
      if (!spec || (has_value && !spec->takes_value)) usage_error(command, "option '--" + name + "' takes no value");
      if (spec->takes_value)
        args.values[spec->long_name] = value_for("--" + name, has_value ? &inline_value : nullptr);
      else
        args.values[spec->long_name].clear();
      continue;
    }
    // A cluster of short options: flags until one that takes a value.
    for (size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      // Tested before the specs, so a spec with the short name 'h' or 'V' is never reached.
      if (c == 'h' || c == 'V') {
        (c == 'h' ? args.help : args.version) = true;
        return args;
      }
      const OptionSpec* spec = nullptr;
      for (const auto& s : specs)
        if (s.short_name && c == s.short_name) spec = &s;
      const std::string shown{'-', c};
      if (!spec) usage_error(command, "unknown option '" + shown + "'");
      if (!spec->takes_value) {
        // The lookup itself creates the entry, which is what has() tests for; a repeated flag
        // leaves a single one.
        args.values[spec->long_name].clear();
        continue;
      }
      // For "-fiIN", with f a flag and i taking a value, k is 2 and the rest is "IN". For "-i" the
      // rest is empty and the next argument is taken.
      const std::string rest = a.substr(k + 1);
      args.values[spec->long_name] = value_for(shown, rest.empty() ? nullptr : &rest);
      break;
    }
  }
  return args;
}

}  // namespace korvel::cli
