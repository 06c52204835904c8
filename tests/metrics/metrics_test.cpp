// The figures as Prometheus sees them: recorded through the public calls, scraped over loopback
// from a real listener, and read back whole by a strict reader of the text format; and the
// health verdict at chosen time points.

#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "holders/figures.hpp"
#include "tests/support/prometheus_text.hpp"

namespace {

using namespace std::chrono_literals;
using Labels = std::map<std::string, std::string>;
using testsupport::Exposition;

// Parses a page and reports a page that the reader refuses without ending the test: the caller
// then gets an empty Exposition. Lookups in it find nothing, which is why callers give value_or a
// fallback that their own check rejects.
Exposition Read(const std::string& page) {
  auto e = testsupport::ReadExposition(page);
  EXPECT_TRUE(e.has_value()) << e.error().Message() << "\n" << page;
  return e.value_or(Exposition{});
}

// The reader must refuse what Prometheus refuses, or its approval of a page means nothing.
TEST(Exposition, ReaderRefusesBrokenPages) {
  // Well-formed pieces from which the pages below are put together. The tail states a count of 2,
  // so a histogram that ends in it is valid only if its +Inf bucket is 2 as well.
  const std::string counter = "# HELP a_total A.\n# TYPE a_total counter\n";
  const std::string histogram = "# HELP h H.\n# TYPE h histogram\n";
  const std::string tail = "h_sum 1\nh_count 2\n";
  struct Case {
    std::string page;
    // Part of the expected error message; empty when the page must be accepted.
    std::string why;
  };
  // The first two pages are accepted, which shows that the shared pieces are valid and that the
  // later refusals come from the defect named beside them.
  const Case cases[] = {
      {counter + "a_total 1\n", ""},
      {histogram + "h_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\n" + tail, ""},
      {"a_total 1\n", "sample of no declared family"},
      {"# TYPE a_total counter\na_total 1\n", "family without HELP"},
      {"# HELP a A.\n# TYPE a counter\na 1\n", "counter not ending in _total"},
      {counter + "a_total{x=\"1\"} 1\n# HELP b B.\n# TYPE b gauge\nb 1\na_total 2\n",
       "not in one group"},
      {counter + "a_total{x=1} 1\n", "label without"},
      {counter + "a_total one\n", "invalid value"},
      {counter + "a_total 1", "does not end"},
      {histogram + "h_bucket{le=\"2\"} 1\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\n" + tail,
       "le not ascending"},
      {histogram + "h_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\n" + tail, "counts fall"},
      {histogram + "h_bucket{le=\"1\"} 2\n" + tail, "no le=\"+Inf\""},
      {histogram + "h_bucket{le=\"+Inf\"} 3\n" + tail, "_count missing or not"},
      {histogram + "h_bucket{le=\"+Inf\"} 2\nh_count 2\n", "no _sum"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto e = testsupport::ReadExposition(cases[i].page);
    if (cases[i].why.empty()) {
      EXPECT_TRUE(e.has_value()) << "case " << i << ": " << e.error().Message();
    } else {
      // Fatal, because the next check reads error(), which exists only when parsing failed.
      ASSERT_FALSE(e.has_value()) << "case " << i;
      EXPECT_NE(e.error().Message().find(cases[i].why), std::string::npos)
          << "case " << i << ": " << e.error().Message();
    }
  }
}

// Records a known set of events, fetches the page over HTTP and compares it sample by sample, then
// checks the families as a whole. The last part changes one gauge and scrapes again without HTTP.
TEST(Metrics, ScrapedPageIsValidExpositionWithTheRecordedFigures) {
  holders::Figures m(421614);
  // The lag is not recorded but derived from these two: 120 - 100 = 20.
  m.SetHead(120);
  m.SetLastScanned(100);
  m.SetHolders("YT-A", 3);
  m.SetHolders("ytLP", 7);
  // Counters add up per pair of token and operation: the inserts give 3 + 1 = 4, while the update
  // stays apart at 2.
  m.AddRowsWritten("YT-A", "insert", 3);
  m.AddRowsWritten("YT-A", "update", 2);
  m.AddRowsWritten("YT-A", "insert", 1);
  // The two incremental scans that ran add up to 0.15 + 40 = 40.15 s. The 0.15 s scan is first
  // counted in the 0.25 bucket and the 40 s scan in the 60 bucket, so the buckets, being
  // cumulative, go 0, 1, 1, 2.
  m.ScanDone("initial", "ok", 2s);
  m.ScanDone("incremental", "ok", 150ms);
  m.ScanDone("incremental", "error", 40s);
  m.ScanDone("incremental", "skipped", 1ms);
  // The last argument is the number of failed balance reads, which ends up in
  // balance_errors_total.
  m.RefreshDone("YT-A", 300ms, 2);
  // The counter separates outcomes, but the duration histogram has only the method as label, so
  // both eth_getLogs calls land in one series: 3 ms is within the 0.005 bound, and both are within
  // 0.025.
  m.RpcRequest("eth_getLogs", "ok", 20ms);
  m.RpcRequest("eth_getLogs", "refused_range", 3ms);
  m.RpcRequest("eth_call", "ok", 70s, 50);  // one batch of 50, slower than the last bucket
  m.DbStatement("insert", "ok");
  m.DbStatement("select", "error");
  // A fixed time in whole seconds, so that the exported timestamp can be compared with a constant.
  const auto success = std::chrono::system_clock::time_point(1700000000s);
  m.ScanSucceeded(success);

  // Port 0 lets the system pick a free port, so tests can run side by side; Address() tells which
  // one it was.
  auto listener = metrics::Listener::Start("127.0.0.1:0", holders::Routes(m));
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  auto reply = testsupport::HttpGet((*listener)->Address(), "/metrics");
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->contentType, "text/plain; version=0.0.4; charset=utf-8");
  const Exposition page = Read(reply->body);

  // The number given to the constructor comes back as the chain_id label of the block gauges.
  const Labels chain{{"chain_id", "421614"}};
  struct Case {
    std::string name;
    Labels labels;
    double value;
  };
  // A case that expects 0 also demands that the sample is there: known label combinations are
  // exported before their first event, and an absent sample fails the lookup. The poll interval of
  // 10 is the initial value, as this test does not set one.
  const Case cases[] = {
      {"holder_scanner_head_block", chain, 120},
      {"holder_scanner_last_scanned_block", chain, 100},
      {"holder_scanner_lag_blocks", chain, 20},
      {"holder_scanner_last_success_timestamp_seconds", {}, 1700000000},
      {"holder_scanner_poll_interval_seconds", {}, 10},
      // The last scan that ran; a skipped one leaves it.
      {"holder_scanner_last_scan_duration_seconds", {{"kind", "incremental"}}, 40},
      {"holder_scanner_last_scan_duration_seconds", {{"kind", "initial"}}, 2},
      {"holder_scanner_holders", {{"token", "YT-A"}}, 3},
      {"holder_scanner_holders", {{"token", "ytLP"}}, 7},
      {"holder_scanner_rows_written_total", {{"token", "YT-A"}, {"op", "insert"}}, 4},
      {"holder_scanner_rows_written_total", {{"token", "YT-A"}, {"op", "update"}}, 2},
      {"holder_scanner_scans_total", {{"kind", "initial"}, {"outcome", "ok"}}, 1},
      {"holder_scanner_scans_total", {{"kind", "initial"}, {"outcome", "error"}}, 0},
      {"holder_scanner_scans_total", {{"kind", "incremental"}, {"outcome", "ok"}}, 1},
      {"holder_scanner_scans_total", {{"kind", "incremental"}, {"outcome", "error"}}, 1},
      {"holder_scanner_scans_total", {{"kind", "incremental"}, {"outcome", "skipped"}}, 1},
      // A skipped scan has no duration: two observations, 0.15 s and 40 s.
      {"holder_scanner_scan_duration_seconds_count", {{"kind", "incremental"}}, 2},
      {"holder_scanner_scan_duration_seconds_sum", {{"kind", "incremental"}}, 40.15},
      {"holder_scanner_scan_duration_seconds_bucket", {{"kind", "incremental"}, {"le", "0.1"}}, 0},
      {"holder_scanner_scan_duration_seconds_bucket", {{"kind", "incremental"}, {"le", "0.25"}}, 1},
      {"holder_scanner_scan_duration_seconds_bucket", {{"kind", "incremental"}, {"le", "30"}}, 1},
      {"holder_scanner_scan_duration_seconds_bucket", {{"kind", "incremental"}, {"le", "60"}}, 2},
      {"holder_scanner_scan_duration_seconds_bucket", {{"kind", "incremental"}, {"le", "1800"}}, 2},
      {"holder_scanner_scan_duration_seconds_count", {{"kind", "initial"}}, 1},
      {"holder_scanner_refresh_duration_seconds_count", {{"token", "YT-A"}}, 1},
      {"holder_scanner_refresh_duration_seconds_sum", {{"token", "YT-A"}}, 0.3},
      {"holder_scanner_balance_errors_total", {{"token", "YT-A"}}, 2},
      {"holder_scanner_rpc_requests_total", {{"method", "eth_getLogs"}, {"outcome", "ok"}}, 1},
      {"holder_scanner_rpc_requests_total",
       {{"method", "eth_getLogs"}, {"outcome", "refused_range"}},
       1},
      {"holder_scanner_rpc_requests_total", {{"method", "eth_call"}, {"outcome", "ok"}}, 50},
      {"holder_scanner_rpc_request_duration_seconds_count", {{"method", "eth_getLogs"}}, 2},
      {"holder_scanner_rpc_request_duration_seconds_bucket",
       {{"method", "eth_getLogs"}, {"le", "0.005"}},
       1},
      {"holder_scanner_rpc_request_duration_seconds_bucket",
       {{"method", "eth_getLogs"}, {"le", "0.025"}},
       2},
      // The batch is one request, and 70 s lies beyond the last bound (60 s).
      {"holder_scanner_rpc_request_duration_seconds_count", {{"method", "eth_call"}}, 1},
      {"holder_scanner_rpc_request_duration_seconds_bucket",
       {{"method", "eth_call"}, {"le", "60"}},
       0},
      {"holder_scanner_rpc_request_duration_seconds_bucket",
       {{"method", "eth_call"}, {"le", "+Inf"}},
       1},
      {"holder_scanner_db_statements_total", {{"op", "insert"}, {"outcome", "ok"}}, 1},
      {"holder_scanner_db_statements_total", {{"op", "select"}, {"outcome", "error"}}, 1},
      {"holder_scanner_db_statements_total", {{"op", "update"}, {"outcome", "ok"}}, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto value = page.Value(c.name, c.labels);
    ASSERT_TRUE(value.has_value()) << "case " << i << ": " << value.error().Message();
    // Durations are summed as floating point, so 0.15 + 40 need not equal 40.15 to the last bit.
    EXPECT_NEAR(*value, c.value, 1e-9) << "case " << i << ": " << c.name;
  }

  // Families, their types, and nothing that is neither the service's nor the process's.
  const std::map<std::string, std::string> types{
      {"holder_scanner_head_block", "gauge"},
      {"holder_scanner_scans_total", "counter"},
      {"holder_scanner_scan_duration_seconds", "histogram"},
      {"holder_scanner_rpc_request_duration_seconds", "histogram"},
      {"process_cpu_seconds_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
  };
  for (const auto& [name, type] : types) {
    // Fatal, because at() below throws for a family that is not there.
    ASSERT_TRUE(page.families.contains(name)) << name;
    EXPECT_EQ(page.families.at(name).type, type) << name;
  }
  // The map above names only some families; this loop goes over the whole page, so that a family
  // with a foreign prefix is noticed too.
  for (const auto& [name, family] : page.families) {
    EXPECT_TRUE(name.starts_with("holder_scanner_") || name.starts_with("process_")) << name;
  }

  // The process figures are this test's own.
  const double now = static_cast<double>(std::time(nullptr));
  // Each fallback fails its own comparison, so a missing figure cannot pass. The CPU time needs -1
  // for this, since 0 is a valid reading.
  EXPECT_GT(page.Value("process_resident_memory_bytes").value_or(0), 1e6);
  EXPECT_GE(page.Value("process_open_fds").value_or(0), 3);
  EXPECT_GE(page.Value("process_cpu_seconds_total").value_or(-1), 0);
  const double started = page.Value("process_start_time_seconds").value_or(0);
  // The start time must lie within the last hour, with 2 s of leeway past the current time read
  // above.
  EXPECT_GT(started, now - 3600);
  EXPECT_LE(started, now + 2);

  // Caught up (and beyond the head seen): the lag is 0, not a wrapped-around number.
  m.SetLastScanned(130);
  // The head is still 120, so the plain difference would be -10.
  const Exposition later = Read(m.Scrape());
  // The fallback is -1 because 0 is the expected value and a missing sample must not look like it.
  EXPECT_EQ(later.Value("holder_scanner_lag_blocks", chain).value_or(-1), 0);
  EXPECT_EQ(later.Value("holder_scanner_last_scanned_block", chain).value_or(-1), 130);
}

// Label values come from outside, and each new one would add a time series. Tokens get their own
// label until the cap is reached and share "other" from then on; the remaining labels accept known
// values and turn the rest into "other".
TEST(Metrics, LabelValuesStayBounded) {
  holders::Figures m(97);
  // Six names more than the cap, in order, so the first ones keep their label and the last six do
  // not.
  for (size_t i = 0; i < holders::kMaxLabelValues + 6; ++i) {
    m.SetHolders(fmt::format("T{}", i), 1);
  }
  m.SetHolders("0x5FbDB2315678afecb367f032d93F642f64180aa3", 1);
  // An unknown value is replaced, not dropped: the event is still counted. Each label is judged by
  // itself, so eth_blockNumber keeps its name although its outcome becomes "other".
  m.RpcRequest("https://node.example/secret-key", "ok", 1ms);
  m.RpcRequest("eth_blockNumber", "timeout", 1ms);
  m.AddRowsWritten("T0", "delete", 1);
  m.ScanDone("partial", "ok", 1s);
  m.DbStatement("drop", "maybe");

  const Exposition page = Read(m.Scrape());
  // One sample for each name under the cap and a single one for "other". That one is a gauge, so
  // seven calls that set it to 1 leave 1, not 7.
  EXPECT_EQ(page.families.at("holder_scanner_holders").samples.size(),
            holders::kMaxLabelValues + 1);
  EXPECT_TRUE(page.Value("holder_scanner_holders", {{"token", "T0"}}).has_value());
  // T64 is the 65th name, so this line holds only while the cap is at most 64; a change of
  // kMaxLabelValues has to be followed here.
  EXPECT_FALSE(page.Value("holder_scanner_holders", {{"token", "T64"}}).has_value());
  // The 6 names over the cap and the address.
  EXPECT_EQ(page.Value("holder_scanner_holders", {{"token", "other"}}).value_or(0), 1);
  // A value of exactly 1 shows that the one odd event above was counted, and counted once.
  const std::pair<std::string, Labels> others[] = {
      {"holder_scanner_rpc_requests_total", {{"method", "other"}, {"outcome", "ok"}}},
      {"holder_scanner_rpc_requests_total", {{"method", "eth_blockNumber"}, {"outcome", "other"}}},
      {"holder_scanner_rows_written_total", {{"token", "T0"}, {"op", "other"}}},
      {"holder_scanner_scans_total", {{"kind", "other"}, {"outcome", "ok"}}},
      {"holder_scanner_db_statements_total", {{"op", "other"}, {"outcome", "other"}}},
  };
  for (const auto& [name, labels] : others) {
    EXPECT_EQ(page.Value(name, labels).value_or(0), 1) << name;
  }
  // Searches the whole text and not single samples, so the raw values may not show up in any
  // family, label or comment line.
  EXPECT_EQ(m.Scrape().find("secret"), std::string::npos);
  EXPECT_EQ(m.Scrape().find("0x5FbDB"), std::string::npos);
}

// The scanning thread records while the listener's thread scrapes.
TEST(Metrics, RecordsFromSeveralThreadsWhileScraped) {
  // Declared before the threads, which hold a reference to it until they are joined.
  holders::Figures m(421614);
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value, as the loop changes it while the thread may still be
    // starting.
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kEach; ++i) {
        // Odd and even threads use different methods, so two threads compete for each series while
        // all four write the same gauges.
        m.RpcRequest(t % 2 ? "eth_call" : "eth_getLogs", "ok", 1ms);
        m.SetHead(static_cast<uint64_t>(i));
        m.ScanSucceeded(std::chrono::system_clock::now());
      }
    });
  }
  // The result is dropped because the check is inside Read: a page taken in the middle of an
  // update must still be consistent, for example with a histogram count equal to its +Inf bucket.
  for (int i = 0; i < 20; ++i) (void)Read(m.Scrape());
  // All recording must be over before the last scrape, or the total would not be final. A
  // std::thread destroyed without a join would also end the program.
  for (auto& t : threads) t.join();
  const Exposition page = Read(m.Scrape());
  double total = 0;
  for (const char* method : {"eth_call", "eth_getLogs"}) {
    total +=
        page.Value("holder_scanner_rpc_requests_total", {{"method", method}, {"outcome", "ok"}})
            .value_or(0);
  }
  // 4 threads of 2000 calls make 8000, and a lost update would leave less. Whole numbers of this
  // size are exact in a double, so equality is fine.
  EXPECT_EQ(total, kThreads * kEach);
}

