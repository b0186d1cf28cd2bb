/*
 * Tests locale matching and parsing directly, and the locale inventory and install commands
 * through the sim speech platform. Table rows give a request, the offered identifiers and the
 * expected match. InventoryTest runs a command under output capture and returns its single JSON
 * event; InstallTable checks that event together with the install request, download and reserve
 * counts the command caused.
 */
#include "speech/locale.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/sim/speech.h"
#include "speech/commands.h"
#include "tests/support/output_capture.h"
#include "tests/support/tone_files.h"

namespace tavlo {
namespace {

// One matching row: the requested id, the offered ids and the id expected back.
struct MatchCase {
  const char* requested;
  std::vector<const char*> in;
  const char* want;  // nullptr: nothing
};

class SpeechLocaleTable : public ::testing::TestWithParam<MatchCase> {};

TEST_P(SpeechLocaleTable, PicksTheBestInstalledLocale) {
  const MatchCase& c = GetParam();
  std::vector<Locale> in;
  // Offered ids go through localeOf too, so they are normalised the same way as the request.
  for (const char* id : c.in) in.push_back(localeOf(id));
  auto got = speechLocale(c.requested, in);
  if (!c.want) {
    EXPECT_FALSE(got) << got->bcp47();
  } else {
    ASSERT_TRUE(got) << c.requested;
    EXPECT_EQ(got->bcp47(), c.want);
  }
}

const std::vector<const char*> kEnglish = {"en-US", "en-GB", "en-AU"};

INSTANTIATE_TEST_SUITE_P(
    Matching, SpeechLocaleTable,
    ::testing::Values(MatchCase{"en-US", {}, nullptr}, MatchCase{"en-us", kEnglish, "en-US"},
                      MatchCase{"EN-US", kEnglish, "en-US"}, MatchCase{"en_us", kEnglish, "en-US"},
                      MatchCase{"en-IN", kEnglish, "en-AU"}, MatchCase{"en", kEnglish, "en-AU"},
                      MatchCase{"fr-FR", kEnglish, nullptr},
                      MatchCase{"de-CH", {"de-DE", "de-AT"}, "de-AT"},
                      MatchCase{"", kEnglish, nullptr}, MatchCase{"123", kEnglish, nullptr},
                      MatchCase{"zh-Hant-TW", {"zh-Hans-CN", "zh-Hant-TW"}, "zh-Hant-TW"},
                      MatchCase{"zh-TW", {"zh-CN", "zh-Hant-TW"}, "zh-Hant-TW"}));

TEST(Locale, ReadsAndWritesBcp47) {
  // Separators and letter case are normalised, text after a dot or @ is dropped, scripts, numeric
  // regions and variants are kept, and an input with no language gives an empty identifier.
  for (auto [in, out] : std::vector<std::pair<const char*, const char*>>{
           {"en-US", "en-US"},
           {"EN_us", "en-US"},
           {"pt_BR.UTF-8", "pt-BR"},
           {"de_DE@euro", "de-DE"},
           {"zh-hant-tw", "zh-Hant-TW"},
           {"es-419", "es-419"},
           {"sl-rozaj-biske", "sl-rozaj-biske"},
           {"", ""},
           {"-US", ""},
       })
    EXPECT_EQ(localeOf(in).bcp47(), out) << in;
}

// The model inventory commands, on the simulated framework.
class InventoryTest : public ::testing::Test {
 protected:
  void TearDown() override { setSimSpeech({}); }

  // Fails the calling test if the command logs anything or emits other than one event; returns
  // null JSON when there is none so callers can still index the result.
  static nlohmann::json answer(const std::function<void()>& command) {
    test::OutputCapture capture(testProcess());
    command();
    auto out = capture.take();
    EXPECT_TRUE(out.logs.empty());
    EXPECT_EQ(out.events.size(), 1u);
    return out.events.empty() ? nlohmann::json() : out.events[0];
  }
};

TEST_F(InventoryTest, ListsSupportedAndInstalledSorted) {
  SimSpeech sim;
  sim.supported = {"fr-FR", "en-US", "de-DE"};
  sim.installed = {"fr-FR", "de-DE"};
  setSimSpeech(sim);
  EXPECT_EQ(answer(printSpeechLocales), nlohmann::json({{"available", true},
                                                        {"supported", {"de-DE", "en-US", "fr-FR"}},
                                                        {"installed", {"de-DE", "fr-FR"}}}));
  // With nothing installed the list is expected to be an empty array.
  sim.installed = {};
  setSimSpeech(sim);
  EXPECT_EQ(answer(printSpeechLocales)["installed"], nlohmann::json::array());
}

// One install row: the request, the sim setup, the expected answer and the counts the command
// should cause.
struct InstallCase {
  const char* name;
  std::optional<std::string> requested;
  SimSpeech sim;
  bool installed;
  SimCounts counts;  // starts unused
};

class InstallTable : public InventoryTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallTable, AnswersWhatIsInstalledAtTheEnd) {
  const InstallCase& c = GetParam();
  setSimSpeech(c.sim);
  EXPECT_EQ(answer([&] { installSpeechLocale(c.requested); }),
            nlohmann::json({{"installed", c.installed}}));
  // Only the three install counts are compared; the row's starts count is ignored.
  SimCounts n = simCounts();
  EXPECT_EQ(n.installRequests, c.counts.installRequests);
  EXPECT_EQ(n.downloads, c.counts.downloads);
  EXPECT_EQ(n.reserves, c.counts.reserves);
}

// Builds a sim with the given supported, installed and downloadable ids and the request and
// download failure switches.
SimSpeech withModels(std::vector<std::string> supported, std::vector<std::string> installed,
                     std::vector<std::string> downloadable = {}, bool requestFails = false,
                     bool downloadFails = false) {
  SimSpeech s;
  s.supported = std::move(supported);
  s.installed = std::move(installed);
  s.downloadable = std::move(downloadable);
  s.requestFails = requestFails;
  s.downloadFails = downloadFails;
  return s;
}

// No request or an unsupported one answers false; an installed model matched ignoring case answers
// true; a missing model answers true only when it can be downloaded and neither the request nor
// the download fails.
INSTANTIATE_TEST_SUITE_P(
    Install, InstallTable,
    ::testing::Values(
        InstallCase{"NoLocale", std::nullopt, withModels({"en-US"}, {}), false, {0, 0, 0, 0}},
        InstallCase{"Unsupported", "fr-FR", withModels({"en-US"}, {}), false, {0, 0, 0, 0}},
        InstallCase{
            "AlreadyInstalled", "en-us", withModels({"en-US"}, {"en-US"}), true, {0, 0, 0, 1}},
        InstallCase{"Downloaded",
                    "en_GB",
                    withModels({"en-GB", "en-US"}, {}, {"en-GB"}),
                    true,
                    {0, 1, 1, 1}},
        InstallCase{"NothingToDownload", "en-US", withModels({"en-US"}, {}), false, {0, 1, 0, 1}},
        InstallCase{"RequestFails",
                    "en-US",
                    withModels({"en-US"}, {}, {"en-US"}, true),
                    false,
                    {0, 1, 0, 1}},
        InstallCase{"DownloadFails",
                    "en-US",
                    withModels({"en-US"}, {}, {"en-US"}, false, true),
                    false,
                    {0, 1, 1, 1}},
        // A request resolves against supported locales: en-IN installs en-GB.
        InstallCase{"NearestRegion",
                    "en-IN",
                    withModels({"en-US", "en-GB"}, {}, {"en-GB"}),
                    true,
                    {0, 1, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavlo
