// The status page: the figures it shows from a given snapshot, outside text that comes out
// escaped, nothing it would load from elsewhere, the bounded history Metrics keeps for it, and
// the listener serving it at / with its headers.

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "holders/figures.hpp"
#include "holders/status_page.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2025-05-01 12:00:00 UTC.
const system_clock::time_point kNow = system_clock::from_time_t(1746100800);

// Counts matches by restarting the search one character after each hit, so overlapping matches
// would count too.
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each time is an offset from kNow, which is also the snapshot's own clock, so the ages and UTC
// times on the page are the same at every run.
holders::StatusSnapshot Sample() {
  holders::StatusSnapshot s;
  s.chainID = 421614;
  s.now = kNow;
  s.health = "ok";
  s.healthy = true;
  // The three block figures are separate fields; when changing one, keep 1,000,012 - 1,000,000 =
  // 12 in step by hand.
  s.headBlock = 1'000'012;
  s.lastScannedBlock = 1'000'000;
  s.lagBlocks = 12;
  s.lastSuccess = kNow - 4s;
  s.pollPeriod = 10s;
  // The fields are name, holders, last refresh, its duration and unread balances. The 65 s age
  // must show as "1 min ago", so ages round down to the unit shown. ytLP has been neither counted
  // nor refreshed, which gives the dash and "never".
  s.tokens = {{"YT-A", 1234, kNow - 65s, 1500ms, 0},
              {"YT-B", 7, kNow - 3h, 250ms, 2},
              {"ytLP", std::nullopt, std::nullopt, std::nullopt, 0}};
  // Oldest first, the order Status() returns. The longest scan, 95 s, sets the chart's axis: it
  // rounds up to 100 s, hence the labels "1 min 40 s" and, at half height, "50 s".
  s.scans = {{"initial", "ok", 95s, kNow - 40s},
             {"incremental", "error", 2s, kNow - 30s},
             {"incremental", "skipped", 0ns, kNow - 20s},
             {"incremental", "ok", 1200ms, kNow - 10s}};
  s.errors = {{kNow - 30s, "incremental scan failed: connection refused"}};
  return s;
}

TEST(StatusPage, HoldsTheFigures) {
  const std::string page = holders::RenderStatusPage(Sample());
  // Fragments are searched for one by one, so their order on the page is not checked. Where one
  // includes the closing "<" of its element, it pins the end of the value: "12<" does not match
  // 1234.
  const std::vector<std::string> expected = {
      R"(<meta charset="utf-8">)",
      R"(<meta http-equiv="refresh" content="10">)",
      R"(id="chain-id">421614<)",
      R"(id="head-block">1000012<)",
      R"(id="last-scanned">1000000<)",
      R"(id="lag">12<)",
      R"(id="health" class="badge ok">ok<)",
      R"(id="last-success">4 s ago<)",
      // Token rows: holders, last refresh (time and age), its duration, unread balances.
      "<td><b>YT-A</b></td><td class=\"num\">1234</td>"
      "<td class=\"when\">2025-05-01 11:58:55 UTC (1 min ago)</td>"
      "<td class=\"num\">1.5 s</td><td class=\"num\">0</td>",
      "<td><b>YT-B</b></td><td class=\"num\">7</td>"
      "<td class=\"when\">2025-05-01 09:00:00 UTC (3 h ago)</td>"
      "<td class=\"num\">250 ms</td><td class=\"num\">2</td>",
      "<td><b>ytLP</b></td><td class=\"num\">—</td><td class=\"when\">never</td>",
      // The chart: its axis rounded up from the longest scan, and each bar's tooltip.
      R"(<svg id="scan-chart")",
      ">1 min 40 s</text>",
      ">50 s</text>",
      "<title>initial scan, ok, 1 min 35 s, 2025-05-01 11:59:20 UTC</title>",
      "<title>incremental scan, error, 2 s, 2025-05-01 11:59:30 UTC</title>",
      "ok 2",
      "error 1",
      "skipped 1",
      "last: incremental ok in 1.2 s, 10 s ago",
      // The error list, newest first.
      "2025-05-01 11:59:30 UTC<br><span class=\"muted\">30 s ago</span>",
      "incremental scan failed: connection refused",
  };
  for (const std::string& text : expected) {
    EXPECT_NE(page.find(text), std::string::npos) << "missing: " << text << "\n" << page;
  }
  // One bar per scan, the skipped one of zero length included. The space after "bar" means that a
  // second class, the outcome, follows.
  EXPECT_EQ(Count(page, "<rect class=\"bar "), 4u);
  EXPECT_EQ(Count(page, "<rect class=\"bar error\""), 1u);
  EXPECT_EQ(page.find("No error since"), std::string::npos);
}

