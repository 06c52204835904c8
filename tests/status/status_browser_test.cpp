// The status page as a browser shows it: Debian's headless Chromium loads GET / from a real
// listener serving real Metrics, under the page's own Content-Security-Policy. The DOM it
// builds must hold the figures and the chart, outside text must stay text, and a screenshot
// is written to the build folder (artefacts/status-page.png) for a person to look at.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "holders/figures.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

const std::filesystem::path kBrowser = "/usr/bin/chromium-headless-shell";
// A browser that hangs is killed after this.
constexpr auto kBrowserLimit = 60s;

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs the browser on `url` with `args` (its output is the result); a profile of its own in a
// temporary folder, so that nothing is read from or left in the user's home.
testsupport::RunResult Browse(const std::string& url, std::vector<std::string> args) {
  const testsupport::TempDir profile;
  std::vector<std::string> argv = {
      kBrowser.string(), "--no-sandbox",      "--disable-gpu",
      "--no-first-run",  "--hide-scrollbars", "--user-data-dir=" + profile.path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  return testsupport::Run({.argv = argv, .env = {{"HOME", profile.path().string()}}},
                          kBrowserLimit);
}

// A service some minutes into its run: four tokens refreshed, the last 30 ticks (blocks found
// on some, none on others), one failed on a rate-limited node.
void RecordARealisticRun(holders::Figures& m, system_clock::time_point now) {
  m.SetPollPeriod(10s);
  m.InitialScanStarted();
  m.SetLeader(true);
  m.SetHead(9'871'244);
  m.SetLastScanned(9'871'232);
  struct Token {
    const char* name;
    uint64_t holders;
    std::chrono::milliseconds took;
    std::chrono::seconds ago;
  };
  for (const Token& t : {Token{"YT-A", 1284, 2310ms, 14s}, Token{"YT-B", 342, 870ms, 13s},
                         Token{"YT-C", 57, 240ms, 13s}, Token{"ytLP", 918, 1650ms, 12s}}) {
    m.SetHolders(t.name, t.holders);
    m.RefreshDone(t.name, t.took, 0, now - t.ago);
  }
  for (int i = 0; i < 30; ++i) {
    const auto at = now - std::chrono::seconds(10 * (30 - i)) + 3s;
    // Ticks that found new blocks take seconds (logs, balances); the others a round trip.
    const bool newBlocks = i % 3 == 0 || i % 7 == 2;
    const auto took = newBlocks ? std::chrono::milliseconds(1800 + (i * 373) % 2600)
                                : std::chrono::milliseconds(60 + (i * 37) % 90);
    if (i == 21) {
      m.ScanDone("incremental", "error", 5200ms, at);
      m.RecordError(
          "incremental scan failed: eth_getLogs: HTTP 429 Too Many Requests "
          "(rate limited by the node; retried 3 times)",
          at);
      continue;
    }
    m.ScanDone("incremental", "ok", took, at);
    m.ScanSucceeded(at);
  }
}

std::string Url(const metrics::Listener& listener) {
  return "http://" + listener.Address() + "/";
}

TEST(StatusBrowser, RendersTheFiguresAndTheChart) {
  ASSERT_TRUE(std::filesystem::exists(kBrowser))
      << kBrowser << " is missing: scripts/install-deps installs chromium-headless-shell";
  holders::Figures m(421614);
  RecordARealisticRun(m, system_clock::now());
  auto listener = metrics::Listener::Start("127.0.0.1:0", holders::Routes(m));
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();

  const auto dom = Browse(Url(**listener), {"--dump-dom"});
  ASSERT_EQ(dom.status, 0) << dom.err;
  const std::string& page = dom.out;
  for (const std::string text :
       {R"(id="chain-id">421614<)", R"(id="head-block">9871244<)", R"(id="last-scanned">9871232<)",
        R"(id="lag">12<)", R"(id="health" class="badge ok">ok<)",
        R"(<td><b>YT-A</b></td><td class="num">1284</td>)",
        R"(<td><b>YT-B</b></td><td class="num">342</td>)",
        R"(<td><b>YT-C</b></td><td class="num">57</td>)",
        R"(<td><b>ytLP</b></td><td class="num">918</td>)", R"(<svg id="scan-chart")",
        "HTTP 429 Too Many Requests"}) {
    EXPECT_NE(page.find(text), std::string::npos) << "missing: " << text << "\n" << page;
  }
  EXPECT_EQ(Count(page, "<rect class=\"bar "), 30u);
  EXPECT_EQ(Count(page, "<rect class=\"bar error\""), 1u);

  // The screenshot a person looks at; its PNG header says the window's size.
  const auto artefacts = testsupport::BinaryDir() / "artefacts";
  std::filesystem::create_directories(artefacts);
  const auto png = artefacts / "status-page.png";
  std::filesystem::remove(png);
  const auto shot =
      Browse(Url(**listener), {"--screenshot=" + png.string(), "--window-size=1200,900"});
  ASSERT_EQ(shot.status, 0) << shot.err;
  const std::string bytes = testsupport::ReadFile(png);
  ASSERT_GE(bytes.size(), 24u) << png;
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  const auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  EXPECT_EQ(be32(16), 1200u);
  EXPECT_EQ(be32(20), 900u);
  // A blank page compresses to a few kilobytes; text, tables and a chart do not.
  EXPECT_GT(bytes.size(), 20'000u);
  std::cout << "status page screenshot: " << png.string() << "\n";
}

// Outside text that tries to close the table cell and run a script, or load an image, shows as
// text in the browser's DOM: no element of it exists.
TEST(StatusBrowser, HostileErrorTextStaysText) {
  ASSERT_TRUE(std::filesystem::exists(kBrowser)) << kBrowser << " is missing";
  holders::Figures m(5);
  m.RecordError(
      "</td></tr></table><script>document.body.innerHTML='pwned'</script>"
      "<img src=x onerror=\"document.title='pwned'\"><b id=injected>bold</b>");
  auto listener = metrics::Listener::Start("127.0.0.1:0", holders::Routes(m));
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();

  const auto dom = Browse(Url(**listener), {"--dump-dom"});
  ASSERT_EQ(dom.status, 0) << dom.err;
  const std::string& page = dom.out;
  EXPECT_NE(page.find("&lt;/td&gt;&lt;/tr&gt;&lt;/table&gt;&lt;script&gt;"), std::string::npos)
      << page;
  EXPECT_NE(page.find(R"(id="chain-id">5<)"), std::string::npos) << page;
  for (const std::string_view element : {"<script", "<img", "id=\"injected\"", "<title>pwned"}) {
    EXPECT_EQ(page.find(element), std::string::npos) << element << "\n" << page;
  }
}

}  // namespace