// Health takes the current time as an argument, so the test passes through hours without waiting.
// Until a first success the verdict depends on whether the initial scan has started, afterwards on
// the age of the last success.
TEST(Metrics, HealthFollowsTheLastSuccess) {
  holders::Figures m(421614);
  // The limit for a stale success follows from this period: 3 * 10 s = 30 s.
  m.SetPollPeriod(10s);
  const auto t0 = std::chrono::system_clock::time_point(1700000000s);

  // Nothing has been recorded yet, so unknown figures must read null and not 0, which would look
  // like a real block.
  auto [healthy, body] = m.Health(t0);
  EXPECT_FALSE(healthy);
  EXPECT_EQ(body, R"({"status":"waiting","last_scanned_block":null,"head_block":null,)"
                  R"("lag_blocks":null,"last_success_unix":null})");

  // Each step acts, then asks at t0 + `at`.
  struct Step {
    const char* what;
    std::chrono::seconds at;
    bool healthy;
    const char* status;
  };
  // The steps build on each other and must stay in this order. An initial scan may take any time
  // without turning stale. After the success at 6h an age of exactly 30 s is still "ok", 31 s is
  // "stale", and a new success makes it healthy again.
  const Step steps[] = {
      {"initial scan starts", 1s, true, "starting"},
      {"hours into the initial scan", 5h, true, "starting"},
      {"success at t0+6h", 6h, true, "ok"},
      {"three periods later", 6h + 30s, true, "ok"},
      {"a moment after that", 6h + 31s, false, "stale"},
      {"success at t0+7h", 7h, true, "ok"},
  };
  for (const Step& s : steps) {
    const std::string what = s.what;
    // The step's text decides what is done: this exact wording starts the scan, a text beginning
    // with "success" records one, and any other only lets time pass. Rewording a step can change
    // the test.
    if (what == "initial scan starts") m.InitialScanStarted();
    if (what.starts_with("success")) m.ScanSucceeded(t0 + s.at);
    auto [ok, json] = m.Health(t0 + s.at);
    EXPECT_EQ(ok, s.healthy) << s.what;
    EXPECT_NE(json.find(fmt::format(R"("status":"{}")", s.status)), std::string::npos)
        << s.what << ": " << json;
  }

  m.SetHead(120);
  m.SetLastScanned(100);
  // The full text is compared, so field order and number format count as well. The success was at
  // 7h, which is 25200 s after 1700000000.
  EXPECT_EQ(m.Health(t0 + 7h).second,
            R"({"status":"ok","last_scanned_block":100,"head_block":120,"lag_blocks":20,)"
            R"("last_success_unix":1700025200})");
}

