// SPDX-License-Identifier: Apache-2.0
// The tool's help texts.

#include "help.h"

#include <cstdio>
#include <string>

#include "korvel/korvel.h"

namespace korvel::cli {

// ==== Help texts ==================================================================

const char* const kToolHelp =
    "usage: korvel COMMAND [OPTION]... [FILE]...\n"
    "\n"
    "Converts JSON messages to packed messages and back, looks inside packed\n"
    "messages, and trains and checks string maps.\n"
    "\n"
    "commands:\n"
    "  encode      JSON text to a packed message\n"
    "  decode      a packed message back to JSON text\n"
    "  check       whether a packed message (or JSON text) is accepted, and if not, why\n"
    "  dump        an annotated listing of a packed message, one item a line\n"
    "  map train   build the string map that saves the most on a corpus\n"
    "  map check   the bytes a map saves on messages, and the strings it would corrupt\n"
    "  map compat  whether a new map decodes every message packed with an old one the same\n"
    "  stats       JSON, packed and mapped sizes per file and in total\n"
    "\n"
    "Every command that reads input reads stdin when no file is named, and\n"
    "output goes to stdout unless -o names a file (-c: stdout, also for several\n"
    "inputs). An output file that exists is overwritten only with -f, and never\n"
    "when it is one of the inputs (stdout included). JSON text is read up to its\n"
    "first NUL byte, no further. Short options combine (-fi IN is -f -i IN),\n"
    "'--' ends the options, and every command takes -h, -V (--version) and -q\n"
    "(no warnings, hints, progress or summaries on stderr; errors still).\n"
    "Run 'korvel COMMAND --help' for the options of a command.\n"
    "\n"
    "exit status: 0 success; 1 a failed check or conversion, or input left out\n"
    "(a bad file, line or message); 2 wrong usage, a file that can't be read or\n"
    "written (a missing input is 2 for every command, also when the other files\n"
    "are still read), a map with no entries (unless --allow-empty-map), or an\n"
    "output refused.\n";

// Holds the options shared by the pages whose usage names "-m MAP"; print_help puts it after the
// command's own text, so those pages don't repeat it. Its descriptions start at column 20: "  -m,
// --map MAP" takes 15 characters and five spaces follow. The own options of the six pages that get
// this block start theirs at 20 too, so a change of column here has to be made there as well. It
// ends in a line feed because print_help writes the next option line straight after it.
const char* const kMapOptionsHelp =
    "  -m, --map MAP     the string map file; its form (JSON or lines) is taken\n"
    "                    from its content unless --map-json or --map-lines says it\n"
    "      --map-json    the map is in the JSON form\n"
    "      --map-lines   the map is in the line form\n"
    "      --allow-empty-map\n"
    "                    use a map that gives no entries (else exit status 2: a\n"
    "                    file that is no map reads as one without entries)\n";

// One command's help page. The members point at string literals, which last as long as the
// program, so nothing here is owned or freed. print_help reads usage and text for their layout as
// well as printing them, so their exact spelling and spacing decide what else the page shows.
struct CommandHelp {
  // The key that help_for compares whole. A two-word command is one name with a single space, as
  // in "map train".
  const char* name;
  // Printed after "usage: " as one line however long it is, so it holds no line feed; where a
  // literal is split in two, the first part ends in the space between them. Two pieces of it act
  // as switches in print_help: "-m MAP" adds the map options, and "[-q]" drops the general line
  // for --quiet.
  const char* usage;
  // Prose first, then a blank line and the options. It must end in a line feed, since more option
  // lines are printed right after it. It leaves out -h and -V, which print_help adds to each page.
  const char* text;
};

// The pages, in the order of the command list in kToolHelp. That list is written by hand, so a new
// command needs an entry in both. The commas matter: adjacent literals join, so a comma lost
// between usage and text still compiles, but merges the two and leaves text null, which print_help
// can't take. The texts also restate behaviour kept elsewhere and have to change with it.
// NAME.packed, for one, comes from conversions(), which drops only .json, .ndjson, .jsonl and
// .packed before it adds the new extension: a.json gives a.packed, but a.txt gives a.txt.packed.
const CommandHelp kHelps[] = {
    {"encode", "korvel encode [-m MAP] [--map-json | --map-lines] [--allow-empty-map] [--lines [-T N]] [--strict-json] "
               "[-i IN] [-o OUT | -c] [-f] [IN]...",
     "Encodes one JSON value as a packed message. With a map, strings equal to a\n"
     "mapped text are written as their codes. With --lines, the input is NDJSON\n"
     "and every non-blank line becomes one packed message, written back to back\n"
     "(each message is self-delimiting); a line that fails is reported with its\n"
     "number, the others are still written, and the exit status is 1. A NUL\n"
     "byte ends the input there: the lines before it are written. Several\n"
     "inputs are encoded each to its own file, NAME.packed beside it or in the\n"
     "directory -o names; with -c all go to stdout.\n"
     "\n"
     "  -i, --input IN    the JSON text (default: stdin)\n"
     "  -o, --output OUT  the packed message (default: stdout); a directory for\n"
     "                    several inputs\n"
     "  -c, --stdout      write to stdout, also for several inputs\n"
     "  -f, --force       overwrite an existing OUT, and write binary output to a\n"
     "                    terminal all the same\n"
     "      --lines       NDJSON in, a stream of packed messages out\n"
     "  -T, --threads N   with --lines, convert on N threads (0: one per core,\n"
     "                    where the input is large enough to gain; default 1);\n"
     "                    the output keeps the input's order\n"
     "      --strict-json refuse text that is not RFC 8259 JSON, which the encoder\n"
     "                    takes otherwise ([1,,2], [tru], 12abc, raw control bytes)\n"},
    {"decode", "korvel decode [-m MAP] [--map-json | --map-lines] [--allow-empty-map] [--lines [-T N]] "
               "[-i IN] [-o OUT | -c] [-f] [IN]...",
     "Decodes a packed message to the library's JSON text, followed by a line\n"
     "feed. With a map, codes are written as the texts they stand for; the\n"
     "message must have been encoded with the same map. With --lines, the input\n"
     "is a stream of packed messages back to back, and each becomes one line;\n"
     "a message that fails is reported with its index and byte offset, the\n"
     "others are still written, and the exit status is 1. Several inputs are\n"
     "decoded each to its own file, NAME.json (NAME.ndjson with --lines) beside\n"
     "it or in the directory -o names; with -c all go to stdout.\n"
     "\n"
     "  -i, --input IN    the packed message (default: stdin)\n"
     "  -o, --output OUT  the JSON text (default: stdout); a directory for\n"
     "                    several inputs\n"
     "  -c, --stdout      write to stdout, also for several inputs\n"
     "  -f, --force       overwrite an existing OUT\n"
     "      --lines       a stream of packed messages in, NDJSON out\n"
     "  -T, --threads N   with --lines, convert on N threads (0: one per core,\n"
     "                    where the input is large enough to gain; default 1);\n"
     "                    the output keeps the input's order\n"},
    {"check", "korvel check [-q] [--lines] [--strict] [--strict-json] [-m MAP] [--map-json | --map-lines] "
              "[--allow-empty-map] [FILE]...",
     "Says whether each packed message (default: stdin) is accepted, and if\n"
     "not, why: short, bad header, trailing bytes, truncated, nested too deeply,\n"
     "with the byte offset. An accepted message whose text will not be JSON (a\n"
     "map key that is no string, an ext, an infinity) is named with a warning.\n"
     "A file of JSON text (NDJSON too) is checked as the encoder would take it:\n"
     "what it refuses, with file:line:column; a text that is not RFC 8259 JSON\n"
     "(a warning); and a string of raw bytes that a map takes for a code (with\n"
     "-m, a code of that map), an error. A file that can't be read is reported\n"
     "and the rest are checked. Exit status 1 when any is refused, 2 when a file\n"
     "can't be read.\n"
     "\n"
     "  -q, --quiet       print nothing for accepted messages, and no warnings\n"
     "      --lines       each file is a stream of messages back to back\n"
     "      --strict      stop at the first file that can't be read\n"
     "      --strict-json refuse, not only warn, where text is or will be no JSON\n"},
    {"dump", "korvel dump [-m MAP] [--map-json | --map-lines] [--allow-empty-map] [--lines] [-i IN] [-o OUT | -c] "
             "[-f] [IN]",
     "Lists a packed message one item a line: byte offset, the item's bytes in\n"
     "hex, its MessagePack form and its value, indented by nesting. With a map,\n"
     "codes are shown with the texts they stand for. A fault ends the listing\n"
     "with its reason on stderr and exit status 1.\n"
     "\n"
     "  -i, --input IN    the packed message (default: stdin)\n"
     "  -o, --output OUT  the listing (default: stdout)\n"
     "  -c, --stdout      write the listing to stdout\n"
     "  -f, --force       overwrite an existing OUT\n"
     "      --lines       the input is a stream of messages back to back: each\n"
     "                    is listed under a '# message N at byte offset X' line\n"},
    {"map train", "korvel map train [-o MAP | -c] [--json | --lines] [--base OLD] [--max-entries N] [--min-count N] "
                  "[--map-version N] [--charge-entries | --free-entries] [--control-codes] [--strict] "
                  "[--strict-json] [--allow-empty-map] [-f] [FILE]...",
     "Reads a corpus of JSON messages (files, directories of *.json, *.ndjson\n"
     "and *.jsonl, NDJSON with one message a line; default: stdin) and writes\n"
     "the string map that saves the most bytes on messages like them. Strings,\n"
     "keys or values as written between their quotes, get codes, the most\n"
     "frequent the shortest. One message in five is held back: the entries are\n"
     "chosen on the others, and the summary says what the map saves on both. By\n"
     "default the map keeps the strings that pay for their bytes in it on\n"
     "messages they were not chosen on: the smallest map within half a point of\n"
     "the best saving there. With --min-count, --max-entries, --charge-entries\n"
     "or --free-entries, every string that meets them gets a code. A code is a\n"
     "string that no valid JSON text holds: control bytes, or one byte of 0x80\n"
     "and above, which alone is never UTF-8. A text\n"
     "holding characters beyond U+FFFF is followed by its Modified UTF-8 form,\n"
     "with the same code, so that text from Java matches it too. A file that\n"
     "isn't JSON, and an NDJSON line or a message that the encoder refuses, is\n"
     "reported with its place and left out (exit status 1), and so is a file\n"
     "that can't be read (exit status 2). A progress bar and the summary go to\n"
     "stderr, the progress bar only when it is a terminal; -q keeps both back.\n"
     "\n"
     "A map trained with codes of 0x80 and above must be installed from its file\n"
     "or its bytes (load_string_map, loadStringMap, setStringMapBytes): a Java\n"
     "String can't carry such bytes. Use --control-codes for a map handed over\n"
     "as a Java String.\n"
     "\n"
     "  -o, --output MAP       the map file (default: stdout)\n"
     "  -c, --stdout           write the map to stdout\n"
     "      --json             write the JSON form (the default)\n"
     "      --lines            write the line form\n"
     "      --base OLD         keep every entry of the map OLD, in order, with its\n"
     "                         code; new strings get codes OLD doesn't use. The\n"
     "                         new map is in OLD's form and its version is OLD's\n"
     "                         plus 1 unless told otherwise\n"
     "      --allow-empty-map  take an OLD that gives no entries (else exit 2)\n"
     "      --max-entries N    at most N strings (default: no limit)\n"
     "      --min-count N      a string must occur at least N times\n"
     "      --map-version N    the version number written into the map (default 1)\n"
     "      --charge-entries   a string must also pay for its entry's bytes in the\n"
     "                         map file on the messages trained on\n"
     "      --free-entries     entries are not charged: every string that saves a\n"
     "                         byte gets one\n"
     "      --control-codes    codes of control bytes only (31 one-byte codes in\n"
     "                         the JSON form, 29 in the line form)\n"
     "      --strict           stop at the first file, line or message that fails\n"
     "      --strict-json      leave out (or with --strict, stop at) a message\n"
     "                         that is not RFC 8259 JSON\n"
     "  -f, --force            overwrite an existing MAP, and write the map to a\n"
     "                         terminal all the same\n"},
    {"map check", "korvel map check -m MAP [--map-json | --map-lines] [--allow-empty-map] [--strict] [--strict-json] "
                  "[FILE]...",
     "Encodes each JSON message of the files (default: stdin) with and without\n"
     "the map and reports the bytes the map saves, and every string that a round\n"
     "trip through the map would change (a string equal to a code, a text whose\n"
     "code belongs to an earlier entry), with its file:line:column. Each message\n"
     "is also decoded both ways and compared, and so is its Modified UTF-8 form,\n"
     "as Java hands it over, when it holds characters beyond U+FFFF. A text's\n"
     "Modified UTF-8 twin under the same code is not a fault. A file that can't\n"
     "be read or isn't JSON, and an NDJSON line or a message that the encoder\n"
     "refuses, is reported and the rest are checked. Exit status 1 when any\n"
     "message would be corrupted, anything was left out, or no message was read;\n"
     "2 when a file can't be read.\n"
     "\n"
     "      --strict      stop at the first file, line or message that fails\n"
     "      --strict-json leave out (or with --strict, stop at) a message that is\n"
     "                    not RFC 8259 JSON\n"},
    {"map compat", "korvel map compat [--strict] [--allow-empty-map] OLD NEW [FILE]...",
     "Says whether every message packed with the map OLD decodes to the same\n"
     "text with the map NEW, and lists each entry at fault: a code of OLD that\n"
     "NEW's first match decodes to another text (or that NEW lacks), a text of\n"
     "OLD that is a code of NEW, and a code new in NEW that a message packed\n"
     "with OLD may hold as a plain string. With files of JSON messages, each\n"
     "message (and its Modified UTF-8 form, as from Java) is also packed with\n"
     "OLD and decoded with both. Exit status 0 when NEW is safe to ship, 1\n"
     "otherwise; 2 when a map or a file can't be read.\n"
     "\n"
     "      --strict      stop at the first file that can't be read or isn't JSON\n"
     "      --allow-empty-map\n"
     "                    take a map that gives no entries (else exit status 2)\n"},
    {"stats", "korvel stats [-m MAP] [--map-json | --map-lines] [--allow-empty-map] [--strict] [--strict-json] "
              "[FILE]...",
     "Per file and in total: messages, JSON bytes as given, compact JSON bytes\n"
     "(white space outside strings dropped), packed bytes, and with a map\n"
     "packed bytes using it; ratios are to the compact size. A file of packed\n"
     "messages (one, or a stream of them back to back) is measured as the JSON\n"
     "it decodes to, through the map when one is given. A file that isn't JSON,\n"
     "and an NDJSON line or a message that the encoder refuses, is reported and\n"
     "the rest are measured (exit status 1; also when no message was measured);\n"
     "so is a file that can't be read (exit status 2). Default input: stdin.\n"
     "\n"
     "      --strict      stop at the first file, line or message that fails\n"
     "      --strict-json leave out (or with --strict, stop at) a message that is\n"
     "                    not RFC 8259 JSON\n"},
};

// Finds a page by a linear search for the exact, case-sensitive name. The result points into
// kHelps, so it stays valid for the whole run and is not the caller's to free.
const CommandHelp* help_for(const std::string& name) {
  // The loop variable has to be a reference: the address returned is that of the array's element,
  // where a copy's address would dangle once the loop was left.
  for (const auto& h : kHelps)
    if (name == h.name) return &h;
  // No entry has that name. This is also the answer for "" and for "map" alone, since only the
  // two-word names are in the table. print_help takes a reference, so the pointer must be tested
  // before it is dereferenced for that call.
  return nullptr;
}

// Writes a whole page to stdout in a fixed order: the usage line, the command's text, the map
// options where they apply, then the options common to all commands. The last group is generated
// here and not stored in each text, so it has to find out at which column the page's descriptions
// start in order to line up with them.
void print_help(const CommandHelp& h) {
  // Matches both the optional "[-m MAP]" and the bare "-m MAP" that "map check" requires. "map
  // train" and "map compat" don't match: they name their maps as "--base OLD", or OLD and NEW, and
  // describe --allow-empty-map in their own texts, where the shared block would list it a second
  // time.
  bool with_map = std::string(h.usage).find("-m MAP") != std::string::npos;
  // The texts go in as arguments, not as the format, so a percent sign in one would be printed as
  // it stands.
  std::printf("usage: %s\n\n%s", h.usage, h.text);
  // The leading line feed makes a blank line between the command's own options and the shared
  // block.
  if (with_map) std::printf("\n%s", kMapOptionsHelp);
  // In the column of the command's own options.
  const std::string text = h.text;
  // Finds the first option line indented by two spaces, which is one with a short form. Lines with
  // only a long option are indented by six and don't match, so "map check", "map compat" and
  // "stats" give npos here.
  const size_t option = text.find("\n  -");
  // The search starts at option + 4, past the line feed, the two-space indent and the dash, or it
  // would stop at the indent itself. The first double space from there ends the names, and the
  // next non-space starts the description; subtracting option and 1 counts from the start of the
  // line. For "  -i, --input IN    the JSON text" the names end at 16 and four spaces give 20; for
  // "map train", 18 and seven give 25. So names may hold single spaces only, with at least two
  // before the description. With no such line, 20 fits the pages that list long options alone.
  const size_t column = option == std::string::npos ? 20 : text.find_first_not_of(' ', text.find("  ", option + 4)) - option - 1;
  // Prints one option line in the page's own layout. It uses the column worked out above, so it
  // can only be defined after it.
  auto line = [&](const char* names, const char* what) {
    // The two spaces of indent are part of the column, so the names are padded to column - 2: 18
    // characters on a page with column 20, 23 on one with 25. The cast is needed because the star
    // in the format takes an int, not a size_t. Padding never cuts: names as long as the width
    // would run into their description, but the longest one passed here has 13 characters.
    std::printf("  %-*s%s\n", static_cast<int>(column - 2), names, what);
  };
  // Only the usage of "check" holds "[-q]". Its text explains --quiet in its own terms, as it also
  // silences the output for accepted messages, so the general line would list the option twice
  // with two meanings.
  if (std::string(h.usage).find("[-q]") == std::string::npos)
    line("-q, --quiet", "no warnings, hints, progress or summaries on stderr");
  line("-h, --help", "show this help");
  line("-V, --version", "show the tool's version");
}

// Prints the name and the three version numbers joined by dots, on a single line of stdout.
void print_version() {
  // Each %d needs its number to be an int, so a version part that became a string or a wider type
  // would need another format here.
  std::printf("korvel %d.%d.%d\n", KORVEL_VERSION_MAJOR, KORVEL_VERSION_MINOR, KORVEL_VERSION_PATCH);
}

}  // namespace korvel::cli