TEST(StatusPage, SaysWhatIsNotKnownYet) {
  // Every field not set here keeps its default, as right after a start. The "badge bad" expected
  // below relies on healthy being false by default.
  holders::StatusSnapshot s;
  s.chainID = 1;
  s.now = kNow;
  s.health = "waiting";
  const std::string page = holders::RenderStatusPage(s);
  for (const std::string text :
       {R"(id="health" class="badge bad">waiting<)", R"(id="head-block">—<)", R"(id="lag">—<)",
        "no scan succeeded yet", "No token counted yet.", "No scan has finished yet.",
        "No error since the service started."}) {
    EXPECT_NE(page.find(text), std::string::npos) << "missing: " << text;
  }
  // Without a finished scan the chart is left out altogether, not drawn empty.
  EXPECT_EQ(page.find("<svg"), std::string::npos);
}

// Error texts and token names come from nodes, databases and the registry: whatever they hold
// comes out as text, never as markup or as an attribute of the page's own.
TEST(StatusPage, EscapesHostileText) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // The third case holds an ampersand that already looks escaped: "&amp;" must become "&amp;amp;",
  // so that the reader sees the original characters. In the last one the control bytes 0x07 and
  // 0x1b are dropped, while the printable "[31m" after the second stays.
  const Case cases[] = {
      {"</td><script>alert(1)</script>", "&lt;/td&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {R"(x" onmouseover="alert(1))", "x&quot; onmouseover=&quot;alert(1)"},
      {"it's <b>&amp;", "it&#39;s &lt;b&gt;&amp;amp;"},
      {"<svg onload=alert(1)>", "&lt;svg onload=alert(1)&gt;"},
      {"bell\x07 escape\x1b[31m nul", "bell escape[31m nul"},
  };
  for (const Case& c : cases) {
    holders::StatusSnapshot s = Sample();
    // Replacing both lists leaves the text exactly two places to appear in, which is what the
    // count of 2 below relies on.
    s.errors = {{kNow, c.text}};
    s.tokens = {{c.text, 1, kNow, 1s, 0}};
    const std::string page = holders::RenderStatusPage(s);
    EXPECT_EQ(Count(page, c.escaped), 2u) << c.text;  // the error row and the token row
    // Each case holds at least one character that must change, so finding the raw text would mean
    // that some place skipped the escaping.
    EXPECT_EQ(page.find(c.text), std::string::npos) << c.text;
    EXPECT_EQ(page.find("<script"), std::string::npos) << c.text;
    EXPECT_EQ(page.find("onmouseover=\""), std::string::npos) << c.text;
  }
  EXPECT_EQ(holders::EscapeHtml(R"(&<>"')"), "&amp;&lt;&gt;&quot;&#39;");
}

// A page that loads nothing: no script, no outside address, no source of anything, no style
// sheet or font of elsewhere.
TEST(StatusPage, IsSelfContained) {
  // The sample fills the token table, the chart and the error list, so their markup is searched
  // too. The page's own "http-equiv" does not trip "http:", as a hyphen follows the "http".
  const std::string page = holders::RenderStatusPage(Sample());
  for (const std::string_view banned : {"http:", "https:", "src=", "<script", "<link", "url(",
                                        "@import", "<img", "<iframe", "<object", "href=\"//"}) {
    EXPECT_EQ(page.find(banned), std::string::npos) << banned;
  }
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(page.ends_with("</html>\n"));
}

TEST(StatusPage, BoundTextCutsOnACharacterBoundary) {
  struct Case {
    std::string text;
    size_t max;
    std::string bounded;
  };
  // The limit counts bytes, and the ellipsis comes on top of it. A text of exactly the limit is
  // unchanged. With 节点节点 and a limit of 8, two characters take 6 bytes and a third would need 9,
  // so the cut falls back to 6.
  const Case cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"abcdefghijk", 10, "abcdefghij…"},
      {"abcdefgh节点", 10, "abcdefgh…"},  // 节 is 3 bytes: not split
      {"节点", 6, "节点"},
      {"节点节点", 6, "节点…"},
      {"节点节点", 8, "节点…"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(holders::BoundText(c.text, c.max), c.bounded) << c.text << " " << c.max;
  }
}

// What Metrics keeps for the page stays bounded however long the service runs, and its health
// is the /healthz verdict.
TEST(Metrics, StatusKeepsTheLastScansErrorsAndRefreshes) {
  holders::Figures m(421614);
  m.SetPollPeriod(10s);
  m.InitialScanStarted();
  // The index serves as duration, time and source of kind and outcome, so an entry that is kept
  // tells which call it came from.
  for (int i = 0; i < 100; ++i) {
    m.ScanDone(i % 7 == 0 ? "initial" : "incremental", i % 5 == 0 ? "error" : "ok",
               std::chrono::milliseconds(i), kNow + std::chrono::seconds(i));
  }
  for (int i = 0; i < 50; ++i)
    m.RecordError(fmt::format("error {}", i), kNow + std::chrono::seconds(i));
  // Far over the byte limit, with a tail that must be cut off. It is the 51st error and the
  // newest, so it takes one place in the list and "error 49" down to "error 41" take the other
  // nine.
  m.RecordError(std::string(100'000, 'x') + "<tail>", kNow + 60s);
  // YT-B is set before YT-A but expected after it, so the list does not follow the order of calls.
  // YT-B gets no refresh, which leaves its refresh time empty.
  m.SetHolders("YT-B", 3);
  m.RefreshDone("YT-A", 1500ms, 2, kNow + 70s);
  m.SetHolders("YT-A", 12);
  m.RefreshDone("0xdeadbeefdeadbeefdeadbeefdeadbeefdeadbeef", 1s, 0, kNow);  // counts as "other"
  m.SetHead(120);
  m.SetLastScanned(100);
  // This call sets the age that health is judged by. The scan recorded as "ok" at kNow + 99 s does
  // not: counted from there, the verdict at kNow + 111 s would still be "ok".
  m.ScanSucceeded(kNow + 80s);

  const holders::StatusSnapshot s = m.Status(kNow + 90s);
  EXPECT_EQ(s.chainID, 421614);
  EXPECT_EQ(s.health, "ok");
  EXPECT_TRUE(s.healthy);
  EXPECT_EQ(s.lagBlocks, 20u);
  // An ASSERT, because front() and back() below are undefined on an empty list. Keeping 30 of 100
  // scans leaves indexes 70 to 99.
  ASSERT_EQ(s.scans.size(), holders::kStatusScans);
  EXPECT_EQ(s.scans.front().took, 70ms);  // the last 30 of 100, oldest first
  EXPECT_EQ(s.scans.back().took, 99ms);
  EXPECT_EQ(s.scans.back().at, kNow + 99s);
  EXPECT_EQ(s.scans.front().kind, "initial");   // 70 % 7 == 0
  EXPECT_EQ(s.scans.front().outcome, "error");  // 70 % 5 == 0
  ASSERT_EQ(s.errors.size(), holders::kStatusErrors);
  EXPECT_EQ(s.errors.front().at, kNow + 60s);  // newest first
  // The 3 extra bytes are the ellipsis in UTF-8.
  EXPECT_LE(s.errors.front().text.size(), holders::kStatusErrorBytes + 3);
  EXPECT_TRUE(s.errors.front().text.ends_with("…"));
  EXPECT_EQ(s.errors.back().text, "error 41");
  ASSERT_EQ(s.tokens.size(), 3u);
  EXPECT_EQ(s.tokens[0].name, "YT-A");
  EXPECT_EQ(s.tokens[0].holders, 12u);
  EXPECT_EQ(s.tokens[0].lastRefresh, kNow + 70s);
  EXPECT_EQ(s.tokens[0].lastRefreshTook, 1500ms);
  EXPECT_EQ(s.tokens[0].lastBalanceErrors, 2u);
  EXPECT_EQ(s.tokens[1].name, "YT-B");
  EXPECT_FALSE(s.tokens[1].lastRefresh.has_value());
  EXPECT_EQ(s.tokens[2].name, "other");

  // The same verdict as /healthz at every moment: fresh, then stale, then as a standby.
  for (const auto& [at, word] : {std::pair{kNow + 90s, "ok"}, std::pair{kNow + 111s, "stale"}}) {
    // The last success is at kNow + 80 s and the poll period 10 s. At 90 s its age is one period;
    // at 111 s it is 31 s, past three periods, and the verdict turns stale.
    EXPECT_EQ(m.Status(at).health, word);
    EXPECT_NE(m.Health(at).second.find(fmt::format(R"("status":"{}")", word)), std::string::npos);
    EXPECT_EQ(m.Status(at).healthy, m.Health(at).first);
  }
  m.SetLeader(false);
  // The last success is 420 s old here, which would be stale for a leader; standby takes
  // precedence.
  EXPECT_EQ(m.Status(kNow + 500s).health, "standby");
}

TEST(Listener, ServesTheStatusPageWithItsHeaders) {
  holders::Figures m(421614);
  m.SetHolders("YT-A", 5);
  m.RecordError("</td><script>alert(1)</script>");
  // Port 0 lets the system pick a free port, so the real one has to be read back from Address().
  auto listener = metrics::Listener::Start("127.0.0.1:0", holders::Routes(m));
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  const std::string address = (*listener)->Address();

  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context io;
  boost::beast::tcp_stream stream(io);
  // The last colon separates host from port.
  const size_t colon = address.rfind(':');
  stream.connect(
      asio::ip::tcp::endpoint(asio::ip::make_address(address.substr(0, colon)),
                              static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))));
  stream.expires_after(10s);
  // The query string must not keep the request from reaching the page at "/". The 11 stands for
  // HTTP/1.1, which requires the Host header set next.
  http::request<http::empty_body> request(http::verb::get, "/?from=test", 11);
  request.set(http::field::host, "test");
  http::write(stream, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);

  EXPECT_EQ(response.result_int(), 200u);
  // A header that is absent reads as an empty string, so the comparisons below fail with a plain
  // message.
  const auto headerOf = [&](std::string_view name) {
    const auto value = response[boost::beast::string_view(name.data(), name.size())];
    return std::string(value.data(), value.size());
  };
  EXPECT_EQ(headerOf("Content-Type"), "text/html; charset=utf-8");
  const std::string policy = headerOf("Content-Security-Policy");
  // Only the start is compared, so more directives may follow. With no script-src, scripts fall
  // under default-src 'none' and the browser runs none.
  EXPECT_TRUE(policy.starts_with("default-src 'none'; style-src 'unsafe-inline'")) << policy;
  EXPECT_EQ(policy.find("script-src"), std::string::npos);
  EXPECT_EQ(headerOf("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(headerOf("Cache-Control"), "no-store");
  const std::string& body = response.body();
  EXPECT_NE(body.find(R"(id="chain-id">421614<)"), std::string::npos);
  EXPECT_NE(body.find("<td><b>YT-A</b></td><td class=\"num\">5</td>"), std::string::npos);
  // The error recorded before the start must arrive escaped through the real route as well, not
  // just from RenderStatusPage.
  EXPECT_NE(body.find("&lt;/td&gt;&lt;script&gt;"), std::string::npos);
  EXPECT_EQ(body.find("<script"), std::string::npos);
}

}  // namespace