// A standby is healthy whatever its last success; when it becomes the writer again it starts
// afresh: "starting" until a scan succeeds after that, even if an old success is recent.
TEST(Metrics, HealthOfAStandbyAndOfAWriterAgain) {
  holders::Figures m(421614);
  m.SetPollPeriod(10s);
  const auto t0 = std::chrono::system_clock::time_point(1700000000s);
  m.InitialScanStarted();
  m.SetLeader(true, t0);
  // This success comes after the moment the instance became leader, so it counts for the present
  // term.
  m.ScanSucceeded(t0 + 5s);
  EXPECT_NE(m.Health(t0 + 6s).second.find(R"("status":"ok")"), std::string::npos);
  m.SetLeader(false, t0 + 7s);
  // At 3600s the last success is 3595 s old, far over the 30 s limit, and would be "stale" for a
  // writer.
  for (auto at : {8s, 3600s}) {
    auto [ok, json] = m.Health(t0 + at);
    EXPECT_TRUE(ok);
    EXPECT_NE(json.find(R"("status":"standby")"), std::string::npos) << json;
  }
  EXPECT_NE(m.Scrape().find("holder_scanner_leader{chain_id=\"421614\"} 0"), std::string::npos);
  // The success from the earlier term is still stored but must no longer count: the next check
  // expects "starting", not "stale".
  m.SetLeader(true, t0 + 3600s);
  EXPECT_NE(m.Health(t0 + 3601s).second.find(R"("status":"starting")"), std::string::npos);
  m.ScanSucceeded(t0 + 3602s);
  EXPECT_NE(m.Health(t0 + 3603s).second.find(R"("status":"ok")"), std::string::npos);
  EXPECT_NE(m.Scrape().find("holder_scanner_leader{chain_id=\"421614\"} 1"), std::string::npos);
}

