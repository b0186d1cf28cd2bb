// The command line of the real executables: dispatch, usage, options and the
// files the record steps write before recording starts.
#include "cli/entry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "tests/support/run.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runProgram;
using test::TempDir;

// The exact standard error expected whenever dispatch finds no command it knows or a value it
// needs is missing. writer-probe, decode and speech-clock are dispatched too, though the line does
// not list them.
const std::string kUsage =
    "usage: tavlo-audio record --dir DIR [--part N --start-ms X] [--speech LOCALE] "
    "[--echo-cancel] | join --dir DIR | inspect --dir DIR | compact --dir DIR --out STAGING | "
    "speech-locales | speech-install LOCALE\n";

// One run of a real executable and what it must leave behind: its exit status, its standard error
// and the files in the temp dir.
struct EntryCase {
  std::string name;
  std::vector<std::string> args;  // after the program; "@" is replaced by the temp dir
  std::map<std::string, std::optional<std::string>> env;
  int status;       // -1: whatever the command decides
  std::string err;  // exact standard error, when not "*"
  // Files (relative to the temp dir) that must exist afterwards with this
  // content ("*": any), or must not exist (nullopt).
  std::map<std::string, std::optional<std::string>> files;
};

// Only the first '@' is replaced. With dir "/tmp/x", "@/r" becomes "/tmp/x/r"; a second '@' in the
// same argument would stay as typed.
std::string expand(const std::string& arg, const std::string& dir) {
  std::string out = arg;
  size_t at = out.find('@');
  if (at != std::string::npos) out.replace(at, 1, dir);
  return out;
}

class EntryTest : public ::testing::TestWithParam<EntryCase> {};

// Builds argv from the case, runs the program with the temp dir as working directory, then checks
// status, standard error and files in that order.
TEST_P(EntryTest, Dispatch) {
  const EntryCase& c = GetParam();
  TempDir tmp;
  // record runs the test build, which has simulated devices only.
  bool record = !c.args.empty() && c.args[0] == "record";
  // Every other command runs the ordinary build.
  std::vector<std::string> argv = {record ? TAVLO_AUDIO_SIM_BIN : TAVLO_AUDIO_BIN};
  for (auto& a : c.args) argv.push_back(expand(a, tmp.path()));
  test::RunOptions options;
  options.env = c.env;
  // A case that names no TAVLO_AUDIO_TEST still passes an entry for it, so the runner's own
  // environment does not decide the writer-probe cases.
  if (!options.env.count("TAVLO_AUDIO_TEST")) options.env["TAVLO_AUDIO_TEST"] = std::nullopt;
  // Relative paths land inside the temp dir. In DirTakesTheNextArgument the directory "--part" is
  // created there, where the files map can find it.
  options.cwd = tmp.path();
  auto r = runProgram(argv, options);
  EXPECT_FALSE(r.timedOut);
  // A status of -1 skips this check. join uses it, since its status depends on what it finds in an
  // empty directory.
  if (c.status >= 0) {
    EXPECT_EQ(r.status, c.status) << r.err;
  }
  if (c.err != "*") {
    EXPECT_EQ(r.err, c.err);
  }
  // For each listed file: nullopt means it must not exist, "*" means it must exist with any
  // content, and anything else is its exact content.
  for (auto& [file, content] : c.files) {
    std::string path = tmp / file;
    if (!content) {
      EXPECT_FALSE(fs::exists(path)) << file;
    } else {
      // ASSERT ends the test here, so readFile is never called on a path that is absent.
      ASSERT_TRUE(fs::exists(path)) << file;
      if (*content != "*") {
        EXPECT_EQ(readFile(path), *content) << file;
      }
    }
  }
}

const std::map<std::string, std::optional<std::string>> kNoTest;

