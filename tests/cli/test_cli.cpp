// SPDX-License-Identifier: Apache-2.0
// The korvel tool, run as a program: each command's main paths, its errors
// (exit status and message), its command lines and guarded outputs, and the
// trainer's choice of codes.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli.h"
#include "korvel/korvel.h"
#include "options.h"
#include "stream.h"
#include "support/test_support.h"
#include "strict_json.h"
#include "trainer.h"

extern char** environ;

namespace {

using korvel::test::hex;
using korvel::test::to_hex;

#ifdef KORVEL_TOOL
const char* const kTool = KORVEL_TOOL;
const char* const kExamples = KORVEL_EXAMPLES_DIR;
#define REQUIRE_TOOL() (void)0
#else
const char* const kTool = "";
const char* const kExamples = "";
#define REQUIRE_TOOL() GTEST_SKIP() << "the korvel tool is not built (KORVEL_BUILD_TOOLS=OFF)"
#endif

struct Result {
  int status;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvel-cli-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string file(const std::string& name, const std::string& bytes) const {
    spit(path(name), bytes);
    return path(name);
  }

  // Runs the tool with `args`, `input` on stdin, stdout and stderr captured.
  Result run(const std::vector<std::string>& args, const std::string& input = "") const {
    return run_from(file(".stdin", input), args);
  }

  // Runs the tool with the file `in` on stdin.
  Result run_from(const std::string& in, const std::vector<std::string>& args) const {
    std::string out = path(".stdout"), err = path(".stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv{const_cast<char*>(kTool)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, kTool, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {-1, "", "spawn failed"};
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }

  // Runs the tool on a terminal (stdin, stdout and stderr) `columns` wide,
  // returning what the terminal showed.
  // `typed` is what the user types on it (a Ctrl-D, "\x04", ends the input).
  Result run_on_terminal(const std::vector<std::string>& args, unsigned short columns = 80,
                         const std::string& typed = "") const {
    int master;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return {-1, "", "forkpty failed"};
    if (pid == 0) {
      std::vector<char*> argv{const_cast<char*>(kTool)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kTool, argv.data());
      _exit(127);
    }
    if (!typed.empty() && write(master, typed.data(), typed.size()) < 0) return {-1, "", "write failed"};
    std::string shown;
    char buffer[4096];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0) shown.append(buffer, static_cast<size_t>(n));
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, shown, ""};
  }

  // What the tool made of a named pipe that offers `prefix` and then zero
  // bytes, `supply` in all, and how many of them it let be written before
  // it closed the pipe. The pipe is stdin, or the argument "PIPE".
  struct PipeRun {
    Result result;
    size_t written;
  };
  PipeRun run_on_pipe(std::vector<std::string> args, const std::string& prefix, size_t supply) const {
    const std::string pipe = path("zeros.pipe");
    unlink(pipe.c_str());
    if (mkfifo(pipe.c_str(), 0600) != 0) return {{-1, "", "mkfifo failed"}, 0};
    bool named = false;
    for (std::string& a : args)
      if (a == "PIPE") {
        a = pipe;
        named = true;
      }
    // A write to a pipe that nobody reads fails with EPIPE, not the signal.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    std::atomic<bool> over{false};
    std::atomic<size_t> written{0};
    std::thread writer([&] {
      // Opened without blocking, so that a tool that never opens the pipe
      // leaves no writer waiting for it.
      int fd = -1;
      while ((fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO && !over) usleep(1000);
      if (fd < 0) return;
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      std::string block = prefix;
      block.resize(std::max<size_t>(prefix.size(), 1 << 16), '\0');
      while (written < supply) {
        const ssize_t n = write(fd, block.data(), std::min(block.size(), supply - written));
        if (n <= 0) break;  // the tool closed its end
        written += static_cast<size_t>(n);
        block.assign(1 << 16, '\0');
      }
      close(fd);
      // A tool that opens the pipe again meets its end, not a wait for a
      // writer that is gone.
      while (!over) {
        if ((fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK)) >= 0) close(fd);
        usleep(1000);
      }
    });
    Result r = run_from(named ? file(".stdin", "") : pipe, args);
    over = true;
    writer.join();
    sigaction(SIGPIPE, &old, nullptr);
    return {r, written};
  }

  std::string dir_;
};

std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
std::string to_hex(const std::string& s) {
  return korvel::test::to_hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// ==== Help and usage ================================================================

TEST_F(Cli, HelpForTheToolAndEachCommand) {
  REQUIRE_TOOL();
  Result r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* c : {"encode", "decode", "check", "dump", "map train", "map check", "stats"})
    EXPECT_NE(r.out.find(c), std::string::npos) << c;
  const std::vector<std::vector<std::string>> commands{{"encode"},        {"decode"},        {"check"}, {"dump"},
                                                       {"map", "train"}, {"map", "check"}, {"stats"}};
  for (auto args : commands) {
    std::string name = args.size() > 1 ? args[0] + " " + args[1] : args[0];
    args.push_back("--help");
    Result h = run(args);
    EXPECT_EQ(h.status, 0) << name;
    EXPECT_EQ(h.out.rfind("usage: korvel " + name, 0), 0u) << h.out;
  }
}