// The same verdict through the HTTP route, which turns healthy into 200 and unhealthy into 503.
// The route uses the real clock, so here the successes are moved into the past instead of the time
// of asking.
TEST(Metrics, HealthzAnswers200ThenStale503) {
  holders::Figures m(421614);
  m.SetPollPeriod(10s);
  // The routes read the figures at each request, as the loop below relies on. The figures are
  // declared first and so outlive the listener.
  auto listener = metrics::Listener::Start("127.0.0.1:0", holders::Routes(m));
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  const std::string address = (*listener)->Address();

  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::chrono::system_clock::time_point success;
    int status;
    const char* word;
  };
  // The second success is older than the first and must replace it all the same; if the latest
  // time were kept, the answer would stay "ok". Time that passes during the test only makes 31 s
  // older, while the last case has 29 s to spare.
  const Case cases[] = {
      {now, 200, "ok"},
      {now - 31s, 503, "stale"},  // more than 3 poll periods ago
      {now - 1s, 200, "ok"},
  };
  for (const Case& c : cases) {
    // No initial scan is announced in this test: a success alone is enough to leave the "waiting"
    // state.
    m.ScanSucceeded(c.success);
    auto reply = testsupport::HttpGet(address, "/healthz");
    ASSERT_TRUE(reply.has_value()) << reply.error().Message();
    EXPECT_EQ(reply->status, c.status) << reply->body;
    EXPECT_EQ(reply->contentType, "application/json");
    EXPECT_NE(reply->body.find(fmt::format(R"("status":"{}")", c.word)), std::string::npos)
        << reply->body;
  }
}

}  // namespace