// The record cases pin down the parsing. A --part that is not a non-negative number writes no part
// file, yet record still exits 0. --start-ms accepts "1.5e3" as 1500 but stores 0 for " 10" and
// "inf". The token after --dir becomes the directory even when it is "--part", and that same token
// is also read as the --part option with value 2. compact and inspect create no directory, while
// join does. The test names come from the case names.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, EntryTest,
    ::testing::Values(
        EntryCase{"NoArguments", {}, {}, 1, kUsage, {}},
        EntryCase{"RecordAlone", {"record"}, {}, 1, kUsage, {}},
        EntryCase{"RecordDirWithoutValue", {"record", "--dir"}, {}, 1, kUsage, {}},
        EntryCase{"UnknownCommand", {"play", "--dir", "@/r"}, {}, 1, kUsage, {{"r", std::nullopt}}},
        EntryCase{"OptionsInAnyOrder",
                  {"record", "--part", "2", "--start-ms", "750", "--dir", "@/r"},
                  {},
                  0,
                  "*",
                  {{"r/part.2.json", "{\"startMs\":750}"}}},
        EntryCase{"FractionalStart",
                  {"record", "--dir", "@/r", "--part", "3", "--start-ms", "1.5e3"},
                  {},
                  0,
                  "*",
                  {{"r/part.3.json", "{\"startMs\":1500}"}}},
        EntryCase{"PartNotANumber",
                  {"record", "--dir", "@/r", "--part", "x"},
                  {},
                  0,
                  "*",
                  {{"r", "*"}, {"r/part.x.json", std::nullopt}, {"r/part.0.json", std::nullopt}}},
        EntryCase{"NegativePart",
                  {"record", "--dir", "@/r", "--part", "-1"},
                  {},
                  0,
                  "*",
                  {{"r/part.-1.json", std::nullopt}, {"r/part.0.json", std::nullopt}}},
        EntryCase{"DirTakesTheNextArgument",
                  {"record", "--dir", "--part", "2"},
                  {},
                  0,
                  "*",
                  {{"--part", "*"}, {"--part/part.2.json", "{\"startMs\":0}"}}},
        EntryCase{"LeadingSpaceInStart",
                  {"record", "--dir", "@/r", "--part", "1", "--start-ms", " 10"},
                  {},
                  0,
                  "*",
                  {{"r/part.1.json", "{\"startMs\":0}"}}},
        EntryCase{"InfiniteStartIsZero",
                  {"record", "--dir", "@/r", "--part", "1", "--start-ms", "inf"},
                  {},
                  0,
                  "*",
                  {{"r/part.1.json", "{\"startMs\":0}"}}},
        EntryCase{"CompactWithoutOut",
                  {"compact", "--dir", "@/A", "x"},
                  {},
                  1,
                  "compact: --out is required\n",
                  {{"A", std::nullopt}}},
        EntryCase{"InspectNeverCreatesItsDirectory",
                  {"inspect", "--dir", "@/X", "x"},
                  {},
                  0,
                  "",
                  {{"X", std::nullopt}}},
        EntryCase{"JoinCreatesItsDirectory", {"join", "--dir", "@/J"}, {}, -1, "*", {{"J", "*"}}},
        EntryCase{"SpeechClockRateNotANumber", {"speech-clock", "abc"}, {}, 1, kUsage, {}},
        EntryCase{"WriterProbeWithoutTesting",
                  {"writer-probe", "--dir", "@/w", "--me", "a", "--them", "b"},
                  {},
                  1,
                  "writer-probe requires TAVLO_AUDIO_TEST=1 and fixture paths\n",
                  {{"w", std::nullopt}}},
        EntryCase{"WriterProbeTestingTrueIsNotSet",
                  {"writer-probe", "--dir", "@/w", "--me", "a", "--them", "b"},
                  {{"TAVLO_AUDIO_TEST", "true"}},
                  1,
                  "writer-probe requires TAVLO_AUDIO_TEST=1 and fixture paths\n",
                  {{"w", std::nullopt}}},
        EntryCase{"WriterProbeWithoutFixtures",
                  {"writer-probe", "--dir", "@/w", "--me", "a"},
                  {{"TAVLO_AUDIO_TEST", "1"}},
                  1,
                  "writer-probe requires TAVLO_AUDIO_TEST=1 and fixture paths\n",
                  {{"w", std::nullopt}}},
        EntryCase{"DecodeMissingFile", {"decode", "@/missing.m4a"}, {}, 1, "*", {}}),
    [](const auto& info) { return info.param.name; });