TEST_F(Cli, WrongUsageExitsWithTwo) {
  REQUIRE_TOOL();
  // args, fragment of the message on stderr
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows{
      {{}, "usage: korvel"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"map", "shrink"}, "unknown command 'map shrink'"},
      {{"encode", "-x"}, "unknown option '-x'"},
      {{"encode", "--bogus"}, "unknown option '--bogus'"},
      {{"encode", "-o"}, "option '-o' needs a value"},
      {{"encode", "-o", "x.packed", "a.json", "b.json"}, "-o with several inputs names a directory"},
      {{"decode", "-c", "-o", "x.json"}, "-c and -o exclude each other"},
      {{"encode", "a.json", "-"}, "stdin among several inputs: its output goes with -c"},
      {{"encode", "--map-json"}, "--map-json and --map-lines describe a map given with -m"},
      {{"encode", "-T", "2"}, "-T goes with --lines"},
      {{"map", "compat", "old.map"}, "needs the old map and the new one"},
      {{"map", "train", "--max-entries", "many", "x.json"}, "--max-entries wants a whole number"},
      {{"map", "train", "--json", "--lines", "x.json"}, "exclude each other"},
      {{"map", "check", "x.json"}, "needs the map: -m MAP"},
      {{"encode", "-i", "/nonexistent/in.json"}, "/nonexistent/in.json: No such file or directory"},
  };
  for (const auto& [args, message] : rows) {
    Result r = run(args);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

// ==== Command lines =================================================================

using korvel::cli::Args;
using korvel::cli::Exit;
using korvel::cli::OptionSpec;
using korvel::cli::read_options;

// What read_options made of a command line, in one string: "name=value "
// for each option in name order, "|", the positional arguments, then "help"
// or "version" when asked; or the exit status and the first line it printed.
std::string read_back(const std::vector<std::string>& argv) {
  const std::vector<OptionSpec> specs{{'f', "force", false}, {'q', "quiet", false},  {'i', "input", true},
                                      {'o', "output", true}, {'T', "threads", true}, {0, "min-count", true}};
  testing::internal::CaptureStderr();
  try {
    Args args = read_options("test", argv, specs);
    testing::internal::GetCapturedStderr();
    std::string out;
    for (const auto& [name, value] : args.values) out += name + "=" + value + " ";
    out += "|";
    for (const auto& p : args.positional) out += " " + p;
    if (args.help) out += " help";
    if (args.version) out += " version";
    return out;
  } catch (const Exit& e) {
    std::string err = testing::internal::GetCapturedStderr();
    return "exit " + std::to_string(e.status) + ": " + err.substr(0, err.find('\n'));
  }
}

TEST(Options, ReadAsGetoptReadsThem) {
  // command line, what was read
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows{
      {{"-fi", "in.json"}, "force= input=in.json |"},
      {{"-iin.json", "-oout"}, "input=in.json output=out |"},
      {{"-fiq"}, "force= input=q |"},  // the rest of the argument is the value
      {{"-qq"}, "quiet= |"},
      {{"-T", "0"}, "threads=0 |"},
      {{"-T0"}, "threads=0 |"},
      {{"-fT", "-1"}, "force= threads=-1 |"},  // a value may look like an option
      {{"-o", "-"}, "output=- |"},
      {{"-i", "a", "-i", "b"}, "input=b |"},  // the last one counts
      {{"--min-count=3"}, "min-count=3 |"},
      {{"--min-count", "3"}, "min-count=3 |"},
      {{"--min-count="}, "min-count= |"},
      {{"--input=-x"}, "input=-x |"},
      {{"a", "-f", "b"}, "force= | a b"},
      {{"-", "--", "-f", "--", "-"}, "| - -f -- -"},
      {{""}, "| "},
      {{"-fh", "-x"}, "force= | help"},  // help answers before the rest is read
      {{"a", "--version", "--bogus"}, "| a version"},
      {{"-x"}, "exit 2: korvel test: unknown option '-x'"},
      {{"-fqx"}, "exit 2: korvel test: unknown option '-x'"},
      {{"-x", "--help"}, "exit 2: korvel test: unknown option '-x'"},
      {{"--bogus"}, "exit 2: korvel test: unknown option '--bogus'"},
      {{"--forc"}, "exit 2: korvel test: unknown option '--forc'"},  // no abbreviations
      {{"-fi"}, "exit 2: korvel test: option '-i' needs a value"},
      {{"--min-count"}, "exit 2: korvel test: option '--min-count' needs a value"},
      {{"--force=1"}, "exit 2: korvel test: option '--force' takes no value"},
      {{"--help=1"}, "exit 2: korvel test: option '--help' takes no value"},
  };
  for (const auto& [argv, expected] : rows) EXPECT_EQ(read_back(argv), expected) << testing::PrintToString(argv);
}

TEST_F(Cli, CombinedFlagsReachTheCommands) {
  REQUIRE_TOOL();
  std::string in = file("m.json", "[1]"), packed = file("m.packed", bytes(hex("FA 01 91 01")));
  // command line, stdout
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows{
      {{"encode", "-fi", in}, "\xFA\x01\x91\x01"},
      {{"encode", "-i" + in}, "\xFA\x01\x91\x01"},
      {{"encode", "--input=" + in, "-o-"}, "\xFA\x01\x91\x01"},
      {{"decode", "-fo", "-", packed}, "[1]\n"},
      {{"check", "-qq", packed}, ""},
      {{"check", "--", packed}, packed + ": ok, 4 bytes holding an array of 1 item\n"},
  };
  for (const auto& [args, out] : rows) {
    Result r = run(args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
    EXPECT_EQ(r.out, out) << testing::PrintToString(args);
  }
}

TEST_F(Cli, VersionAfterEveryCommand) {
  REQUIRE_TOOL();
  const std::string version = "korvel " + std::to_string(KORVEL_VERSION_MAJOR) + "." +
                              std::to_string(KORVEL_VERSION_MINOR) + "." + std::to_string(KORVEL_VERSION_PATCH) + "\n";
  const std::vector<std::vector<std::string>> commands{
      {},       {"encode"}, {"decode"}, {"check"},    {"dump"}, {"map"}, {"map", "train"}, {"map", "check"},
      {"stats"}, {"encode", "-f", "x.json"}, {"map", "train", "--lines"}};
  for (auto args : commands) {
    args.push_back("--version");
    Result r = run(args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
    EXPECT_EQ(r.out, version) << testing::PrintToString(args);
  }
}

// ==== Files in and out ===============================================================

TEST_F(Cli, OutputsThatWouldClobberAFileAreRefused) {
  REQUIRE_TOOL();
  const std::string kept = "kept";
  std::string in = file("in.json", "[1]"), packed = file("in.packed", bytes(hex("FA 01 91 01")));
  std::string map = file("map.txt", "1\nk1|temperature\n"), bad = file("bad.json", "[1,");
  std::string old = path("old"), link = path("link.json"), dir = path("corpus");
  std::filesystem::create_hard_link(in, link);
  std::filesystem::create_directory(dir);
  std::string trained = file("corpus/trained.json", "{\"type\": \"JsonStringMap\"}");
  // command line (stdin is in.packed), exit status, stderr ("" for none), a file, what it holds afterwards
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string file;
    std::string holds;
  };
  const std::vector<Row> rows{
      // An existing output is overwritten with -f only.
      {{"encode", "-o", old, in}, 2, old + ": already exists; use -f to overwrite it", old, kept},
      {{"encode", "-fo", old, in}, 0, "", old, "\xFA\x01\x91\x01"},
      {{"decode", "-o", old, packed}, 2, "already exists", old, kept},
      {{"decode", "-f", "-o", old, packed}, 0, "", old, "[1]\n"},
      {{"dump", "-o", old}, 2, "already exists", old, kept},
      {{"map", "train", "-o", old, in}, 2, "already exists", old, kept},
      {{"map", "train", "--lines", "-fo", old, in}, 0, "korvel: 1 message", old, "1\n"},
      // The input itself, by its name, by another or as stdin, or the map: not even with -f.
      {{"encode", "-f", "-o", in, in}, 2, in + ": the output is the input; refusing to overwrite it", in, "[1]"},
      {{"encode", "-fi", in, "-o", link}, 2, link + ": the output is the input " + in + " under another name", in,
       "[1]"},
      {{"decode", "-fo", packed}, 2, packed + ": the output is the input on stdin", packed, "\xFA\x01\x91\x01"},
      {{"encode", "-f", "-m", map, "-o", map, in}, 2, "the output is the input", map, "1\nk1|temperature\n"},
      {{"map", "train", "-f", "-o", trained, dir}, 2, "the output is the input", trained,
       "{\"type\": \"JsonStringMap\"}"},
      // Refused before the input is read: the bad JSON is never looked at.
      {{"encode", "-o", old, bad}, 2, "already exists", old, kept},
      {{"map", "train", "-o", old, bad}, 2, "already exists", old, kept},
      // A device is no file to keep; a directory is none to write.
      {{"encode", "-o", "/dev/null", in}, 0, "", in, "[1]"},
      {{"encode", "-o", dir, in}, 2, dir + ": is a directory", in, "[1]"},
  };
  for (const auto& row : rows) {
    spit(old, kept);
    Result r = run_from(packed, row.args);
    const std::string what = testing::PrintToString(row.args);
    EXPECT_EQ(r.status, row.status) << what << r.err;
    if (row.err.empty()) {
      EXPECT_EQ(r.err, "") << what;
    } else {
      EXPECT_NE(r.err.find(row.err), std::string::npos) << what << r.err;
    }
    EXPECT_EQ(slurp(row.file), row.holds) << what;
  }
}

TEST_F(Cli, AFileThatCantBeReadOrWrittenExitsWithTwo) {
  REQUIRE_TOOL();
  std::string missing = path("missing.json"), dir = path("dir");
  std::filesystem::create_directory(dir);
  std::string map = file("m.txt", "1\nk1|temperature\n"), json = file("j.json", "[1]");
  // command line, message on stderr (commands over many files go on past
  // one they can't read unless --strict)
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows{
      {{"encode", missing}, missing + ": No such file or directory"},
      {{"decode", missing}, missing + ": No such file"},
      {{"dump", missing}, missing + ": No such file"},
      {{"check", "--strict", json, missing}, missing + ": No such file"},
      {{"stats", "--strict", missing}, missing + ": No such file"},
      {{"map", "train", "--strict", missing}, missing + ": No such file"},
      {{"map", "check", "--strict", "-m", map, missing}, missing + ": No such file"},
      {{"map", "check", "-m", missing, json}, missing + ": No such file"},
      {{"stats", "-m", missing, json}, missing + ": No such file"},
      {{"encode", dir}, dir + ": is a directory"},
      {{"check", "--strict", dir}, dir + ": is a directory"},
      {{"decode", "-m", dir}, dir + ": is a directory"},
      {{"encode", "-o", path("no/such/dir"), json}, path("no/such/dir") + ": No such file"},
  };
  for (const auto& [args, message] : rows) {
    Result r = run(args, "[1]");
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

// A sparse file of `size` bytes: only its size is ever looked at.
bool sparse_file(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, size) == 0;
  close(fd);
  return ok;
}

TEST_F(Cli, TextsOf2GiBAreRefusedBeforeTheyAreRead) {
  REQUIRE_TOOL();
  std::string big = path("big.json"), edge = path("edge.json"), huge = path("huge.map"), empty = file("empty", "");
  if (!sparse_file(big, off_t{1} << 31) || !sparse_file(edge, 0x7FFFFFFF) || !sparse_file(huge, off_t{1} << 32))
    GTEST_SKIP() << "no sparse files of 4 GiB in " << dir_;
  std::string in = file("in.json", "[1]");
  // command line, stdin, message on stderr; exit status 1 for each
  const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> rows{
      {{"encode", big}, empty, big + ": too long for a JSON text: 2147483648 bytes, the tool reads at most 2147483646"},
      {{"encode"}, big, "<stdin>: too long for a JSON text: 2147483648 bytes"},
      {{"stats", in, edge}, empty, edge + ": too long for a JSON text: 2147483647 bytes"},
      {{"map", "train", "-o", path("m"), big}, empty, big + ": too long for a JSON text"},
      {{"map", "check", "-m", file("m.txt", "1\nk1|x\n"), big}, empty, big + ": too long for a JSON text"},
      {{"encode", "-m", huge, in}, empty, huge + ": too long for a string map: 4294967296 bytes"},
  };
  for (const auto& [args, stdin_file, message] : rows) {
    Result r = run_from(stdin_file, args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(":1:1"), std::string::npos) << r.err;
  }
}

TEST_F(Cli, AByteOrderMarkIsNamed) {
  REQUIRE_TOOL();
  const std::string bom = "\xEF\xBB\xBF", named = ": a UTF-8 byte-order mark (bytes EF BB BF) before the JSON value";
  // command line (the file is added at the end), the file, exit status, message on stderr
  const std::vector<std::tuple<std::vector<std::string>, std::string, int, std::string>> rows{
      {{"encode"}, bom + "{\"a\": 1}", 1, "x.json:1:1" + named},
      {{"stats"}, "[1]\n" + bom + "[2]\n", 1, "x.json:2:1" + named},  // NDJSON: each line starts a value
      {{"map", "train", "-o", path("m")}, bom + "[\"a\"]", 1, "x.json:1:1" + named},
      // Elsewhere it is no mark: in a string it is text, between tokens invalid JSON.
      {{"encode", "-o", path("s")}, "[\"" + bom + "\"]", 0, ""},
      {{"encode"}, "[1, " + bom + "2]", 1, "x.json:1:5: invalid JSON"},
  };
  for (const auto& [args, text, status, message] : rows) {
    std::vector<std::string> command = args;
    command.push_back(file("x.json", text));
    Result r = run(command);
    EXPECT_EQ(r.status, status) << testing::PrintToString(args) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
  // A map in the JSON form: without the mark's own message it read as the
  // line form, with no entries.
  std::string map = file("map.json", bom + "{\"version\": 1, \"k1\": \"temperature\"}");
  Result r = run({"encode", "-m", map}, "{\"temperature\": 1}");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(map + ":1:1: not a string map in the JSON form" + named), std::string::npos)
      << r.err;
}

// ==== Words ========================================================================

TEST_F(Cli, CountsAndKindsAgree) {
  REQUIRE_TOOL();
  // command line, stdin, a fragment of stdout or stderr
  const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> rows{
      {{"check"}, "FA 01 91 01", "ok, 4 bytes holding an array of 1 item\n"},
      {{"check"}, "FA 01 81 A1 61 01", "holding a map of 1 pair\n"},
      {{"check"}, "FA 01 D0 DF", "holding an int 8\n"},
      {{"check"}, "FA 01 CC 01", "holding a uint 8\n"},
      {{"check"}, "FA 01 C1", "holding an empty str\n"},
      {{"check"}, "FA 01 91", "declares 1 item, the 0 bytes left can't hold it\n"},
      {{"check"}, "FA 01 81 A1", "declares 1 pair, the 1 byte left can't hold it\n"},
      {{"check"}, "FA 01 CD", "takes 3 bytes, 1 is left\n"},
      {{"check"}, "FA 01 C0 C0", "1 more byte follows\n"},
      {{"dump"}, "FA 01 81 A1 61 91 01", "fixmap           1 pair\n"},
      {{"dump"}, "FA 01 81 A1 61 91 01", "fixarray         1 item\n"},
  };
  for (const auto& [args, input, text] : rows) {
    Result r = run(args, bytes(hex(input)));
    EXPECT_NE((r.out + r.err).find(text), std::string::npos) << input << ": " << r.out << r.err;
  }
  // One message with one string that pays for its entry, and a map of one
  // entry that corrupts it.
  std::string one = file("one.json", "{\"long_key_value_x\": \"long_key_value_x\"}");
  Result t = run({"map", "train", "-o", path("m.json"), one});
  EXPECT_NE(t.err.find("korvel: 1 message, 1 string that may be mapped; 1 entry in a map of"), std::string::npos)
      << t.err;
  Result c = run({"map", "check", "-m", file("k.txt", "1\nk1|temperature\n"), file("k.json", "{\"a\": \"k1\"}")});
  EXPECT_NE(c.out.find("k.txt: 1 entry; 1 message: 8 packed bytes without the map"), std::string::npos) << c.out;
  EXPECT_NE(c.err.find("would corrupt 1 of 1 message (1 string)"), std::string::npos) << c.err;
}

// ==== The README ======================================================================

// Whether `line` names the option `name` as a word of its own.
bool names_option(const std::string& line, const std::string& name) {
  for (size_t at = line.find(name); at != std::string::npos; at = line.find(name, at + 1)) {
    char before = at ? line[at - 1] : ' ', after = at + name.size() < line.size() ? line[at + name.size()] : ' ';
    if (std::strchr(" [|", before) && !std::isalnum(static_cast<unsigned char>(after)) && after != '-') return true;
  }
  return false;
}

TEST_F(Cli, ReadmeSynopsisListsEveryOption) {
  REQUIRE_TOOL();
  const std::string readme = slurp(std::string(kExamples) + "/../README.md");
  const size_t section = readme.find("## The `korvel` tool");
  ASSERT_NE(section, std::string::npos);
  const size_t block = readme.find("```sh\n", section);
  ASSERT_NE(block, std::string::npos);
  const std::string synopsis = readme.substr(block, readme.find("```\n", block + 6) - block);
  for (const char* name : {"encode", "decode", "check", "dump", "map train", "map check", "stats"}) {
    std::vector<std::string> args;
    std::istringstream words(name);
    for (std::string w; words >> w;) args.push_back(w);
    args.push_back("--help");
    std::istringstream help(run(args).out);
    std::string usage;
    std::getline(help, usage);
    const size_t at = synopsis.find("\nkorvel " + std::string(name) + " ");
    ASSERT_NE(at, std::string::npos) << name;
    std::string line = synopsis.substr(at + 1, synopsis.find('\n', at + 1) - at - 1);
    line = line.substr(0, line.find('#'));
    // Each option the help describes, by its short name when it has one.
    size_t options = 0;
    for (std::string text; std::getline(help, text);) {
      std::istringstream fields(text);
      std::string option;
      fields >> option;
      const bool option_line = text.rfind("  -", 0) == 0 || text.rfind("      --", 0) == 0;
      if (!option_line || option.size() < 2 || option[0] != '-') continue;
      if (option.back() == ',') option.pop_back();
      // Every command takes these, and the tool's help says so.
      if (option == "-h" || option == "-V" || option == "-q") continue;
      ++options;
      EXPECT_TRUE(names_option(usage, option)) << name << ": " << option << " not in " << usage;
      EXPECT_TRUE(names_option(line, option)) << name << ": " << option << " not in the README's " << line;
    }
    EXPECT_GT(options, 0u) << name;
  }
  std::string prose = readme;
  std::replace(prose.begin(), prose.end(), '\n', ' ');
  EXPECT_NE(prose.find("2 wrong usage, a file that can't be read or written"), std::string::npos);
}

// ==== encode / decode ===============================================================

TEST_F(Cli, EncodeWritesThePackedMessage) {
  REQUIRE_TOOL();
  Result r = run({"encode"}, "{\"a\":[1,-33,300,1.5,true,null,\"x\"]}");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(to_hex(r.out), "FA 01 81 A1 61 97 01 D0 DF CD 01 2C CA 3F C0 00 00 C3 C0 A1 78");
  // A number that ends the text still counts, and -i / -o name the files.
  std::string in = file("n.json", "42");
  r = run({"encode", "-i", in, "-o", path("n.packed")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(to_hex(slurp(path("n.packed"))), "FA 01 2A");
}

TEST_F(Cli, EncodeReportsWhereTheJsonIsWrong) {
  REQUIRE_TOOL();
  // input, message on stderr (positions are line:column)
  const std::vector<std::pair<std::string, std::string>> rows{
      {"{\"a\":\n  [1,}", "<stdin>:2:6: invalid JSON"},
      //           ^ the closing brace does not close the array
      {"{\"a\": [1, 2", "<stdin>:1:12: the text ends inside a value"},
      {"{\"a\": \"x\\q\"}", "<stdin>:1:7: invalid JSON"},  // a bad escape: at the string's quote
      {"[1] [2]", "<stdin>:1:5: a second JSON value"},
      {"  \n ", "no JSON value to encode"},
      {std::string("[1,\0 2]", 7), "<stdin>:1:4: NUL byte"},
      // Texts the tokenizer takes and the encoder refuses.
      {"{\"a\":1 \"b\":2}", "<stdin>:1:8: two values for the key \"a\""},
      //        ^ a comma is missing
      {"{\"a\",\"b\"}", "<stdin>:1:2: the key \"a\" has no value"},
      {"[\"a\":1]", "<stdin>:1:2: a key \"a\" with a value in an array"},
      {"{\"a\":1,\"b\"}", "<stdin>:1:8: the key \"b\" has no value"},
      {"{\"a\": }", "<stdin>:1:7: a value is missing after the key \"a\""},
      {std::string(33, '[') + std::string(33, ']'), "<stdin>:1:33: nested more than 32 deep"},
      {"{\"a\":1}\n{\"b\":2}\n", "<stdin>:2:1: a second JSON value; a packed message holds exactly one (for NDJSON, "
                                 "one message a line, use --lines)"},
  };
  for (const auto& [input, message] : rows) {
    Result r = run({"encode"}, input);
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_TRUE(r.out.empty()) << message << ": " << r.out;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

// A number or literal that ends the text is whole, with no line feed after
// it: every command takes it as a message.
TEST_F(Cli, AScalarThatEndsTheTextIsAMessage) {
  REQUIRE_TOOL();
  // the text, its packed message
  const std::vector<std::pair<std::string, std::string>> rows{
      {"0", "FA 01 00"},         {"-1", "FA 01 FF"},   {"300", "FA 01 CD 01 2C"}, {"1.5", "FA 01 CA 3F C0 00 00"},
      {"true", "FA 01 C3"},      {"null", "FA 01 C0"}, {" 7", "FA 01 07"},        {"nil", "FA 01 A3 6E 69 6C"},
      {"12abc", "FA 01 A5 31 32 61 62 63"},
  };
  for (const auto& [text, packed] : rows) {
    Result e = run({"encode"}, text);
    EXPECT_EQ(e.status, 0) << text << ": " << e.err;
    EXPECT_EQ(to_hex(e.out), packed) << text;
    Result l = run({"encode", "--lines"}, text);
    EXPECT_EQ(l.status, 0) << text << ": " << l.err;
    EXPECT_EQ(to_hex(l.out), packed) << text;
    const std::string one = file("one.json", text);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"check", "-q", one}, {"stats", "-q", one}}) {
      Result r = run(args);
      EXPECT_EQ(r.status, 0) << args[0] << " " << text << ": " << r.err;
      EXPECT_EQ(r.err, "") << args[0] << " " << text;
    }
  }
  Result packed = run({"encode"}, "0");
  EXPECT_EQ(run({"decode"}, packed.out).out, "0\n");
  // A stream whose last line has no line feed, and a corpus of such lines.
  EXPECT_EQ(to_hex(run({"encode", "--lines"}, "1\n2\n").out), "FA 01 01 FA 01 02");
  EXPECT_EQ(to_hex(run({"encode", "--lines"}, "1\n2").out), "FA 01 01 FA 01 02");
  const std::string corpus = file("scalars.ndjson", "1\ntrue\n-7");
  Result m = run({"map", "check", "-m", file("m.txt", "1\n\x01|v\n"), corpus});
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_NE(m.out.find("3 messages"), std::string::npos) << m.out;
  Result c = run({"check", corpus});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.out.find("3 messages of JSON text, 0 refused"), std::string::npos) << c.out;
}

// A key at the top level is named as such, where it stands: not as the
// string alone (which the encoder makes of `"a":`), nor as a second value.
TEST_F(Cli, AKeyOutsideAnyObjectIsNamed) {
  REQUIRE_TOOL();
  const std::string key = ": a key \"a\" outside any object";
  const std::string map = file("m.txt", "1\n\x01|v\n");
  const std::string corpus = file("c.ndjson", "{\"k\":\"a long value\"}\n\"a\":1\n{\"k\":\"a long value\"}\n");
  // command line, stdin, stdout (hex for encode), message on stderr
  const std::vector<std::tuple<std::vector<std::string>, std::string, std::string, std::string>> rows{
      {{"encode"}, "\"a\":1", "", "<stdin>:1:1" + key},
      {{"encode"}, "\"a\":", "", "<stdin>:1:1" + key},
      {{"encode"}, "\n  \"a\" : {\"b\": 1}\n", "", "<stdin>:2:3" + key},
      {{"encode"}, "\"a\":1 \"b\":2", "", "<stdin>:1:1" + key},
      {{"encode", "--lines"}, "[1]\n\"a\":1\n[2]\n", "FA 01 91 01 FA 01 91 02", "<stdin>:2:1" + key},
      {{"encode", "--lines"}, "[1]\n \"a\":\n[2]", "FA 01 91 01 FA 01 91 02", "<stdin>:2:2" + key},
      {{"check", corpus}, "", "", corpus + ":2:1" + key},
      {{"stats", corpus}, "", "", corpus + ":2:1" + key},
      {{"map", "train", "-c", "-f", corpus}, "", "", corpus + ":2:1" + key},
      {{"map", "check", "-m", map, corpus}, "", "", corpus + ":2:1" + key},
  };
  for (const auto& [args, input, out, message] : rows) {
    Result r = run(args, input);
    EXPECT_EQ(r.status, 1) << input;
    if (args[0] == "encode") {
      EXPECT_EQ(to_hex(r.out), out) << input;
    }
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("second JSON value"), std::string::npos) << r.err;
  }
}

// The same reasons name the column within a stream's line; the other lines
// are still encoded, and nothing else reaches stdout.
TEST_F(Cli, EncodeLinesSaysWhyALineIsRefused) {
  REQUIRE_TOOL();
  // line, message on stderr
  const std::vector<std::pair<std::string, std::string>> rows{
      {"{\"a\":1 \"b\":2}", "<stdin>:2:8: two values for the key \"a\""},
      {"{\"a\",\"b\"}", "<stdin>:2:2: the key \"a\" has no value"},
      {"[\"a\":1]", "<stdin>:2:2: a key \"a\" with a value in an array"},
      {"{\"a\":1,\"b\"}", "<stdin>:2:8: the key \"b\" has no value"},
      {std::string(33, '[') + std::string(33, ']'), "<stdin>:2:33: nested more than 32 deep"},
      {"[1] [2]", "<stdin>:2:5: a second JSON value"},
  };
  for (const auto& [line, message] : rows) {
    Result r = run({"encode", "--lines"}, "[1]\n" + line + "\n[2]\n");
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_EQ(to_hex(r.out), "FA 01 91 01 FA 01 91 02") << message;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

// Nothing but packed bytes or JSON reaches stdout, whatever fails: the
// library's own diagnostic line least of all.
TEST_F(Cli, StdoutIsCleanOnEveryFailure) {
  REQUIRE_TOOL();
  const std::string bad = file("bad.json", "{\"a\":}");
  const std::string map = file("m.txt", "1\n\x01|x\n");
  const std::vector<std::vector<std::string>> rows{
      {"encode", bad},
      {"encode", "--lines", bad},
      {"encode", "-m", map, bad},
      {"encode", "--strict-json", file("lenient.json", "[1,,2]")},
      {"decode", bad},
      {"decode", "--lines", bad},
      {"encode", "-m", file("packed.map", bytes(hex("FA 01 C0"))), bad},
      {"encode", path("missing.json")},
  };
  for (const auto& args : rows) {
    Result r = run(args);
    EXPECT_NE(r.status, 0) << args[1];
    EXPECT_EQ(r.out, "") << args[1];
    EXPECT_EQ(r.err.find("Failed to parse"), std::string::npos) << r.err;
  }
}

TEST_F(Cli, HintsWhereTheUserIsOneFlagAway) {
  REQUIRE_TOOL();
  Result stream = run({"encode", "--lines"}, "{\"a\":1}\n{\"b\":2}\n");
  ASSERT_EQ(stream.status, 0);
  // args, input, fragment of stderr
  const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> rows{
      {{"decode"}, stream.out, "another message starts there: for a stream of messages, use --lines"},
      {{"check"}, stream.out, "use --lines"},
      {{"decode"}, "{\n  \"a\": 1\n}\n", "bad header 7B 0A, a packed message starts with FA 01; this looks like JSON text"},
      {{"decode", "--lines"}, "[1]\n", "this looks like JSON text"},
      {{"encode"}, "{\"a\":1}\n{\"b\":2}\n", "use --lines"},
  };
  for (const auto& [args, input, message] : rows) {
    Result r = run(args, input);
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_EQ(r.out, "") << message;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

TEST_F(Cli, BinaryOutputIsRefusedOnATerminalUnlessForced) {
  REQUIRE_TOOL();
  std::string in = file("m.json", "[1]");
  Result r = run_on_terminal({"encode", "-i", in});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("refusing to write binary output to a terminal"), std::string::npos) << r.out;
  r = run_on_terminal({"encode", "-f", "-i", in});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\xFA\x01\x91\x01"), std::string::npos);
  // The refusal comes before any input is read: a text that isn't JSON is
  // never reached, and the corpus is not read for a map that can't be written.
  std::string bad = file("bad.json", "[1,");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"encode", bad}, {"map", "train", bad}}) {
    r = run_on_terminal(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.out.find("refusing to write binary output to a terminal"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("bad.json"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("reading ["), std::string::npos) << r.out;
  }
}

TEST_F(Cli, DecodeWritesTheLibrarysText) {
  REQUIRE_TOOL();
  Result r = run({"decode"}, bytes(hex("FA 01 82 A1 61 01 A1 62 C3")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"a\":1, \"b\":\"true\"}\n");
  r = run({"decode", "-o", path("out.json")}, bytes(hex("FA 01 92 01 02")));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(slurp(path("out.json")), "[1, 2]\n");
}

TEST_F(Cli, DecodeSaysWhyAMessageIsRefused) {
  REQUIRE_TOOL();
  Result r = run({"decode"}, bytes(hex("FA 01 92 01")));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("<stdin>: truncated"), std::string::npos) << r.err;
}

TEST_F(Cli, MapCodesGoOutAndComeBack) {
  REQUIRE_TOOL();
  // Both forms, detected from the content or named by a flag.
  std::string json_map = file("m.json", "{\"version\": 3, \"k1\": \"temperature\"}");
  std::string line_map = file("m.txt", "3\nk1|temperature\n");
  for (const std::vector<std::string>& map_args :
       {std::vector<std::string>{"-m", json_map}, {"-m", line_map}, {"--map=" + line_map, "--map-lines"}}) {
    std::vector<std::string> args{"encode"};
    args.insert(args.end(), map_args.begin(), map_args.end());
    Result r = run(args, "{\"temperature\":21}");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(to_hex(r.out), "FA 01 81 A2 6B 31 15");
    args[0] = "decode";
    Result d = run(args, r.out);
    EXPECT_EQ(d.out, "{\"temperature\":21}\n");
  }
  // Read as the wrong form, the JSON map has no pairs: refused, unless the
  // user says a map without entries is meant; then nothing is replaced.
  Result r = run({"encode", "-m", json_map, "--map-lines"}, "{\"temperature\":21}");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("has no entries"), std::string::npos) << r.err;
  r = run({"encode", "-m", json_map, "--map-lines", "--allow-empty-map"}, "{\"temperature\":21}");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(to_hex(r.out).substr(0, 11), "FA 01 81 AB");
}

TEST_F(Cli, ABadMapIsReported) {
  REQUIRE_TOOL();
  // map text, forced form, status, message
  struct Row {
    std::string text;
    std::string flag;
    int status;
    std::string message;
  };
  const std::vector<Row> rows{
      {"{\"k1\": \"x\"", "", 1, "m:1:11: not a string map in the JSON form: the text ends inside a value"},
      {"{\"type\": \"Other\"}", "", 1, "its \"type\" is not \"JsonStringMap\""},
      {"", "--map-json", 1, "no JSON value"},
  };
  for (const auto& row : rows) {
    std::string map = file("m", row.text);
    std::vector<std::string> args{"encode", "-m", map};
    if (!row.flag.empty()) args.push_back(row.flag);
    Result r = run(args, "[1]");
    EXPECT_EQ(r.status, row.status) << row.message;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
  }
  Result r = run({"encode", "-m", path("missing.map")}, "[1]");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("missing.map: No such file"), std::string::npos) << r.err;
}

// ==== check / dump ==================================================================

std::string nested_arrays(int depth) {
  std::string s = "\xFA\x01";
  s.append(static_cast<size_t>(depth), '\x91');
  return s + "\x01";
}

TEST_F(Cli, CheckSaysWhetherAndWhy) {
  REQUIRE_TOOL();
  // message, exit status, message fragment (stdout when accepted, stderr otherwise)
  const std::vector<std::tuple<std::string, int, std::string>> rows{
      {bytes(hex("FA 01 C0")), 0, "ok, 3 bytes holding a nil"},
      {bytes(hex("FA 01 82 A1 61 01 A1 62 C3")), 0, "holding a map of 2 pairs"},
      {nested_arrays(32), 0, "ok"},
      {bytes(hex("FA")), 1, "short: 1 byte"},
      {bytes(hex("FA 01")), 1, "short: no value after the header"},
      {bytes(hex("FB 01 C0")), 1, "bad header FB 01"},
      {bytes(hex("FA 02 C0")), 1, "bad header FA 02"},
      {bytes(hex("FA 01 01 02")), 1, "trailing bytes: the value ends at byte offset 3, 1 more byte follows"},
      {bytes(hex("FA 01 92 01")), 1, "truncated: the fixarray at byte offset 2 declares 2 items, the 1 byte left"},
      {bytes(hex("FA 01 92 91 01")), 1, "truncated: the message ends at byte offset 5, where the container at offset 2"},
      {bytes(hex("FA 01 D9 05 61 62")), 1, "truncated: the str 8 at byte offset 2 takes 7 bytes, 4 are left"},
      {bytes(hex("FA 01 CD 01")), 1, "truncated: the uint 16 at byte offset 2"},
      {nested_arrays(33), 1, "nested too deeply: the fixarray at byte offset 34"},
  };
  for (const auto& [message, status, text] : rows) {
    Result r = run({"check"}, message);
    EXPECT_EQ(r.status, status) << to_hex(message);
    const std::string& shown = status == 0 ? r.out : r.err;
    EXPECT_NE(shown.find(text), std::string::npos) << to_hex(message) << ": " << shown;
  }
  // Several files: every one is checked, and one refusal fails the run.
  Result r = run({"check", "-q", file("a", bytes(hex("FA 01 C0"))), file("b", bytes(hex("FA 01")))});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find(path("b") + ": short"), std::string::npos) << r.err;
}

TEST_F(Cli, DumpListsEveryItem) {
  REQUIRE_TOOL();
  std::string map = file("m.txt", "1\nk1|temperature\n");
  Result r = run({"dump", "-m", map}, bytes(hex("FA 01 82 A2 6B 31 15 A1 6C 92 CB 3F F8 00 00 00 00 00 00 C1")));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines{
      "       0  FA 01                       header           packed message",
      "       2  82                            fixmap           2 pairs",
      "       3  A2 6B 31                        fixstr (2)       \"k1\" = \"temperature\":",
      "       6  15                              positive fixint  21",
      "       7  A1 6C                           fixstr (1)       \"l\":",
      "       9  92                              fixarray         2 items",
      "      10  CB 3F F8 00 00 00 00 00 ...       float 64         1.5",
      "      19  C1                                empty str        \"\"",
  };
  std::string expected;
  for (const auto& l : lines) expected += l + "\n";
  EXPECT_EQ(r.out, expected);
}

TEST_F(Cli, DumpOfABadMessageShowsWhatCameBeforeTheFault) {
  REQUIRE_TOOL();
  Result r = run({"dump"}, bytes(hex("FA 01 92 91 01")));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("fixarray         2 items"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("positive fixint  1"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("truncated"), std::string::npos) << r.err;
}

// ==== map train / map check / stats ================================================

TEST_F(Cli, TrainedMapSavesAndCorruptsNothing) {
  REQUIRE_TOOL();
  std::string corpus = std::string(kExamples) + "/messages.ndjson";
  for (const char* form : {"--json", "--lines"}) {
    std::string map = path(std::string("map") + form);
    Result t = run({"map", "train", form, "-o", map, corpus});
    ASSERT_EQ(t.status, 0) << t.err;
    Result c = run({"map", "check", "-m", map, corpus, std::string(kExamples) + "/message.json"});
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_NE(c.out.find("corrupts none"), std::string::npos) << c.out;
    Result s = run({"stats", "-m", map, corpus});
    EXPECT_EQ(s.status, 0) << s.err;
    // Every message through the map and back decodes as it does without it.
    std::ifstream in(corpus);
    std::string line;
    while (std::getline(in, line)) {
      Result plain = run({"encode"}, line), mapped = run({"encode", "-m", map}, line);
      ASSERT_LT(mapped.out.size(), plain.out.size()) << line;
      EXPECT_EQ(run({"decode", "-m", map}, mapped.out).out, run({"decode"}, plain.out).out) << line;
    }
  }
}

TEST_F(Cli, TrainWritesCodesOfControlBytesOnly) {
  REQUIRE_TOOL();
  // "|" can't stand in a line-form text; "" and the words are never mapped.
  std::string corpus;
  for (int i = 0; i < 40; ++i)
    corpus += "{\"pipe|text\": \"NULL\", \"\": \"False\", \"a_fairly_long_key\": \"ok value here\"}\n";
  std::string in = file("c.ndjson", corpus);
  Result t = run({"map", "train", "--lines", "-o", path("m.txt"), in});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(slurp(path("m.txt")), "1\n\x01|a_fairly_long_key\n\x02|ok value here\n");
  t = run({"map", "train", "--map-version", "9", "--max-entries", "1", "-o", path("m.json"), in});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(slurp(path("m.json")),
            "{\"version\": 9, \"type\": \"JsonStringMap\",\n\"\x01\": \"a_fairly_long_key\"\n}\n");
}

TEST_F(Cli, AMapAJavaStringCantCarryIsNamed) {
  REQUIRE_TOOL();
  // More strings than there are one-byte control codes: the default codes go on to 0x80.
  std::string corpus;
  for (int i = 0; i < 40; ++i) corpus += "{\"a key of some length " + std::to_string(i) + "\": 1}\n";
  std::string in = file("c.ndjson", corpus);
  auto notes = [](const std::string& said) {
    size_t n = 0;
    for (size_t at = 0; (at = said.find("setStringMapBytes", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // flags, whether the note is due
  const std::vector<std::pair<std::vector<std::string>, bool>> rows = {
      {{}, true}, {{"--lines"}, true}, {{"--control-codes"}, false}, {{"--lines", "--control-codes"}, false}};
  for (const auto& [flags, due] : rows) {
    // Each string occurs once: only a cut given by hand keeps them all.
    std::vector<std::string> argv = {"map", "train", "--min-count", "1", "-f", "-o", path("m")};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(in);
    Result t = run(argv);
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(notes(t.err), due ? 1u : 0u) << t.err;
    if (due) {
      EXPECT_NE(t.err.find("--control-codes"), std::string::npos) << t.err;
    }
    Result c = run({"map", "check", "-m", path("m"), in});
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_EQ(notes(c.out), due ? 1u : 0u) << c.out;
  }
}

TEST(Trainer, WhichCodesAJavaStringCarries) {
  // code, whether a String read from the map file as UTF-8 hands it over as it is
  const std::vector<std::pair<std::string, bool>> rows = {
      {"k1", true},          {"\x01\x1f", true},         {"\xe4\xb8\xad", true},  // U+4E2D
      {"\x80", false},       {"\xff", false},             {"\xc3\xa9", false},     // U+00E9
      {"\xef\xbf\xbd", false}, {"\xf0\x9f\x98\x80", false}, {"\xed\xa0\xbd", false},
  };
  using korvel::cli::TrainedEntry;
  for (const auto& [code, carried] : rows) EXPECT_EQ(korvel::cli::java_string_carries_code(code), carried) << code;
  EXPECT_TRUE(korvel::cli::java_string_carries(std::vector<TrainedEntry>{{"k1", "a", 0, 0}, {"\x02", "b", 0, 0}}));
  EXPECT_FALSE(korvel::cli::java_string_carries(std::vector<TrainedEntry>{{"k1", "a", 0, 0}, {"\x80", "b", 0, 0}}));
}

TEST_F(Cli, TrainReadsDirectoriesAndShowsProgressOnATerminal) {
  REQUIRE_TOOL();
  std::filesystem::create_directory(path("corpus"));
  for (int i = 0; i < 3; ++i)
    file("corpus/m" + std::to_string(i) + ".json", "{\n  \"repeated_key\": \"repeated value\",\n  \"n\": 1\n}\n");
  file("corpus/notes.txt", "not JSON, not read");
  Result t = run_on_terminal({"map", "train", "-o", path("m.txt"), "--lines", path("corpus")});
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_NE(t.out.find("reading ["), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("100%"), std::string::npos) << t.out;
  EXPECT_EQ(slurp(path("m.txt")), "1\n\x01|repeated value\n\x02|repeated_key\n");
  // Off a terminal the progress bar stays away.
  Result quiet = run({"map", "train", "-o", path("m2.txt"), path("corpus")});
  EXPECT_EQ(quiet.err.find("reading ["), std::string::npos) << quiet.err;
  // A file that isn't JSON is reported with its position, and fails the run.
  Result bad = run({"map", "train", "-o", path("m3.txt"), file("bad.json", "{\"a\": tru\n")});
  EXPECT_EQ(bad.status, 1);
  Result bad2 = run({"map", "train", "-o", path("m3.txt"), file("bad2.json", "[1,\n 'x']\n")});
  EXPECT_EQ(bad2.status, 1);
  EXPECT_NE(bad2.err.find("bad2.json:2:2: invalid JSON"), std::string::npos) << bad2.err;
}

TEST_F(Cli, ProgressKeepsTheEndOfALongPath) {
  REQUIRE_TOOL();
  const std::string deep = "corpus-" + std::string(90, 'd') + "-end";
  std::filesystem::create_directory(path(deep));
  for (const char* name : {"first.json", "second.json", "third\x1B[2J.json"})
    file(deep + "/" + name, "{\"repeated\": \"repeated\"}\n");
  constexpr size_t kColumns = 70;  // the bar and its label take 47
  Result t = run_on_terminal({"map", "train", "-o", path("m.json"), path(deep)}, kColumns);
  EXPECT_EQ(t.status, 0) << t.out;
  // Each file is named as it is read, by the end of its path, and every
  // redraw stays short of the last column.
  EXPECT_NE(t.out.find("dd-end/first.json"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("dd-end/second.json"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("-end/third?[2J.json"), std::string::npos) << t.out;  // no escape reaches the terminal
  EXPECT_EQ(t.out.find("\x1B[2J"), std::string::npos) << t.out;
  EXPECT_EQ(t.out.find(dir_), std::string::npos) << t.out;
  size_t bars = 0;
  for (size_t at = t.out.find("\r\x1B[K"); at != std::string::npos;) {
    const size_t next = t.out.find("\r\x1B[K", at + 4);
    const std::string drawn = t.out.substr(at + 4, next == std::string::npos ? std::string::npos : next - at - 4);
    if (drawn.rfind("reading [", 0) == 0) {
      ++bars;
      EXPECT_LT(drawn.size(), kColumns) << drawn;
      EXPECT_NE(drawn.find("] "), std::string::npos) << drawn;
      EXPECT_NE(drawn.find("..."), std::string::npos) << drawn;
    }
    at = next;
  }
  EXPECT_GE(bars, 2u) << t.out;
}

TEST(Progress, KeepEndKeepsWholeCharacters) {
  using korvel::cli::keep_end;
  // text, columns, shown
  const std::vector<std::tuple<std::string, size_t, std::string>> rows{
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abc", 80, "abc"},
      {"abcdef", 5, "...ef"},
      {"/a/long/path/file.json", 12, "...file.json"},
      {"ab\u65E5\u672C\u8A9E", 5, "ab\u65E5\u672C\u8A9E"},  // five characters in nine bytes fit
      {"ab\u65E5\u672C\u8A9Ex", 5, "...\u8A9Ex"},            // cut before a character, not inside it
      {"\u00E9\u00E9\u00E9\u00E9", 3, "..."},
      {"abcdef", 2, ".."},
  };
  for (const auto& [text, columns, shown] : rows) EXPECT_EQ(keep_end(text, columns), shown) << text << " " << columns;
}

TEST_F(Cli, MapCheckFindsStringsTheMapWouldCorrupt) {
  REQUIRE_TOOL();
  // A hand-made map whose codes are printable: real strings can equal them.
  std::string map = file("m.txt", "1\nk1|temperature\nk1|humidity\nzz|pressure\n");
  std::string messages = file("m.ndjson",
                              "{\"temperature\": 21, \"pressure\": 1}\n"
                              "{\"note\": \"k1\",\n \"humidity\": 40}\n");
  Result r = run({"map", "check", "-m", map, messages});
  EXPECT_EQ(r.status, 1);
  // The duplicate code sends humidity back as temperature; the message string
  // "k1" comes back as temperature too.
  EXPECT_NE(r.out.find("entry 2: code \"k1\" is also the code of entry 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(messages + ":2:10: the string \"k1\" comes back as \"temperature\""), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(messages + ":3:2: the string \"humidity\" comes back as \"temperature\""), std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("would corrupt 1 of 2 messages (2 strings)"), std::string::npos) << r.err;
  // A literal that the encoder writes as a str meets the codes too; one
  // that is a number does not.
  std::string literal_map = file("l.txt", "1\nnil|temperature\n12|humidity\n");
  r = run({"map", "check", "-m", literal_map, file("l.json", "[nil, 12]\n")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("l.json:1:2: the literal \"nil\" comes back as \"temperature\""), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("\"12\""), std::string::npos) << r.out;
  // A raw control byte is not valid JSON, but the tokenizer takes it: a
  // message holding one collides with a trained code and is reported.
  std::string trained = file("t.txt", "1\n\x01|temperature\n");
  r = run({"map", "check", "-m", trained, file("raw.json", "[\"\x01\"]\n")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("raw.json:1:2: the string \"\\x01\" comes back as \"temperature\""), std::string::npos)
      << r.out;
}

TEST_F(Cli, StatsGivesSizesPerFileAndInTotal) {
  REQUIRE_TOOL();
  std::string a = file("a.json", "{ \"temperature\" : 21 }\n");  // 23 bytes, 18 compact, packed 16
  std::string b = file("b.ndjson", "[1]\n[2]\n");                // 2 messages of 3 bytes, packed 4 each
  std::string map = file("m.txt", "1\nk1|temperature\n");
  Result r = run({"stats", "-m", map, a, b});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string header, row_a, row_b, total;
  std::getline(lines, header);
  std::getline(lines, row_a);
  std::getline(lines, row_b);
  std::getline(lines, total);
  auto fields = [](const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    return f;
  };
  EXPECT_EQ(fields(header), (std::vector<std::string>{"file", "messages", "json", "compact", "packed", "ratio",
                                                      "mapped", "ratio"}));
  EXPECT_EQ(fields(row_a), (std::vector<std::string>{a, "1", "22", "18", "16", "88.9%", "7", "38.9%"}));
  EXPECT_EQ(fields(row_b), (std::vector<std::string>{b, "2", "6", "6", "8", "133.3%", "8", "133.3%"}));
  EXPECT_EQ(fields(total), (std::vector<std::string>{"total", "3", "28", "24", "24", "100.0%", "15", "62.5%"}));
}

// The issue's measure: trained on the odd lines of the public messages,
// measured on the even ones. The ratio goes to the test's properties.
TEST_F(Cli, CorpusSplitTrainsAMapThatCorruptsNothing) {
  REQUIRE_TOOL();
  KORVEL_REQUIRE_CORPUS(corpus, "messages.ndjson");
  std::string odd, even;
  std::istringstream in(corpus);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) (n % 2 ? odd : even) += line + "\n";
  std::string train = file("odd.ndjson", odd), test = file("even.ndjson", even);
  Result t = run({"map", "train", "-o", path("map.json"), train});
  ASSERT_EQ(t.status, 0) << t.err;
  Result c = run({"map", "check", "-m", path("map.json"), test});
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  Result s = run({"stats", "-m", path("map.json"), test});
  ASSERT_EQ(s.status, 0) << s.err;
  std::string row = s.out.substr(s.out.find('\n') + 1);
  RecordProperty("even_lines", row);
  std::istringstream fields(row);
  std::string name, messages, json, compact, packed, ratio, mapped;
  fields >> name >> messages >> json >> compact >> packed >> ratio >> mapped;
  // Far below the packed size: most of what the map can't touch is text
  // seen only once.
  EXPECT_LT(std::stoull(mapped) * 2, std::stoull(packed)) << s.out;
  // The default cut keeps the map small without giving up what it saves on
  // messages it has not seen: at most 34.5% of the compact JSON.
  EXPECT_LE(std::stoull(mapped) * 1000, std::stoull(compact) * 345) << s.out;
}

// One message in five is held back from training: the summary gives the
// saving on both parts, and the default cut drops strings that pay only on
// the messages they were seen in.
TEST_F(Cli, TrainReportsTheSavingOnMessagesItWasNotTrainedOn) {
  REQUIRE_TOOL();
  // Each message: two strings common to all (saving 10 and 19 bytes a use
  // with a one-byte code) and a key of its own (23 bytes).
  std::vector<std::string> lines;
  std::string corpus;
  for (int i = 0; i < 10; ++i) {
    lines.push_back("{\"temperature\": \"celsius-reading-long\", \"unique-text-of-message-" + std::to_string(i) +
                    "\": 1}");
    corpus += lines.back() + "\n";
  }
  const std::string ten = file("ten.ndjson", corpus);
  const std::string three = file("three.ndjson", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
  auto packed = [&](std::initializer_list<int> which) {
    uint64_t size = 0;
    for (int i : which) {
      uint32_t n = 0;
      free(json_to_msgpack(lines[static_cast<size_t>(i)].c_str(), &n, 0));
      size += n;
    }
    return size;
  };
  auto percent = [](uint64_t part, uint64_t whole) {
    char b[32];
    std::snprintf(b, sizeof b, "(%.1f%%)", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return std::string(b);
  };
  const uint64_t trained = packed({0, 1, 2, 3, 5, 6, 7, 8}), held = packed({4, 9});
  const std::string held_report = "58 packed bytes " + percent(58, held) + " on the 2 messages held back";
  struct Row {
    std::string what;
    std::vector<std::string> options;
    std::string corpus;
    size_t entries;
    std::vector<std::string> said;  // lines the summary holds
  };
  // what, options, corpus, entries in the map, what the summary says
  const std::vector<Row> rows{
      {"the default cut",
       {},
       ten,
       2,
       {"korvel: 10 messages, 10 strings that may be mapped; 2 entries in a map of ",
        "korvel: saving 232 packed bytes " + percent(232, trained) + " on the 8 messages trained on, " + held_report,
        "korvel: kept the entries that save more than 3 packed bytes on the messages trained on for each byte they "
        "take; "
        "the map that saves most on messages it was not trained on has 10 entries in "}},
      {"every string that saves a byte",
       {"--min-count", "1"},
       ten,
       10,
       {"korvel: saving 416 packed bytes " + percent(416, trained) + " on the 8 messages trained on, " +
        held_report}},
      {"entries not charged", {"--free-entries"}, ten, 10, {"korvel: saving 416 packed bytes", held_report}},
      {"a base map's entries save too",
       {"--base", file("base.map", "1\n\x01|temperature\n\x02|celsius-reading-long\n")},
       ten,
       2,
       {"korvel: saving 232 packed bytes", held_report, "the map that saves most on messages it was not"}},
      {"too few messages to hold any back",
       {},
       three,
       5,
       {"korvel: saving 156 packed bytes " + percent(156, packed({0, 1, 2})) +
        " on the 3 messages trained on; none held back"}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{"map", "train", "-f", "-o", path("map")};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.push_back(row.corpus);
    Result t = run(args);
    ASSERT_EQ(t.status, 0) << row.what << ": " << t.err;
    for (const std::string& said : row.said)
      EXPECT_NE(t.err.find(said), std::string::npos) << row.what << ": " << t.err;
    // A line comparing with the map that saves most comes only when the cut made the map smaller.
    EXPECT_EQ(row.said.size() == 3, t.err.find("saves most on messages it was not") != std::string::npos)
        << row.what << ": " << t.err;
    const std::string map = slurp(path("map"));
    EXPECT_NE(t.err.find(std::to_string(row.entries) + (row.entries == 1 ? " entry" : " entries") + " in a map of " +
                         std::to_string(map.size()) + " bytes\n"),
              std::string::npos)
        << row.what << ": " << t.err;
    // The strings seen once are cut by default, the common ones kept.
    EXPECT_NE(map.find("celsius-reading-long"), std::string::npos) << row.what;
    EXPECT_EQ(map.find("unique-text-of-message-0") != std::string::npos, row.entries > 2) << row.what;
  }
}

// ==== Map evolution ===================================================================

TEST_F(Cli, TrainWithABaseKeepsEveryEntryAndItsCode) {
  REQUIRE_TOOL();
  // Counts: new_frequent 5, alpha_text 3, new_rare 2 ("n" saves nothing).
  std::string corpus = file("c.ndjson",
                            "{\"new_frequent\": \"alpha_text\", \"n\": 1}\n{\"new_frequent\": \"alpha_text\"}\n"
                            "{\"new_frequent\": \"alpha_text\"}\n{\"new_frequent\": \"new_rare\"}\n"
                            "{\"new_frequent\": \"new_rare\"}\n");
  const std::string base_lines = "4\n\x01|alpha_text\n\x03|gamma_text\nk9|hand made\n";
  const std::string smile = "\xF0\x9F\x98\x80 smile", smile_java = "\xED\xA0\xBD\xED\xB8\x80 smile";
  // base map, options, the new map
  struct Row {
    std::string base;
    std::vector<std::string> options;
    std::string expected;
  };
  const std::vector<Row> rows{
      // Base entries first and unchanged; new codes skip the base's \x01 and \x03.
      {base_lines, {}, "5\n\x01|alpha_text\n\x03|gamma_text\nk9|hand made\n\x02|new_frequent\n\x04|new_rare\n"},
      {base_lines, {"--map-version", "9"},
       "9\n\x01|alpha_text\n\x03|gamma_text\nk9|hand made\n\x02|new_frequent\n\x04|new_rare\n"},
      {base_lines, {"--json"},
       "{\"version\": 5, \"type\": \"JsonStringMap\",\n\"\x01\": \"alpha_text\",\n\"\x03\": \"gamma_text\",\n"
       "\"k9\": \"hand made\",\n\"\x02\": \"new_frequent\",\n\"\x04\": \"new_rare\"\n}\n"},
      // A base text beyond U+FFFF gains its twin, right after it.
      {"1\n\x01|" + smile + "\n", {},
       "2\n\x01|" + smile + "\n\x01|" + smile_java + "\n\x02|new_frequent\n\x03|alpha_text\n\x04|new_rare\n"},
      // A base text that no code may equal: a one-byte text of 0x80 keeps
      // the code space's second high byte from being taken by it.
      {"1\n\x01|\x80\n", {"--max-entries", "2"}, "2\n\x01|\x80\n\x02|new_frequent\n"},
  };
  for (const auto& row : rows) {
    std::string base = file("base.map", row.base), out = path("new.map");
    std::vector<std::string> args{"map", "train", "-f", "--base", base, "-o", out};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.push_back(corpus);
    Result t = run(args);
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(to_hex(slurp(out)), to_hex(row.expected)) << row.base;
    Result c = run({"map", "compat", base, out, corpus});
    EXPECT_EQ(c.status, 0) << c.out << c.err;
  }
}

TEST_F(Cli, MapCompatAcceptsASupersetAndNamesEachBreak) {
  REQUIRE_TOOL();
  const std::string old_map = file("old.map", "1\n\x01|alpha\n\x02|beta\n");
  // new map, exit status, what stdout says (empty: nothing to match)
  const std::vector<std::tuple<std::string, int, std::string>> rows{
      {"2\n\x01|alpha\n\x02|beta\n\x03|gamma\n", 0, "decodes every message packed with"},
      {"2\n\x02|beta\n\x01|alpha\n\x80|delta\n", 0, "decodes every message packed with"},  // order of codes is free
      {"2\n\x01|alpha\n\x02|beta\nnull|never a str\n", 0, ""},  // "null" is packed as nil, never as a str
      {"2\n\x01|alpha\n", 1, "old.map: entry 2: code \"\\x02\" of \"beta\" is not in"},
      {"2\n\x01|alpha\n\x02|BETA\n", 1, "old.map: entry 2: code \"\\x02\" decodes as \"BETA\" under"},
      {"2\n\x02|other\n\x01|alpha\n\x02|beta\n", 1, "(entry 3 has the old pair, but the first match wins)"},
      {"2\n\x01|alpha\n\x02|beta\nalpha|omega\n", 1, "old.map: entry 1: the text \"alpha\" is the code of"},
      {"2\n\x01|alpha\n\x02|beta\nk1|kappa\n", 1, "the new code \"k1\" can be a plain string of a message"},
      {"2\n\x01|alpha\n\x02|beta\nnil|zero\n", 1, "the new code \"nil\" can be a plain string"},  // [nil]
      {"2\n\x01|alpha\n\x02|beta\n\xC3\xA9|e acute\n", 1, "the new code \"\xC3\xA9\" can be"},    // UTF-8 "é"
  };
  for (const auto& [text, status, says] : rows) {
    std::string new_map = file("new.map", text);
    Result r = run({"map", "compat", old_map, new_map});
    EXPECT_EQ(r.status, status) << to_hex(text) << r.out;
    EXPECT_NE(r.out.find(says), std::string::npos) << r.out;
    if (status) {
      EXPECT_NE(r.err.find("does not decode every message"), std::string::npos) << r.err;
    }
  }
  // Given messages, each is packed with the old map and decoded with both:
  // a raw control byte is not valid JSON, but a message may hold one.
  std::string new_map = file("new.map", "2\n\x01|alpha\n\x02|beta\n\x05|epsilon\n");
  std::string messages = file("m.ndjson", "[\"alpha\", \"beta\"]\n[\"\x05\"]\n");
  Result r = run({"map", "compat", old_map, new_map, messages});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(messages + ":2:1: packed with " + old_map + ", the message decodes differently"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("1 of 2 messages changed"), std::string::npos) << r.err;
}

TEST_F(Cli, ATrainedMapMatchesTextBeyondTheBasicPlaneFromJava) {
  REQUIRE_TOOL();
  const std::string smile = "caf\xC3\xA9 \xF0\x9F\x98\x80", smile_java = "caf\xC3\xA9 \xED\xA0\xBD\xED\xB8\x80";
  std::string corpus = file("c.ndjson", "{\"greeting\": \"" + smile + "\"}\n{\"greeting\": \"" + smile + "\"}\n");
  Result t = run({"map", "train", "--lines", "-o", path("m.txt"), corpus});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(to_hex(slurp(path("m.txt"))), to_hex("1\n\x01|" + smile + "\n\x01|" + smile_java + "\n\x02|greeting\n"));
  // Both forms go out as the code; the code comes back in the standard form.
  for (const std::string& text : {smile, smile_java}) {
    Result e = run({"encode", "-m", path("m.txt")}, "[\"" + text + "\"]");
    EXPECT_EQ(to_hex(e.out), "FA 01 91 A1 01") << to_hex(text);
    EXPECT_EQ(run({"decode", "-m", path("m.txt")}, e.out).out, "[\"" + smile + "\"]\n");
  }
  // map check takes the twin for what it is, and tries the message as Java
  // would hand it over.
  Result c = run({"map", "check", "-m", path("m.txt"), corpus});
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  // A twin listed first would send the code back in Modified UTF-8.
  std::string swapped = file("s.txt", "1\n\x01|" + smile_java + "\n\x01|" + smile + "\n");
  c = run({"map", "check", "-m", swapped, corpus});
  EXPECT_EQ(c.status, 1) << c.out;
  // A map without the twin corrupts nothing but never matches Java's text;
  // its retrained successor adds the twin and stays compatible.
  std::string plain = file("p.txt", "1\n\x01|" + smile + "\n");
  c = run({"map", "check", "-m", plain, corpus});
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_NE(c.out.find("has no Modified UTF-8 twin"), std::string::npos) << c.out;
  ASSERT_EQ(run({"map", "train", "--base", plain, "-o", path("next.txt"), corpus}).status, 0);
  Result compat = run({"map", "compat", plain, path("next.txt"), corpus});
  EXPECT_EQ(compat.status, 0) << compat.out << compat.err;
}

// ==== Streams =========================================================================

TEST_F(Cli, StreamRoundTripGivesTheSameBytesOnAnyNumberOfThreads) {
  REQUIRE_TOOL();
  // Big enough for several chunks of work.
  std::string lines = slurp(std::string(kExamples) + "/messages.ndjson"), corpus;
  ASSERT_FALSE(lines.empty());
  for (int i = 0; i < 100; ++i) corpus += lines;
  std::string in = file("big.ndjson", corpus);
  std::string map = path("m.json");
  ASSERT_EQ(run({"map", "train", "-o", map, std::string(kExamples) + "/messages.ndjson"}).status, 0);
  // Each line on its own, the reference for the stream.
  std::string one_packed, one_json;
  std::istringstream each(lines);
  size_t count = 0;
  for (std::string line; std::getline(each, line); ++count) {
    Result e = run({"encode", "-m", map}, line);
    ASSERT_EQ(e.status, 0) << line;
    one_packed += e.out;
    one_json += run({"decode", "-m", map}, e.out).out;
  }
  std::string packed_by[2], json_by[2];
  for (int k = 0; k < 2; ++k) {
    const std::string threads = k ? "4" : "1";
    Result e = run({"encode", "--lines", "-T", threads, "-m", map, "-i", in});
    ASSERT_EQ(e.status, 0) << e.err;
    packed_by[k] = e.out;
    Result d = run({"decode", "--lines", "-T", threads, "-m", map}, e.out);
    ASSERT_EQ(d.status, 0) << d.err;
    json_by[k] = d.out;
  }
  EXPECT_TRUE(packed_by[0] == packed_by[1]);
  EXPECT_TRUE(json_by[0] == json_by[1]);
  // A file is read piece by piece by the threads, stdin whole.
  Result from_file = run({"decode", "--lines", "-T", "4", "-m", map, "-i", file("big.packed", packed_by[1])});
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_TRUE(from_file.out == json_by[1]);
  std::string packed_ref, json_ref;
  for (int i = 0; i < 100; ++i) packed_ref += one_packed, json_ref += one_json;
  EXPECT_TRUE(packed_by[1] == packed_ref);
  EXPECT_TRUE(json_by[1] == json_ref);
  // The other commands read the stream too.
  std::string stream = file("big.packed", packed_by[1]);
  Result c = run({"check", "--lines", "-q", stream});
  EXPECT_EQ(c.status, 0) << c.err;
  Result s = run({"stats", "-m", map, stream});
  EXPECT_EQ(s.status, 0) << s.err;
  std::istringstream row(s.out.substr(s.out.find('\n') + 1));
  std::string name, messages;
  row >> name >> messages;
  EXPECT_EQ(messages, std::to_string(100 * count));

  // Bytes inside a message that read like a message of their own, where a
  // thread starts looking for its first message: FA 01 01 is one, whole.
  std::string fake;
  for (int i = 0; i < 150000; ++i) fake += "\xFA\x01\x01";
  // Lines and messages that run through several pieces of the input.
  std::string tricky = "[\"" + fake + "\"]\n[1]\n[\"" + fake + "\", 2]\n[3]\n";
  const std::string tricky_file = file("tricky.ndjson", tricky);
  Result e = run({"encode", "--lines"}, tricky);
  ASSERT_EQ(e.status, 0) << e.err;
  const std::string packed_file = file("tricky.packed", e.out);
  for (const char* threads : {"1", "4"}) {
    Result ef = run({"encode", "--lines", "-T", threads, "-i", tricky_file});
    EXPECT_EQ(ef.status, 0) << ef.err;
    EXPECT_TRUE(ef.out == e.out) << threads;
    for (bool from_file : {false, true}) {
      Result d = from_file ? run({"decode", "--lines", "-T", threads, "-i", packed_file})
                           : run({"decode", "--lines", "-T", threads}, e.out);
      EXPECT_EQ(d.status, 0) << d.err;
      EXPECT_TRUE(d.out == "[\"" + fake + "\"]\n[1]\n[\"" + fake + "\", 2]\n[3]\n") << threads << from_file;
    }
  }
}

TEST_F(Cli, StreamJobHeldUpOnOneThreadIsRunAgainAndTheOrderKept) {
  // The first run of job 0 waits until the last job is done. Only the other
  // threads running job 0 again let the work past the jobs held at once;
  // the second run's result is the one emitted, and each run keeps to the
  // state of its result's slot.
  constexpr unsigned kThreads = 3;
  constexpr size_t kJobs = 40;
  std::vector<std::string> state(korvel::cli::result_slots(kThreads));
  std::vector<std::atomic<int>> runs(kJobs);
  std::mutex mutex;
  std::condition_variable released;
  bool last_done = false;
  std::atomic<bool> first_of_job_0{true};
  std::vector<std::string> emitted;
  korvel::cli::run_in_order(
      kJobs, kThreads,
      [&](size_t i, korvel::cli::JobResult& r) {
        ASSERT_LT(r.slot, state.size());
        ++runs[i];
        r.out = std::to_string(i);
        state[r.slot] = r.out;
        if (i == 0 && first_of_job_0.exchange(false)) {
          std::unique_lock lock(mutex);
          released.wait(lock, [&] { return last_done; });
          r.out = "held";
          state[r.slot] = r.out;
        }
        if (i == kJobs - 1) {
          std::lock_guard lock(mutex);
          last_done = true;
          released.notify_all();
        }
      },
      [&](size_t i, korvel::cli::JobResult& r) {
        EXPECT_EQ(state[r.slot], r.out) << i;
        emitted.push_back(r.out);
      });
  ASSERT_EQ(emitted.size(), kJobs);
  for (size_t i = 0; i < kJobs; ++i) EXPECT_EQ(emitted[i], std::to_string(i));
  EXPECT_EQ(runs[0], 2);
}

TEST_F(Cli, StreamFaultsAreNamedAndTheRestIsConverted) {
  REQUIRE_TOOL();
  // Three messages, the second one with a bad header; then the same with a
  // second message nested too deeply for the reader.
  const std::string bad_header = bytes(hex("FA 01 01  FB 01 C0  FA 01 02"));
  const std::string too_deep = bytes(hex("FA 01 01")) + nested_arrays(33) + bytes(hex("FA 01 02"));
  // command, input, exit status, stdout, fragments of stderr (or of stdout when marked)
  struct Row {
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::vector<std::string> err;
  };
  const std::vector<Row> rows{
      {{"encode", "--lines"}, "[1]\n{\"a\":\n\n[1] [2]\n\"x\"\n", bytes(hex("FA 01 91 01 FA 01 A1 78")),
       {"<stdin>:2:6: the text ends inside a value", "<stdin>:4:5: a second JSON value; a packed message holds exactly one"}},
      {{"encode", "--lines", "-T", "3"}, "['x']\n[1]\n", bytes(hex("FA 01 91 01")), {"<stdin>:1:2: invalid JSON"}},
      {{"decode", "--lines"}, bad_header, "1\n2\n",
       {"<stdin>: message 2 at byte offset 3: bad header FB 01, not FA 01; 3 bytes skipped"}},
      {{"decode", "--lines", "-T", "0"}, too_deep, "1\n2\n",
       {"<stdin>: message 2 at byte offset 3: nested too deeply"}},
      {{"decode", "--lines"}, bytes(hex("FA 01 01 FA 01 92 01")), "1\n",
       {"message 2 at byte offset 3: truncated", "the last 4 bytes hold no whole message"}},
      {{"check", "--lines", "-q"}, bad_header, "<stdin>: 3 messages, 1 refused\n",
       {"<stdin>: message 2 at byte offset 3: bad header FB 01"}},
  };
  // Each from stdin, which is read whole, and from a file, which the threads
  // read piece by piece.
  for (const auto& row : rows) {
    for (bool from_file : {false, true}) {
      std::vector<std::string> args = row.args;
      std::string name = "<stdin>";
      if (from_file) {
        name = file("faulty", row.input);
        if (args[0] != "check") args.push_back("-i");
        args.push_back(name);
      }
      std::string out = row.out;
      if (out.rfind("<stdin>", 0) == 0) out.replace(0, 7, name);
      Result r = from_file ? run(args) : run(args, row.input);
      EXPECT_EQ(r.status, 1) << row.args[0] << " " << to_hex(row.input) << " " << name;
      EXPECT_EQ(to_hex(r.out), to_hex(out)) << row.args[0] << " " << name;
      for (std::string fragment : row.err) {
        if (fragment.rfind("<stdin>", 0) == 0) fragment.replace(0, 7, name);
        EXPECT_NE(r.err.find(fragment), std::string::npos) << r.err;
      }
    }
  }
  // Faults in many pieces of a file are named alike on one thread and on
  // four: each thread keeps its pieces' faults with the piece's result.
  std::vector<std::pair<std::string, std::string>> messages;  // line, packed
  std::istringstream each(slurp(std::string(kExamples) + "/messages.ndjson"));
  for (std::string line; std::getline(each, line);) messages.emplace_back(line, run({"encode"}, line).out);
  ASSERT_FALSE(messages.empty());
  std::string ndjson, packed;
  size_t bad_lines = 0, bad_messages = 0;
  // Some 1.3 MB: several of the pieces the threads take.
  for (size_t number = 0; number < 80 * messages.size(); ++number) {
    const auto& [line, message] = messages[number % messages.size()];
    if (number % 37 == 5) {
      ndjson += line.substr(0, line.size() / 2) + "\n";  // ends inside a value
      ++bad_lines;
      packed += bytes(hex("FB 01 C0"));  // a bad header
      ++bad_messages;
    } else {
      ndjson += line + "\n";
    }
    packed += message;
  }
  const std::string ndjson_file = file("faults.ndjson", ndjson), packed_file = file("faults.packed", packed);
  for (const auto& [command, in, faults] : {std::tuple{"encode", ndjson_file, bad_lines},
                                            std::tuple{"decode", packed_file, bad_messages}}) {
    Result one = run({command, "--lines", "-T", "1", "-i", in});
    Result four = run({command, "--lines", "-T", "4", "-i", in});
    EXPECT_EQ(one.status, 1) << command;
    EXPECT_EQ(four.status, 1) << command;
    EXPECT_TRUE(one.out == four.out) << command;
    EXPECT_EQ(one.err, four.err) << command;
    EXPECT_EQ(static_cast<size_t>(std::count(four.err.begin(), four.err.end(), '\n')), faults) << four.err;
  }

  Result d = run({"dump", "--lines"}, bad_header);
  EXPECT_EQ(d.status, 1);
  EXPECT_NE(d.out.find("# message 1 at byte offset 0\n       0  FA 01"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("# message 2 at byte offset 3: bad header FB 01"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("# message 3 at byte offset 6\n       6  FA 01"), std::string::npos) << d.out;
}

// ==== Many files ======================================================================

TEST_F(Cli, CorpusCommandsReportABadFileAndGoOn) {
  REQUIRE_TOOL();
  const std::string good = file("good.json", "{\"repeated\": \"repeated\"}\n");
  const std::string bad = file("bad.json", "[1,\n 'x']\n");
  const std::string missing = path("missing.json");
  const std::string packed = file("good.packed", bytes(hex("FA 01 C0")));
  const std::string map = file("m.txt", "1\n\x01|repeated\n");
  // args, exit status, fragment of stderr, fragment of stdout ("" for none), or "!" + what must not be there
  const std::vector<std::tuple<std::vector<std::string>, int, std::string, std::string>> rows{
      // A missing input is exit status 2 whatever the command, also when the rest is read.
      {{"map", "train", "-o", path("t.map"), missing, good}, 2, "missing.json: No such file", ""},
      {{"map", "train", "--strict", "-o", path("s.map"), missing, good}, 2, "missing.json: No such file", ""},
      {{"stats", bad, good}, 1, "bad.json:2:2: invalid JSON", good},
      {{"stats", "--strict", bad, good}, 1, "bad.json:2:2: invalid JSON", "!" + good},
      {{"map", "check", "-m", map, bad, good}, 1, "1 of 2 files skipped", "corrupts none"},
      {{"map", "check", "--strict", "-m", map, bad, good}, 1, "bad.json:2:2", "!corrupts none"},
      {{"check", missing, packed}, 2, "missing.json: No such file", packed + ": ok"},
      {{"check", "--strict", missing, packed}, 2, "missing.json: No such file", "!" + packed},
  };
  for (const auto& [args, status, err, out] : rows) {
    Result r = run(args);
    EXPECT_EQ(r.status, status) << args[0] << " " << args[1];
    EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
    if (!out.empty() && out[0] == '!') {
      EXPECT_EQ(r.out.find(out.substr(1)), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find(out), std::string::npos) << r.out;
    }
  }
  // Trained from the files that could be read.
  EXPECT_EQ(slurp(path("t.map")), "{\"version\": 1, \"type\": \"JsonStringMap\",\n\"\x01\": \"repeated\"\n}\n");
  EXPECT_FALSE(std::filesystem::exists(path("s.map")));
}

// ==== The trainer's choices ==========================================================

using korvel::cli::code_space;
using korvel::cli::TrainOptions;
using korvel::cli::train_map;

TEST(Trainer, CodesAreBytesNoJsonStringHolds) {
  // form, control bytes only, one-byte codes, bytes that may follow the first
  const std::vector<std::tuple<bool, bool, size_t, size_t>> rows{
      {true, false, 31 + 128, 31},
      {false, false, 29 + 128, 29},  // no line feed, no carriage return
      {true, true, 31, 31},
      {false, true, 29, 29},
  };
  for (const auto& [json_form, control_only, lead, follow] : rows) {
    auto space = code_space(json_form, control_only);
    EXPECT_EQ(space.lead.size(), lead);
    EXPECT_EQ(space.follow.size(), follow);
    for (char c : space.follow) EXPECT_TRUE(c > 0 && c < 0x20) << int(c);
    if (!json_form) {
      EXPECT_EQ(space.lead.find_first_of("\n\r"), std::string::npos);
    }
  }
  auto lines = code_space(false, false);
  // index, code
  const std::vector<std::pair<uint64_t, std::string>> codes{
      {0, "\x01"},
      {28, "\x1F"},
      {29, "\x80"},
      {156, "\xFF"},
      {157, "\x01\x01"},
      {158, "\x01\x02"},
      {157 + 29, "\x02\x01"},
      {157 + 29 * 29, "\x80\x01"},  // a high byte leads, control bytes follow
      {157 + 157 * 29, "\x01\x01\x01"},
  };
  for (const auto& [index, code] : codes) EXPECT_EQ(to_hex(lines.nth(index)), to_hex(code)) << index;
}

TEST(Trainer, MostFrequentStringsGetTheShortestCodes) {
  // count, and what the string saves against what its line-form entry costs
  std::unordered_map<std::string, uint64_t> counts{
      {"rare_but_very_long_string_value", 2},  // saves 2 * (32 - 2) = 60 > its 34-byte entry
      {"frequent", 50},
      {"ab", 1000},   // 3 bytes as a str, 2 as a code: saves 1000 > 5-byte entry
      {"once_only_string", 1},  // doesn't repeat
      {"xy", 3},      // saves 3 bytes, its entry costs 5: left out
  };
  TrainOptions options;
  options.json_form = false;
  options.min_count = 2;
  options.free_entries = false;
  auto entries = train_map(counts, options);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].text, "ab");
  EXPECT_EQ(entries[0].code, "\x01");
  EXPECT_EQ(entries[1].text, "frequent");
  EXPECT_EQ(entries[1].code, "\x02");
  EXPECT_EQ(entries[2].text, "rare_but_very_long_string_value");
  EXPECT_EQ(entries[2].code, "\x03");  // the skipped "xy" took no code
  EXPECT_EQ(entries[1].saving, 50u * (9 - 2));
  options.free_entries = true;
  EXPECT_EQ(train_map(counts, options).size(), 4u);  // "xy" now pays
  options.min_count = 1;
  EXPECT_EQ(train_map(counts, options).size(), 5u);  // the defaults: every string that saves a byte
  options.max_entries = 1;
  EXPECT_EQ(train_map(counts, options).size(), 1u);
}

TEST(Trainer, CodesTakeTheSecondByteOnceTheFirstRunOut) {
  std::unordered_map<std::string, uint64_t> counts;
  for (int i = 0; i < 170; ++i) counts["string number " + std::to_string(i)] = 1000 + static_cast<uint64_t>(i);
  auto entries = train_map(counts, TrainOptions{});
  ASSERT_EQ(entries.size(), 170u);
  EXPECT_EQ(entries[0].text, "string number 169");  // the most frequent
  EXPECT_EQ(entries[31].code, "\x80");
  EXPECT_EQ(entries[158].code, "\xFF");
  EXPECT_EQ(entries[159].code, "\x01\x01");
  EXPECT_EQ(entries[159].saving, (1000u + 10) * (17 - 3));  // "string number 10"
  TrainOptions control;
  control.control_codes = true;
  EXPECT_EQ(train_map(counts, control)[31].code, "\x01\x01");
}

TEST(Trainer, TextsBeyondTheBasicPlaneGetTheirModifiedUtf8Twin) {
  using korvel::cli::modified_utf8_form;
  using korvel::cli::standard_utf8_form;
  // text, its Modified UTF-8 form ("" when it has none)
  const std::vector<std::pair<std::string, std::string>> rows{
      {"plain", ""},
      {"caf\xC3\xA9 \xE2\x82\xAC", ""},                              // two- and three-byte characters only
      {"\xF0\x9F\x98\x80", "\xED\xA0\xBD\xED\xB8\x80"},         // U+1F600
      {"a\xF4\x8F\xBF\xBFz", "a\xED\xAF\xBF\xED\xBF\xBFz"},     // U+10FFFF, the last one
      {"\xF0\x9F\x98", ""},                                           // cut short: left alone
      {"\xF4\x90\x80\x80", ""},                                       // beyond U+10FFFF: not a character
  };
  for (const auto& [text, twin] : rows) {
    EXPECT_EQ(to_hex(modified_utf8_form(text)), to_hex(twin)) << to_hex(text);
    if (!twin.empty()) {
      EXPECT_EQ(to_hex(standard_utf8_form(twin)), to_hex(text));
    }
  }
  // The counter takes both forms as one string, and the map lists the
  // standard form first, then its twin with the same code.
  korvel::cli::StringCounter counter(false);
  counter.add("\xF0\x9F\x98\x80 smile");
  counter.add("\xED\xA0\xBD\xED\xB8\x80 smile");
  ASSERT_EQ(counter.counts().size(), 1u);
  auto entries = train_map(counter.counts(), TrainOptions{});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, "\xF0\x9F\x98\x80 smile");
  EXPECT_EQ(entries[1].text, "\xED\xA0\xBD\xED\xB8\x80 smile");
  EXPECT_EQ(entries[0].code, entries[1].code);
}

// ==== Strict JSON ===================================================================

// The texts the encoder takes and changes, which no JSON parser takes: each
// refused where it breaks the grammar, with the rule it breaks.
struct LenientText {
  std::string text;
  size_t column;  // 1-based
  std::string rule;
  bool encoded;  // the encoder takes it all the same
};
const std::vector<LenientText>& lenient_texts() {
  static const std::vector<LenientText> rows{
      // text, column of the fault, fragment of the rule, whether the encoder takes it
      {"[1,,2]", 4, "a value is missing here", true},
      //   ^
      {"[tru]", 2, "a word that is not true, false or null", true},
      {"12abc", 1, "not a JSON number", true},
      {"{\"a\":1:2}", 7, "a second ':' in a member", true},
      //      ^
      {"[0x10]", 2, "not a JSON number", true},
      {"[\"a\tb\"]", 4, "a raw control byte in a string", true},
      {"[1,]", 4, "trailing commas are not JSON", true},
      {"[007]", 2, "not a JSON number", true},
      {"[\"\xC3x\"]", 3, "not part of a well-formed UTF-8 sequence", true},
      {"[\"\\x\"]", 3, "an escape that JSON has not", false},
      {"\xEF\xBB\xBF[1]", 1, "byte-order mark", false},
      {"[1] [2]", 5, "a second value", false},
      {"{\"a\" 1}", 6, "a key must be followed by ':'", false},
  };
  return rows;
}

TEST(StrictJson, NamesThePlaceAndTheRule) {
  for (const LenientText& row : lenient_texts()) {
    korvel::cli::JsonInfo info = korvel::cli::Checker(row.text).run();
    EXPECT_FALSE(info.valid) << row.text;
    EXPECT_EQ(info.offset + 1, row.column) << row.text;
    EXPECT_NE(std::string(info.rule).find(row.rule), std::string::npos) << row.text << ": " << info.rule;
  }
  for (const char* text : {"[1, 2.5e-3, -0, \"caf\xC3\xA9\", {\"a\": [true, false, null]}]", "12", "\"\\u00e9\"", " {} "})
    EXPECT_TRUE(korvel::cli::Checker(text).run().valid) << text;
}

// Without the flag the encoder takes each of them (exit 0); with it, each is
// refused with its place and nothing is written. check warns, and refuses
// with --strict-json.
TEST_F(Cli, StrictJsonRefusesTheLenientTexts) {
  REQUIRE_TOOL();
  for (const LenientText& row : lenient_texts()) {
    if (!row.encoded) continue;
    const std::string where = "<stdin>:1:" + std::to_string(row.column) + ": not RFC 8259 JSON: ";
    Result lenient = run({"encode"}, row.text);
    EXPECT_EQ(lenient.status, 0) << row.text << lenient.err;
    Result strict = run({"encode", "--strict-json"}, row.text);
    EXPECT_EQ(strict.status, 1) << row.text;
    EXPECT_EQ(strict.out, "") << row.text;
    EXPECT_NE(strict.err.find(where), std::string::npos) << strict.err;
    EXPECT_NE(strict.err.find(row.rule), std::string::npos) << strict.err;
    Result lines = run({"encode", "--lines", "--strict-json"}, "[1]\n" + row.text + "\n");
    EXPECT_EQ(lines.status, 1) << row.text;
    EXPECT_EQ(to_hex(lines.out), "FA 01 91 01") << row.text;
    EXPECT_NE(lines.err.find("<stdin>:2:" + std::to_string(row.column) + ": not RFC 8259 JSON"), std::string::npos)
        << lines.err;
    Result checked = run({"check"}, row.text);
    EXPECT_EQ(checked.status, 0) << row.text << checked.err;
    EXPECT_NE(checked.err.find("warning: " + where), std::string::npos) << checked.err;
    EXPECT_EQ(run({"check", "--strict-json"}, row.text).status, 1) << row.text;
  }
  // The corpus commands leave such a message out, and go on.
  const std::string corpus = file("c.ndjson", "{\"k\":\"v\"}\n[1,,2]\n{\"k\":\"v\"}\n");
  const std::string map = file("m.txt", "1\n\x01|v\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"stats"}, {"map", "train", "-o", path("t.map")},
                                        {"map", "check", "-m", map}}) {
    args.push_back("--strict-json");
    args.push_back(corpus);
    Result r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("c.ndjson:2:4: not RFC 8259 JSON: a value is missing here"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 message left out"), std::string::npos) << r.err;
  }
}

// check on JSON text: the encoder's refusals and strings of raw code bytes
// are errors; on packed input, a message whose text will not be JSON is named.
TEST_F(Cli, CheckSaysWhatTheTextBecomes) {
  REQUIRE_TOOL();
  const std::string map = file("m.txt", "1\n\x01|temperature\n");
  // args, input, exit status, fragment of stderr
  const std::vector<std::tuple<std::vector<std::string>, std::string, int, std::string>> rows{
      {{"check"}, "{\"a\",\"b\"}", 1, "<stdin>:1:2: the key \"a\" has no value"},
      {{"check", "-m", map}, "[\"\x01\"]", 1, "<stdin>:1:2: the string \"\\x01\" is a code of"},
      {{"check"}, "[\"\x02\x03\"]", 1, "the kind a map's codes are made of"},
      {{"check"}, "{\"a\":[1, \"x\"]}", 0, ""},
      {{"check"}, bytes(hex("FA 01 81 01 02")), 0, "its text will not be JSON: a map key that is a positive fixint at "
                                                   "byte offset 3"},
      {{"check"}, bytes(hex("FA 01 81 92 01 02 03")), 0, "a map key that is an array at byte offset 3"},
      {{"check"}, bytes(hex("FA 01 D4 01 02")), 0, "an ext at byte offset 2"},
      {{"check"}, bytes(hex("FA 01 91 CA 7F 80 00 00")), 0, "a float that is inf at byte offset 3"},
      {{"check", "--strict-json"}, bytes(hex("FA 01 91 CA 7F 80 00 00")), 1, "a float that is inf"},
      {{"check"}, bytes(hex("FA 01 81 A1 61 C3")), 0, ""},
  };
  for (const auto& [args, input, status, message] : rows) {
    Result r = run(args, input);
    EXPECT_EQ(r.status, status) << message << r.err;
    if (message.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
  }
}

// ==== One bad line ===================================================================

// An NDJSON line that is no JSON, or that the encoder refuses, is one line
// left out: each command names it and goes on (exit status 1), and --strict
// stops there.
TEST_F(Cli, ABadLineIsLeftOutByEveryCommand) {
  REQUIRE_TOOL();
  const std::string map = file("m.txt", "1\n\x01|v\n");
  for (const std::string& bad : {std::string("{\"k\":"), std::string("{\"k\",\"v\"}")}) {
    const std::string corpus = file("c.ndjson", "{\"k\":\"a long value\"}\n" + bad + "\n{\"k\":\"a long value\"}\n");
    const std::string place = corpus + ":2:";
    // args, fragment of stdout
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows{
        {{"stats", corpus}, "c.ndjson"},
        {{"map", "train", "-c", "-f", corpus}, "\x01"},
        {{"map", "check", "-m", map, corpus}, "2 messages"},
        {{"check", corpus}, "3 messages of JSON text, 1 refused"},
        {{"encode", "--lines", corpus}, "\xFA\x01\x81"},
    };
    for (const auto& [args, out] : rows) {
      Result r = run(args);
      EXPECT_EQ(r.status, 1) << args[0] << " " << bad;
      EXPECT_NE(r.err.find(place), std::string::npos) << r.err;
      EXPECT_NE(r.out.find(out), std::string::npos) << args[0] << ": " << r.out;
      if (args[0] == "check" || args[0] == "encode") continue;
      std::vector<std::string> strict = args;
      strict.insert(strict.begin() + (args[0] == "map" ? 2 : 1), "--strict");
      Result s = run(strict);
      EXPECT_EQ(s.status, 1) << args[0];
      EXPECT_NE(s.err.find(place), std::string::npos) << s.err;
      EXPECT_EQ(s.out, "") << args[0];
    }
  }
  // A file named NDJSON is read by lines also when its first line is the bad one.
  const std::string first = file("first.ndjson", "{\"k\":\n{\"k\":\"a long value\"}\n");
  Result r = run({"stats", first});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(first + ":1:6: the text ends inside a value"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("first.ndjson        1 "), std::string::npos) << r.out;  // one message measured
}

// A summary over no message says so, exit status 1.
TEST_F(Cli, NoMessageIsNoSummary) {
  REQUIRE_TOOL();
  const std::string empty = file("e.ndjson", "\n\n");
  const std::string map = file("m.txt", "1\n\x01|v\n");
  // args, fragment of stderr
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows{
      {{"stats", empty}, "no message was measured"},
      {{"map", "train", "-c", "-f", empty}, "no message could be read: no map written"},
      {{"map", "check", "-m", map, empty}, "no message was checked"},
  };
  for (const auto& [args, message] : rows) {
    Result r = run(args);
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("corrupts none"), std::string::npos) << r.out;
  }
}

// ==== Conventions ====================================================================

TEST_F(Cli, EveryCommandTakesTheCommonOptions) {
  REQUIRE_TOOL();
  const std::string version = run({"--version"}).out;
  ASSERT_EQ(version.rfind("korvel ", 0), 0u) << version;
  EXPECT_EQ(run({"-V"}).out, version);
  const std::string json = file("a.json", "{\"k\":\"v\"}\n");
  const std::string map = file("m.txt", "1\n\x01|v\n");
  const std::string packed = file("a.packed", bytes(hex("FA 01 81 A1 6B A1 76")));
  // A command line that succeeds, before -V and -q are added.
  const std::vector<std::vector<std::string>> rows{
      {"encode", json},         {"decode", packed},          {"check", packed},
      {"dump", packed},         {"stats", json},             {"map", "check", "-m", map, json},
      {"map", "train", "-c", "-f", json}, {"map", "compat", map, map},
  };
  for (const auto& args : rows) {
    std::vector<std::string> with = args;
    with.push_back("-V");
    Result v = run(with);
    EXPECT_EQ(v.status, 0) << args[0];
    EXPECT_EQ(v.out, version) << args[0];
    with.back() = "-q";
    Result q = run(with);
    EXPECT_EQ(q.status, 0) << args[0] << " " << q.err;
    EXPECT_EQ(q.err, "") << args[0];  // no summary, note or warning
  }
  // -q keeps the trainer's summary to itself, and only that.
  const std::string corpus = file("c.ndjson", "{\"k\":\"a long value\"}\n{\"k\":\"a long value\"}\n");
  Result loud = run({"map", "train", "-c", "-f", corpus});
  EXPECT_NE(loud.err.find("2 messages, "), std::string::npos) << loud.err;
  Result quiet = run({"map", "train", "-q", "-c", "-f", corpus});
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, loud.out);
  Result failed = run({"map", "train", "-q", "-c", "-f", file("bad.ndjson", "[1]\n{\"k\":\n")});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("bad.ndjson:2:"), std::string::npos) << failed.err;
}

TEST_F(Cli, SeveralInputsEachGetTheirOwnOutput) {
  REQUIRE_TOOL();
  const std::string a = file("a.json", "[1]"), b = file("b.ndjson", "{\"x\":2}");
  Result r = run({"encode", a, b});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(to_hex(slurp(path("a.packed"))), "FA 01 91 01");
  EXPECT_EQ(to_hex(slurp(path("b.packed"))), "FA 01 81 A1 78 02");
  // Again, they exist: -f is needed.
  EXPECT_EQ(run({"encode", a, b}).status, 2);
  std::filesystem::create_directory(path("out"));
  r = run({"decode", "-o", path("out"), path("a.packed"), path("b.packed")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(path("out/a.json")), "[1]\n");
  EXPECT_EQ(slurp(path("out/b.json")), "{\"x\":2}\n");
  // -c: all to stdout, one after the other; one that fails is reported, the rest still converted.
  r = run({"decode", "-c", path("a.packed"), path("missing.packed"), path("b.packed")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "[1]\n{\"x\":2}\n");
  EXPECT_NE(r.err.find("missing.packed: No such file"), std::string::npos) << r.err;
  r = run({"encode", "-c", a});
  EXPECT_EQ(to_hex(r.out), "FA 01 91 01");
  r = run({"dump", "-c", path("a.packed")});
  EXPECT_NE(r.out.find("fixarray"), std::string::npos) << r.out;
}

TEST_F(Cli, StdinIsReadWhenNoFileIsNamed) {
  REQUIRE_TOOL();
  const std::string map = file("m.txt", "1\n\x01|v\n");
  const std::string corpus = "{\"k\":\"a long value\"}\n{\"k\":\"a long value\"}\n";
  // args, fragment of stdout
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows{
      {{"stats"}, "<stdin>"},
      {{"map", "train", "-c", "-f"}, "\x01"},
      {{"map", "check", "-m", map}, "2 messages"},
      {{"check"}, "<stdin>: 2 messages of JSON text"},
  };
  for (const auto& [args, out] : rows) {
    Result r = run(args, corpus);
    EXPECT_EQ(r.status, 0) << args[0] << r.err;
    EXPECT_NE(r.out.find(out), std::string::npos) << r.out;
  }
  // A terminal on stdin gets a hint rather than a silent wait.
  Result t = run_on_terminal({"stats"}, 80, "\x04");
  EXPECT_NE(t.out.find("reading JSON text from the terminal; end it with Ctrl-D"), std::string::npos) << t.out;
}

TEST_F(Cli, MissingInputIsExitStatusTwoForEveryCommand) {
  REQUIRE_TOOL();
  const std::string missing = path("missing");
  const std::string map = file("m.txt", "1\n\x01|v\n");
  const std::vector<std::vector<std::string>> rows{
      {"encode", missing},        {"encode", "--lines", missing}, {"decode", missing},
      {"decode", "--lines", missing}, {"check", missing},         {"dump", missing},
      {"stats", missing},         {"map", "train", "-c", "-f", missing}, {"map", "check", "-m", map, missing},
      {"map", "compat", map, missing}, {"encode", "-m", missing, file("a.json", "[1]")},
  };
  for (const auto& args : rows) {
    Result r = run(args);
    EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
    EXPECT_NE(r.err.find("missing: No such file"), std::string::npos) << r.err;
  }
}

// An output that is the input is refused also when the shell made stdout
// that file, as cat refuses it.
TEST_F(Cli, StdoutThatIsTheInputIsRefused) {
  REQUIRE_TOOL();
  const std::string in = file("one.json", "[1]\n");
  for (const char* command : {"encode", "decode", "dump", "stats", "check"}) {
    std::string out = path(".stdout");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, in.c_str(), O_WRONLY | O_APPEND, 0);
    posix_spawn_file_actions_addopen(&actions, 2, path(".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv{const_cast<char*>(kTool), const_cast<char*>(command), const_cast<char*>(in.c_str()),
                            nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, kTool, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 2) << command;
    EXPECT_NE(slurp(path(".stderr")).find("<stdout>: the output is the input"), std::string::npos)
        << slurp(path(".stderr"));
    EXPECT_EQ(slurp(in), "[1]\n") << command;
  }
}

TEST_F(Cli, AMapWithNoEntriesIsRefusedUnlessAllowed) {
  REQUIRE_TOOL();
  const std::string packed = file("one.packed", bytes(hex("FA 01 91 01")));
  const std::string json = file("a.json", "[\"x\"]");
  const std::vector<std::vector<std::string>> rows{
      {"encode", "-m", packed, json}, {"decode", "-m", packed, packed}, {"stats", "-m", packed, json},
      {"map", "check", "-m", packed, json}, {"map", "compat", packed, packed},
  };
  for (const auto& args : rows) {
    Result r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("one.packed: the string map has no entries"), std::string::npos) << r.err;
    std::vector<std::string> allowed = args;
    allowed.insert(allowed.begin() + (args[0] == "map" ? 2 : 1), "--allow-empty-map");
    EXPECT_EQ(run(allowed).status, 0) << args[0] << run(allowed).err;
  }
}

// A JSON text is read only up to its first NUL byte: a file by every command
// that reads JSON, a stream's lines up to the one that holds it.
TEST_F(Cli, ANulByteStopsTheReading) {
  REQUIRE_TOOL();
  const std::string zeros = path("zeros.json");
  if (!sparse_file(zeros, off_t{64} << 20)) GTEST_SKIP() << "no sparse file of 64 MiB in " << dir_;
  const std::string map = file("m.txt", "1\n\x01|v\n");
  // command line, message on stderr
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows{
      {{"encode", zeros}, "zeros.json:1:1: NUL byte in JSON text"},
      {{"encode", "--lines", zeros}, "zeros.json:1:1: NUL byte in JSON text; nothing after it is read"},
      {{"encode", "--lines", "-T", "4", zeros}, "zeros.json:1:1: NUL byte in JSON text; nothing after it is read"},
      {{"stats", zeros}, "zeros.json:1:1: NUL byte in JSON text"},
      {{"map", "train", "-c", "-f", zeros}, "zeros.json:1:1: NUL byte in JSON text"},
      {{"map", "check", "-m", map, zeros}, "zeros.json:1:1: NUL byte in JSON text"},
      // No JSON text and no packed message: its first bytes say so.
      {{"check", zeros}, "zeros.json: bad header 00 00"},
  };
  for (const auto& [args, message] : rows) {
    Result r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out.find("\xFA"), std::string::npos) << args[0];
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
  Result r = run_from(zeros, {"encode"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("<stdin>:1:1: NUL byte in JSON text"), std::string::npos) << r.err;
  // Packed messages are no JSON text: their zero bytes are data, on stdin too.
  Result s = run({"stats"}, bytes(hex("FA 01 91 00 FA 01 91 01")));
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_NE(s.out.find("<stdin>                                 2 "), std::string::npos) << s.out;
  // The lines before it are written, none after it; from stdin, and from a
  // file that the threads read piece by piece.
  const std::string text = std::string("[1]\n[2]\n[3\0]\n[4]\n", 16);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"encode", "--lines"}, {"encode", "--lines", "-T", "4"}}) {
    for (bool from_file : {false, true}) {
      std::vector<std::string> command = args;
      if (from_file) command.push_back(file("nul.ndjson", text));
      Result l = run(command, from_file ? "" : text);
      EXPECT_EQ(l.status, 1);
      EXPECT_EQ(to_hex(l.out), "FA 01 91 01 FA 01 91 02");
      EXPECT_NE(l.err.find((from_file ? path("nul.ndjson") : "<stdin>") + ":3:3: NUL byte in JSON text"),
                std::string::npos)
          << l.err;
    }
  }
}

// A pipe that never ends, zero bytes after some text: every command that
// reads JSON stops at the first of them and closes the pipe long before the
// writer's supply runs out.
TEST_F(Cli, ANulByteEndsAPipeThatGoesOn) {
  REQUIRE_TOOL();
  const std::string map = file("m.txt", "1\n\x01|v\n");
  const size_t supply = size_t{64} << 20;
  // command line ("PIPE" names the pipe, else it is stdin), text before the
  // zero bytes, the packed bytes on stdout, message on stderr
  const std::vector<std::tuple<std::vector<std::string>, std::string, std::string, std::string>> rows{
      {{"encode"}, "", "", "<stdin>:1:1: NUL byte in JSON text"},
      {{"encode", "PIPE"}, "[1,", "", "zeros.pipe:1:4: NUL byte in JSON text"},
      {{"encode", "--lines"}, "[1]\n[2]\n", "FA 01 91 01 FA 01 91 02", "<stdin>:3:1: NUL byte in JSON text"},
      {{"encode", "--lines", "-T", "4", "PIPE"}, "[1]\n", "FA 01 91 01", "zeros.pipe:2:1: NUL byte in JSON text"},
      {{"check"}, "[1,", "", "<stdin>:1:4: NUL byte in JSON text"},
      {{"check"}, "", "", "<stdin>: bad header 00 00"},
      {{"check", "--lines"}, "{\"a\":", "", "<stdin>:1:6: NUL byte in JSON text"},
      {{"stats", "PIPE"}, "", "", "zeros.pipe:1:1: NUL byte in JSON text"},
      {{"map", "train", "-c", "-f"}, "[\"a\"]\n", "", "<stdin>:2:1: NUL byte in JSON text"},
      {{"map", "check", "-m", map}, "", "", "<stdin>:1:1: NUL byte in JSON text"},
  };
  for (const auto& [args, prefix, out, message] : rows) {
    PipeRun p = run_on_pipe(args, prefix, supply);
    EXPECT_EQ(p.result.status, 1) << testing::PrintToString(args) << p.result.err;
    if (args[0] == "encode") {
      EXPECT_EQ(to_hex(p.result.out), out) << testing::PrintToString(args);
    }
    EXPECT_NE(p.result.err.find(message), std::string::npos) << p.result.err;
    EXPECT_LT(p.written, supply) << testing::PrintToString(args) << ": read to the end";
  }
}

// Each help's option descriptions start in one column.
TEST_F(Cli, HelpColumnsLineUp) {
  REQUIRE_TOOL();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"encode"}, {"decode"}, {"check"}, {"dump"}, {"stats"}, {"map", "train"},
        {"map", "check"}, {"map", "compat"}}) {
    std::vector<std::string> help = args;
    help.push_back("--help");
    std::istringstream lines(run(help).out);
    // The columns where a word starts on every option line, and where every
    // line that goes on with an option's text starts.
    std::set<size_t> shared;
    bool first = true, options = false;
    for (std::string line; std::getline(lines, line);) {
      options |= line.rfind("  -", 0) == 0;
      if (!options || line.empty()) continue;
      std::set<size_t> starts;
      for (size_t i = 3; i < line.size(); ++i)
        if (line[i - 1] == ' ' && line[i] != ' ') starts.insert(i);
      if (starts.size() < 2 && line.rfind("      --", 0) == 0) continue;  // its text is on the next line
      if (first) {
        shared = starts;
        first = false;
        continue;
      }
      std::set<size_t> both;
      for (size_t c : starts)
        if (shared.count(c)) both.insert(c);
      shared = both;
    }
    EXPECT_FALSE(shared.empty()) << args.back();
  }
}

}  // namespace