// The error names the relative path exactly as typed, not a resolved one, and nothing reaches
// standard output.
TEST(Entry, DecodeMissingFileNamesThePathAsTyped) {
  auto r = runProgram({TAVLO_AUDIO_BIN, "decode", "no/such.m4a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "can't read no/such.m4a\n");
  EXPECT_EQ(r.out, "");
}

// The order is: drop the line feed, then drop only one carriage return right before it, then trim
// spaces and tabs. Other carriage returns are not trimmed. For example, "pause \r \n" loses its
// line feed, ends in a space rather than a carriage return, and trims to "pause \r".
TEST(Entry, CommandOfALineOfStandardInput) {
  using namespace std::string_literals;
  struct Case {
    std::string line;
    std::optional<std::string> command;
  } cases[] = {
      {"pause\n", "pause"},                      // the line feed ends the line
      {"pause\r\n", "pause"},                    // so does a carriage return before it
      {"pause\r\r\n", "pause\r"},                // but only one
      {"pause \r \n", "pause \r"},               // one right before the line feed
      {"\rpause\n", "\rpause"},                  // and nowhere else
      {"pause", "pause"},                        // the last line, without its line feed
      {"pause\r", "pause"},                      // or with its carriage return only
      {" \tpause \t\r\n", "pause"},              // spaces and tabs at both ends go
      {"mic    ABC-123  \n", "mic    ABC-123"},  // inner ones stay
      {"pa\0use\n"s, "pa\0use"s},                // as does any other byte
      {"\n", std::nullopt},                      // empty lines are no command
      {"\r\n", std::nullopt},                    //
      {" \t \r\n", std::nullopt},                //
      {"", std::nullopt},                        //
      {"\r\r\n", "\r"},                          // the one left over is a command
  };
  // PrintToString escapes the line, so carriage returns and NUL bytes are visible in a failure
  // message.
  for (auto& c : cases) EXPECT_EQ(commandOf(c.line), c.command) << testing::PrintToString(c.line);
}

// "\n" and "  \r\n" yield nothing, "resume\r\r\n" keeps one carriage return, and the final "stop"
// arrives with no line feed after it.
TEST(Entry, ReadsEveryCommandOfAStreamInOrder) {
  const std::string input = "pause\r\n\n  \r\nresume\r\r\nmic auto\nstop";
  // fmemopen takes a non-const buffer; the stream is only read, as mode "r" says.
  FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  ASSERT_NE(in, nullptr);
  std::vector<std::string> commands;
  readCommandLines(in, [&](std::string c) { commands.push_back(std::move(c)); });
  // readCommandLines returns only at the end of the stream, so the stream can be closed here.
  std::fclose(in);
  EXPECT_EQ(commands, (std::vector<std::string>{"pause", "resume\r", "mic auto", "stop"}));
}

// The program's own reader: a line with two carriage returns keeps one and is
// no command; one carriage return is the terminator's.
TEST(Entry, RecordLogsALineWithAStrayCarriageReturnAsUnknown) {
  TempDir tmp;
  test::RunOptions options;
  options.input = "PAUSE\r\npause\r\r\n \tpause\t\r\nresume\r\n";
  auto r = runProgram({TAVLO_AUDIO_SIM_BIN, "record", "--dir", tmp / "r"}, options);
  EXPECT_EQ(r.status, 0);
  // Matching is case-sensitive, so PAUSE is unknown. The carriage return that stays in "pause\r"
  // is printed raw. The trimmed " \tpause\t" and resume are accepted and log nothing.
  EXPECT_EQ(r.err, "unknown command: PAUSE\nunknown command: pause\r\n");
}

// Microphone permission answers of the platform, as the simulated backend
// plays them.
TEST(Entry, DeniedMicrophoneWarnsAndRecordsOn) {
  TempDir tmp;
  test::RunOptions options;
  options.env["TAVLO_SIM_MIC_AUTH"] = "2";
  auto r = runProgram({TAVLO_AUDIO_SIM_BIN, "record", "--dir", tmp / "r"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("no microphone access: allow it in the desktop's privacy settings\n"),
            std::string::npos)
      << r.err;
  // rfind with position 0 passes only when the warning is the very first line of standard output.
  EXPECT_EQ(r.out.rfind("{\"code\":\"no-mic\",\"t\":\"warn\"}\n", 0), 0u) << r.out;
}

TEST(Entry, RefusedMicrophoneWarnsWithoutLogLine) {
  TempDir tmp;
  test::RunOptions options;
  options.env["TAVLO_SIM_MIC_AUTH"] = "0";
  options.env["TAVLO_SIM_MIC_ANSWER"] = "no";
  auto r = runProgram({TAVLO_AUDIO_SIM_BIN, "record", "--dir", tmp / "r"}, options);
  EXPECT_EQ(r.status, 0);
  // This backend setting gives no standard-error message, yet it gives the same first warning line
  // on standard output.
  EXPECT_EQ(r.err.find("no microphone access"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.rfind("{\"code\":\"no-mic\",\"t\":\"warn\"}\n", 0), 0u) << r.out;
}

}  // namespace
}  // namespace tavlo
