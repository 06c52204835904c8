// The service as an operator sees it, run as the real binary against a real anvil node: the
// figures on /metrics against its own log and the stored rows, /healthz through an outage of
// the node, a graceful stop by SIGTERM in the middle of a refresh pass and of a slow log query,
// a metrics listener held by idle, slow and oversized clients, the command-line arguments, and a
// metrics port that is already taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/eth/eth.hpp"
#include "lib/orm/orm.hpp"
#include "tests/support/chain.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/lines.hpp"
#include "tests/support/mariadb.hpp"
#include "tests/support/process.hpp"
#include "tests/support/prometheus_text.hpp"
#include "tests/support/rows.hpp"
#include "tests/support/service.hpp"
#include "tests/support/service_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Exposition;
using testsupport::Messages;
using testsupport::Token;
using Clock = std::chrono::steady_clock;
using Labels = std::map<std::string, std::string>;
namespace fs = std::filesystem;
namespace lines = testsupport::lines;
constexpr auto text = testsupport::RowText;

constexpr int64_t kChain = 421614;
const Labels kChainLabel{{"chain_id", "421614"}};
// The watchdog of the graceful stop ends the process with status 0 after 4.5 s whatever the scan
// does; a stop that takes this long was not the graceful one.
constexpr auto kWatchdog = 4500ms;

uint64_t number(std::string_view s) {
  uint64_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

int64_t unixNow() {
  return static_cast<int64_t>(std::time(nullptr));
}

// What the service's log says about its work so far.
struct LogFacts {
  // "📌 Last scanned block: N" of the full scan, or a tick's "Block range: ... -> N".
  std::optional<uint64_t> lastBlock;
  // Per token: N of its last "📞 [T] 开始查询 N 个地址的余额", and the sum of the
  // "已保存到数据库: N" of its passes.
  std::map<std::string, uint64_t> registered;
  std::map<std::string, uint64_t> saved;
  uint64_t initialOk = 0;    // full scans that reached "📌 Last scanned block"
  uint64_t ticksOk = 0;      // "✓ Incremental scan completed in" and "No new blocks"
  uint64_t ticksFailed = 0;  // "✗ Incremental scan error"
  double tickSeconds = 0;    // the durations of the completed ticks, in seconds
  uint64_t logQueries = 0;   // "✓ Got N events": one answered eth_getLogs each
};

LogFacts readLog(const std::string& log) {
  LogFacts f;
  std::string token;  // of the summary being read
  for (const std::string& line : testsupport::Lines(Messages(log))) {
    const std::string_view l = line;
    const auto after = [&](std::string_view marker) {
      const size_t at = l.find(marker);
      return at == std::string_view::npos ? std::string_view() : l.substr(at + marker.size());
    };
    const auto bracketed = [&] {
      return std::string(l.substr(l.find('[') + 1, l.find(']') - l.find('[') - 1));
    };
    if (l.starts_with(lines::kLastScannedBlock)) {
      f.lastBlock = number(after(lines::kLastScannedBlock));
      ++f.initialOk;
    } else if (l.starts_with(lines::kBlockRange)) {
      f.lastBlock = number(after("-> "));
    } else if (l.starts_with(lines::kRefreshStarted)) {
      f.registered[bracketed()] = number(after(lines::kRefreshCount));
    } else if (l.starts_with(lines::kRefreshSummary)) {
      token = bracketed();
    } else if (l.starts_with(lines::kRowsSaved)) {
      f.saved[token] += number(after(": "));
    } else if (l.starts_with(lines::kTickDone)) {
      ++f.ticksOk;
      f.tickSeconds += testsupport::ParseDuration(after(" in ")).value_or(0);
    } else if (l.find(lines::kNoNewBlocks) != std::string_view::npos) {
      ++f.ticksOk;
    } else if (l.starts_with(lines::kTickFailed)) {
      ++f.ticksFailed;
    } else if (l.starts_with(lines::kLogsGot)) {
      ++f.logQueries;
    }
  }
  return f;
}

// Rows of holder_snapshots: (token, holder) -> (balance, last_updated).
using Rows = std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>>;

Rows ofToken(const Rows& rows, const std::string& token) {
  Rows out;
  for (const auto& [key, value] : rows) {
    if (key.first == token) out.emplace(key, value);
  }
  return out;
}

// A /healthz answer: its status and its JSON object.
struct Health {
  int status = 0;
  nlohmann::json body = nlohmann::json::object();

  std::string word() const { return body.value("status", ""); }
  // A number field; -1 when it is missing or not a number (null).
  int64_t number(const char* key) const {
    auto it = body.find(key);
    return it != body.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
  }
};

// The service fixture with the default genesis block and the default poll period (10 s: the
// health verdict counts poll periods), the service's figures on a free loopback port, and the
// figures and /healthz checked against its log and the stored rows.
class Ops : public testsupport::ServiceFixture {
 protected:
  testsupport::AnvilOptions anvilOptions() const override { return {}; }

  // The four tokens, their registry in a fresh `kind` store ("sqlite" or "mysql"), and their
  // first holders: YT-A 3 (one of them burns all it has, so it is registered but never stored),
  // YT-B 2, YT-C 1, ytLP 2.
  void setUpStory(const std::string& kind) {
    if (kind == "mysql") store = testsupport::mysqlStore(testMariaDB());
    for (const char* code : {"YT-A", "YT-B", "YT-C", "ytLP"}) tokens.push_back(deploy(code));
    for (uint64_t n = 1; n <= 7; ++n) people.push_back(testsupport::HolderAddress(n));
    anvil->Mint(token("YT-A"), people[0], 100);
    anvil->Mint(token("YT-A"), people[1], 50);
    anvil->Mint(token("YT-A"), people[2], 30);
    anvil->Burn(token("YT-A"), people[1], 50);
    anvil->Mint(token("YT-B"), people[0], 7);
    anvil->Mint(token("YT-B"), people[3], 3);
    anvil->Mint(token("YT-C"), people[4], 12);
    anvil->Mint(token("ytLP"), people[0], 5);
    anvil->Mint(token("ytLP"), people[5], 1);
    // The three vaults and one active pool.
    writeRegistry({tokens.begin(), tokens.end() - 1}, tokens.back());
  }

  const eth::Address& token(const std::string& code) const {
    for (const Token& t : tokens) {
      if (t.code == code) return t.address;
    }
    throw std::runtime_error("no token " + code);
  }

  // The service on the store, talking to `rpcUrl`, with its figures on a free loopback port and
  // the poll period of the tests' `env` (the default unless a test sets it).
  std::unique_ptr<testsupport::Process> startScanner(const std::string& rpcUrl) {
    metricsAddr = fmt::format("127.0.0.1:{}", testsupport::FreePort());
    std::map<std::string, std::optional<std::string>> settings = env;
    settings.try_emplace("POLL_INTERVAL", std::nullopt);
    settings["CHAIN_ID"] = std::to_string(kChain);
    settings["ARB_SEPOLIA_RPC"] = rpcUrl;
    settings["METRICS_ADDR"] = metricsAddr;
    return ServiceFixture::startScanner(std::move(settings));
  }

  Rows rows() {
    Rows out;
    for (const orm::Row& row : snapshots(kChain)) {
      const auto key = std::make_pair(text(row, "token_type"), text(row, "holder_address"));
      EXPECT_TRUE(
          out.emplace(key, std::make_pair(text(row, "balance"), text(row, "last_updated"))).second)
          << "two rows for " << key.first << " " << key.second;
    }
    return out;
  }

  uint64_t storedProgress() { return ServiceFixture::storedProgress(kChain); }

  // Every row holds the chain's balance now, every holder with a balance has a row, and no
  // holder without one has a row (in this story no balance falls to zero after a scan).
  void expectRowsMatchChain() {
    ServiceFixture::expectRowsMatchChain(tokens, people, kChain);
    const Rows stored = rows();
    for (const Token& t : tokens) {
      for (const eth::Address& who : people) {
        if (anvil->BalanceOf(t.address, who) != "0") continue;
        EXPECT_FALSE(stored.contains({t.code, eth::ChecksumAddress(who)}))
            << t.code << " " << eth::ChecksumAddress(who);
      }
    }
  }

  // The whole /metrics page through the strict reader.
  Exposition scrape() {
    auto reply = testsupport::HttpGet(metricsAddr, "/metrics");
    if (!reply) {
      ADD_FAILURE() << "GET /metrics: " << reply.error().Message();
      return {};
    }
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->contentType, "text/plain; version=0.0.4; charset=utf-8");
    auto page = testsupport::ReadExposition(reply->body);
    if (!page) {
      ADD_FAILURE() << page.error().Message() << "\n" << reply->body;
      return {};
    }
    return *page;
  }

  Health healthz() {
    auto reply = testsupport::HttpGet(metricsAddr, "/healthz");
    if (!reply) {
      ADD_FAILURE() << "GET /healthz: " << reply.error().Message();
      return {};
    }
    EXPECT_EQ(reply->contentType, "application/json");
    auto body = nlohmann::json::parse(reply->body, nullptr, false);
    if (!body.is_object()) {
      ADD_FAILURE() << "/healthz answered no JSON object: " << reply->body;
      return Health{reply->status};
    }
    return Health{reply->status, std::move(body)};
  }

  // The page and the log once every scan in the log has recorded its figures (a scan records
  // them just after its last line), with the figures checked against the log and the table.
  std::pair<Exposition, LogFacts> settledFigures() {
    const auto deadline = Clock::now() + 10s;
    for (;;) {
      LogFacts log = readLog(scanner->Stderr());
      Exposition page = scrape();
      double scans = 0;
      for (const auto& [kind, outcome] :
           {std::pair{"initial", "ok"}, {"incremental", "ok"}, {"incremental", "error"}}) {
        scans += page.Value("holder_scanner_scans_total", {{"kind", kind}, {"outcome", outcome}})
                     .value_or(0);
      }
      if (scans == static_cast<double>(log.initialOk + log.ticksOk + log.ticksFailed) ||
          Clock::now() > deadline) {
        expectFiguresMatch(page, log);
        return {std::move(page), std::move(log)};
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // The figures against the log and the table: blocks, holders and rows per token, scans and
  // their durations, log queries.
  void expectFiguresMatch(const Exposition& page, const LogFacts& log) {
    const auto value = [&](std::string_view name, const Labels& labels) {
      auto v = page.Value(name, labels);
      EXPECT_TRUE(v.has_value()) << v.error().Message();
      return v.value_or(-1);
    };
    const auto orZero = [&](std::string_view name, const Labels& labels) {
      return page.Value(name, labels).value_or(0);
    };
    ASSERT_TRUE(log.lastBlock.has_value());
    const auto progress = static_cast<double>(storedProgress());
    EXPECT_EQ(static_cast<double>(*log.lastBlock), progress);
    EXPECT_EQ(value("holder_scanner_last_scanned_block", kChainLabel), progress);
    EXPECT_EQ(value("holder_scanner_head_block", kChainLabel), progress);  // nothing mined since
    EXPECT_EQ(value("holder_scanner_lag_blocks", kChainLabel), 0);

    const Rows stored = rows();
    for (const Token& t : tokens) {
      const Labels byToken{{"token", t.code}};
      ASSERT_TRUE(log.registered.contains(t.code)) << t.code;
      EXPECT_EQ(value("holder_scanner_holders", byToken),
                static_cast<double>(log.registered.at(t.code)))
          << t.code;
      const double inserted =
          orZero("holder_scanner_rows_written_total", {{"token", t.code}, {"op", "insert"}});
      const double updated =
          orZero("holder_scanner_rows_written_total", {{"token", t.code}, {"op", "update"}});
      EXPECT_EQ(inserted, static_cast<double>(ofToken(stored, t.code).size())) << t.code;
      EXPECT_EQ(inserted + updated, static_cast<double>(log.saved.at(t.code))) << t.code;
      EXPECT_EQ(orZero("holder_scanner_balance_errors_total", byToken), 0) << t.code;
      EXPECT_GT(value("holder_scanner_refresh_duration_seconds_count", byToken), 0) << t.code;
    }

    const Labels initial{{"kind", "initial"}}, incremental{{"kind", "incremental"}};
    EXPECT_EQ(value("holder_scanner_scans_total", {{"kind", "initial"}, {"outcome", "ok"}}),
              static_cast<double>(log.initialOk));
    EXPECT_EQ(value("holder_scanner_scan_duration_seconds_count", initial),
              static_cast<double>(log.initialOk));
    EXPECT_EQ(orZero("holder_scanner_scans_total", {{"kind", "incremental"}, {"outcome", "ok"}}),
              static_cast<double>(log.ticksOk));
    EXPECT_EQ(orZero("holder_scanner_scans_total", {{"kind", "incremental"}, {"outcome", "error"}}),
              static_cast<double>(log.ticksFailed));
    EXPECT_EQ(orZero("holder_scanner_scan_duration_seconds_count", incremental),
              static_cast<double>(log.ticksOk + log.ticksFailed));
    // A tick's figure runs from its head request, its log line from after it (1 ms for rounding).
    EXPECT_GE(orZero("holder_scanner_scan_duration_seconds_sum", incremental) + 0.001,
              log.tickSeconds);
    EXPECT_EQ(
        value("holder_scanner_rpc_requests_total", {{"method", "eth_getLogs"}, {"outcome", "ok"}}),
        static_cast<double>(log.logQueries));
    const double success = value("holder_scanner_last_success_timestamp_seconds", {});
    EXPECT_GE(success, static_cast<double>(started));
    EXPECT_LE(success, static_cast<double>(unixNow() + 1));  // the figure has fractions
  }

  // /healthz says what the page says: healthy, caught up at the stored block.
  void expectHealthy() {
    const Health h = healthz();
    EXPECT_EQ(h.status, 200) << h.body;
    const auto progress = static_cast<int64_t>(storedProgress());
    EXPECT_EQ(h.word(), "ok") << h.body;
    EXPECT_EQ(h.number("last_scanned_block"), progress) << h.body;
    EXPECT_EQ(h.number("head_block"), progress) << h.body;
    EXPECT_EQ(h.number("lag_blocks"), 0) << h.body;
    EXPECT_GE(h.number("last_success_unix"), started) << h.body;
    EXPECT_LE(h.number("last_success_unix"), unixNow()) << h.body;
  }

  // The story on a `kind` store, a fault proxy in front of its node, and the service behind the
  // proxy through its full scan.
  void startStoryBehindProxy(const std::string& kind) {
    setUpStory(kind);
    auto opened = testsupport::FaultProxy::Start(anvil->HttpUrl());
    ASSERT_TRUE(opened) << opened.error().Message();
    proxy = std::move(*opened);
    scanner = startScanner(proxy->Url());
    ASSERT_TRUE(waitFor(*scanner, lines::kPollingStarted));
  }

  const int64_t started = unixNow();
  std::vector<Token> tokens;
  std::vector<eth::Address> people;
  std::map<std::string, std::optional<std::string>> env;  // settings on top of the store's
  std::string metricsAddr;
  std::unique_ptr<testsupport::FaultProxy> proxy;  // in front of the node, when a test has one
  std::unique_ptr<testsupport::Process> scanner;   // the service
};

TEST_F(Ops, MetricsAgreeWithTheLogAndTheStoredRows) {
  setUpStory("sqlite");
  scanner = startScanner(anvil->HttpUrl());
  ASSERT_TRUE(waitFor(*scanner, lines::kPollingStarted));
  EXPECT_NE(Messages(scanner->Stderr())
                .find(fmt::format("📈 Metrics: http://{0}/metrics, health: http://{0}/healthz\n",
                                  metricsAddr)),
            std::string::npos);

  {
    SCOPED_TRACE("after the full scan");
    const auto [page, log] = settledFigures();
    EXPECT_EQ(log.initialOk, 1u);
    EXPECT_EQ(log.registered.at("YT-A"), 3u);  // the holder that burnt all it had is registered
    EXPECT_EQ(page.Value("holder_scanner_rows_written_total", {{"token", "YT-A"}, {"op", "insert"}})
                  .value_or(0),
              2);
    expectHealthy();
  }

  // A tick with new blocks: a new holder of YT-A, a new balance of ytLP; every pass refreshes
  // its registered holders.
  const size_t mark = scanner->Stderr().size();
  anvil->Transfer(token("YT-A"), people[0], people[6], 10);
  anvil->Mint(token("ytLP"), people[5], 2);
  ASSERT_TRUE(waitFor(*scanner, lines::kTickDone, mark));
  {
    SCOPED_TRACE("after a tick");
    const auto [page, log] = settledFigures();
    EXPECT_GE(log.ticksOk, 1u);
    EXPECT_EQ(log.registered.at("YT-A"), 4u);
    const auto written = [&](const char* op) {
      return page.Value("holder_scanner_rows_written_total", {{"token", "YT-A"}, {"op", op}})
          .value_or(0);
    };
    EXPECT_EQ(written("insert"), 3);
    EXPECT_EQ(written("update"), 2);
    expectHealthy();
  }
  expectRowsMatchChain();
}

TEST_F(Ops, HealthzTurnsUnhealthyAfterThreeFailedPollPeriodsAndRecovers) {
  env["POLL_INTERVAL"] = "2s";
  ASSERT_NO_FATAL_FAILURE(startStoryBehindProxy("sqlite"));
  expectHealthy();

  // The node goes down: healthy while the last success is at most 3 poll periods (6 s) old, 503
  // after that. The body's time is in whole seconds and the test reads its clock after the
  // verdict, hence two seconds of slack.
  proxy->FailAfter(0);
  Health h;
  for (const auto deadline = Clock::now() + 120s; Clock::now() < deadline;) {
    h = healthz();
    if (h.status != 200) break;
    EXPECT_EQ(h.word(), "ok") << h.body;
    EXPECT_LE(unixNow() - h.number("last_success_unix"), 8) << h.body;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_EQ(h.status, 503) << h.body;
  EXPECT_EQ(h.word(), "stale") << h.body;
  const int64_t lastSuccess = h.number("last_success_unix");
  EXPECT_GE(unixNow() - lastSuccess, 6) << h.body;
  EXPECT_TRUE(scanner->Running());
  // The status page gives the same verdict and shows the failed ticks, in its chart and among
  // its errors, once the first of them has spent its retries.
  auto status = testsupport::HttpGet(metricsAddr, "/");
  for (const auto deadline = Clock::now() + 60s;
       status && status->body.find(R"(<rect class="bar error")") == std::string::npos &&
       Clock::now() < deadline;) {
    std::this_thread::sleep_for(250ms);
    status = testsupport::HttpGet(metricsAddr, "/");
  }
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->contentType, "text/html; charset=utf-8");
  EXPECT_NE(status->body.find(R"(id="health" class="badge bad">stale<)"), std::string::npos)
      << status->body;
  EXPECT_NE(status->body.find(R"(<rect class="bar error")"), std::string::npos) << status->body;
  EXPECT_NE(status->body.find("<td class=\"text\">incremental scan failed: "), std::string::npos)
      << status->body;

  // Back up: the next successful tick makes it healthy again.
  proxy->Restore();
  for (const auto deadline = Clock::now() + 120s; Clock::now() < deadline;) {
    h = healthz();
    if (h.status == 200) break;
    EXPECT_EQ(h.status, 503) << h.body;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(h.status, 200) << h.body;
  EXPECT_EQ(h.word(), "ok") << h.body;
  EXPECT_GT(h.number("last_success_unix"), lastSuccess) << h.body;
}

// Ends the service with SIGTERM and checks the graceful stop: status 0, sooner than the
// watchdog, with the one line about the signal.
void expectGracefulStop(testsupport::Process& scanner, size_t mark) {
  scanner.Signal(SIGTERM);
  const auto signalled = Clock::now();
  const auto status = scanner.Wait(5s);
  const auto took = Clock::now() - signalled;
  ASSERT_TRUE(status.has_value()) << "still running 5 s after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, kWatchdog) << "ended by the watchdog, not by the graceful stop";
  const std::string log = Messages(scanner.Stderr().substr(mark));
  EXPECT_NE(log.find("收到信号 SIGTERM，正在退出...\n"), std::string::npos) << log;
}

TEST_F(Ops, SigtermDuringARefreshPassOnMariaDBKeepsPassesWholeAndProgressUnsaved) {
  ASSERT_NO_FATAL_FAILURE(startStoryBehindProxy("mysql"));
  const uint64_t progress = storedProgress();
  ASSERT_EQ(progress, anvil->BlockNumber());
  const Rows before = rows();

  // New balances for every token and a new holder of YT-A; then a slow node (3 s per request),
  // so that the signal lands while YT-B's logs are asked for and its balances are being read
  // (ahead of its pass, on connections of their own, since YT-A's pass has read its own).
  anvil->Mint(token("YT-A"), people[0], 1);
  anvil->Mint(token("YT-A"), people[6], 9);
  anvil->Mint(token("YT-B"), people[3], 2);
  anvil->Mint(token("YT-C"), people[4], 3);
  anvil->Mint(token("ytLP"), people[5], 4);
  proxy->SetLatency(3s);
  const size_t mark = scanner->Stderr().size();
  ASSERT_TRUE(waitFor(*scanner, "Scanning YT-B", mark, 120s));
  expectGracefulStop(*scanner, mark);
  const std::string log = Messages(scanner->Stderr().substr(mark));
  EXPECT_EQ(log.find("📊 [YT-B]"), std::string::npos) << log;
  EXPECT_EQ(log.find(lines::kTickDone), std::string::npos) << log;

  // Nothing of the unfinished tick is recorded as progress. YT-A's pass ended before YT-B's
  // began: every YT-A row carries the chain's balance and the one time of that pass. YT-B's pass
  // was cut short and the others never ran: their rows are as they were.
  EXPECT_EQ(storedProgress(), progress);
  const Rows after = rows();
  const Rows a = ofToken(after, "YT-A");
  EXPECT_EQ(a.size(), 3u);
  std::set<std::string> passTimes;
  for (const auto& [key, value] : a) {
    const auto holder = eth::ParseAddress(key.second);
    ASSERT_TRUE(holder) << key.second;
    EXPECT_EQ(value.first, anvil->BalanceOf(token("YT-A"), *holder)) << key.second;
    auto old = before.find(key);
    if (old != before.end()) {
      EXPECT_NE(value.second, old->second.second) << key.second;
    }
    passTimes.insert(value.second);
  }
  EXPECT_EQ(passTimes.size(), 1u);
  for (const char* code : {"YT-B", "YT-C", "ytLP"}) {
    EXPECT_EQ(ofToken(after, code), ofToken(before, code)) << code;
  }

  // The next start resumes from the stored block and the first tick catches up.
  proxy->SetLatency(0ms);
  scanner = startScanner(proxy->Url());
  ASSERT_TRUE(waitFor(*scanner, lines::ResumedFrom(progress)));
  ASSERT_TRUE(waitFor(*scanner, lines::kTickDone));
  EXPECT_EQ(storedProgress(), anvil->BlockNumber());
  expectRowsMatchChain();
  expectGracefulStop(*scanner, 0);
}

TEST_F(Ops, SigtermDuringASlowLogQueryStopsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(startStoryBehindProxy("sqlite"));
  const uint64_t progress = storedProgress();

  // Every request now takes 10 s, more than twice the watchdog: the next tick's head request,
  // then its first log query, which the signal interrupts (the proxy counts a request when it
  // arrives, before the delay).
  anvil->Mint(token("YT-A"), people[0], 1);
  proxy->SetLatency(10s);
  proxy->ResetCounters();
  const size_t mark = scanner->Stderr().size();
  const auto logQueries = [&] {
    const auto counters = proxy->Counters();
    auto it = counters.requestsByMethod.find("eth_getLogs");
    return it == counters.requestsByMethod.end() ? uint64_t{0} : it->second;
  };
  for (const auto deadline = Clock::now() + 90s; logQueries() == 0 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(logQueries(), 1u) << Messages(scanner->Stderr().substr(mark));
  expectGracefulStop(*scanner, mark);
  const std::string log = Messages(scanner->Stderr().substr(mark));
  EXPECT_NE(log.find(lines::kLogWindow), std::string::npos) << log;
  EXPECT_EQ(log.find(lines::kLogsGot), std::string::npos) << log;
  EXPECT_EQ(storedProgress(), progress);
}

// A loopback connection of the test's own that misbehaves on purpose; closed on destruction.
struct RawClient {
  explicit RawClient(const std::string& hostPort) {
    const size_t colon = hostPort.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
    if (::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &address.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      throw std::runtime_error("connect to " + hostPort + ": " + why);
    }
  }
  ~RawClient() { ::close(fd); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends what the socket takes now, without waiting.
  void SendNow(std::string_view bytes) const {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
};

// One GET over a connection of its own, as a liveness probe or a scraper sends it.
struct Probe {
  std::chrono::milliseconds took{};
  std::string outcome;  // the status ("200"), or why there is none
};

// GETs `target` from host:port and waits for the whole reply, at most 10 s.
Probe probe(const std::string& hostPort, std::string_view target) {
  const auto start = Clock::now();
  const auto deadline = start + 10s;
  Probe p;
  try {
    const RawClient client(hostPort);
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target, hostPort);
    if (::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
    std::string reply;
    std::array<char, 4096> chunk{};
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd ready{client.fd, POLLIN, 0};
      if (left <= 0ms || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
        throw std::runtime_error("no whole reply within 10 s");
      }
      const ssize_t n = ::recv(client.fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) break;  // the end of the reply (Connection: close)
      reply.append(chunk.data(), static_cast<size_t>(n));
    }
    p.outcome = reply.starts_with("HTTP/1.1 ") ? reply.substr(9, 3) : "no HTTP reply";
  } catch (const std::exception& e) {
    p.outcome = e.what();
  }
  p.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return p;
}

size_t openFds(pid_t pid) {
  const fs::path folder = fs::path("/proc") / std::to_string(pid) / "fd";
  std::error_code ec;
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder, ec), {}));
}

TEST_F(Ops, HealthAndFiguresAnswerWithinASecondWhileClientsHoldTheListener) {
  setUpStory("sqlite");
  env["POLL_INTERVAL"] = "1s";
  scanner = startScanner(anvil->HttpUrl());
  ASSERT_TRUE(waitFor(*scanner, lines::kPollingStarted));
  ASSERT_TRUE(
      waitFor(*scanner, lines::kTickStarted, scanner->Stderr().size()));  // the first tick has run
  const pid_t pid = scanner->pid();
  const size_t baselineFds = openFds(pid);
  const size_t mark = scanner->Stderr().size();

  // Clients that hold connections: idle ones, ones that send their header one byte per second
  // (each from its own start) and one that sends a 1 MiB header.
  struct Trickler {
    std::unique_ptr<RawClient> client;
    size_t sent = 0;
  };
  std::vector<std::unique_ptr<RawClient>> idle;
  std::vector<Trickler> tricklers;
  std::mutex tricklersMu;
  std::atomic<bool> done = false;
  std::thread trickle([&] {
    const std::string_view start = "GET /healthz HTTP/1.1\r\nX-Trickle: ";
    while (!done) {
      {
        std::lock_guard lock(tricklersMu);
        for (Trickler& t : tricklers) {
          t.client->SendNow(t.sent < start.size() ? start.substr(t.sent, 1) : "a");
          ++t.sent;
        }
      }
      for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(50ms);
    }
  });
  std::unique_ptr<RawClient> big;
  std::thread bigSender;
  // Lets the clients go, also when the test ends early.
  const auto release = [&] {
    done = true;
    if (trickle.joinable()) trickle.join();
    if (big) (void)::shutdown(big->fd, SHUT_RDWR);  // ends a send the listener does not read
    if (bigSender.joinable()) bigSender.join();
    idle.clear();
    tricklers.clear();
    big.reset();
  };
  struct Releaser {
    const std::function<void()> release;
    ~Releaser() { release(); }
  } releaser{release};

  // Each row adds its clients to those of the rows above it; then /healthz and /metrics must
  // each answer within 1 s (a liveness probe's default timeout).
  struct Row {
    const char* clients;
    int idle;
    int trickling;
    bool bigHeader;
  };
  const Row rows[] = {
      {"1 idle connection", 1, 0, false},
      {"50 idle connections", 49, 0, false},
      {"and 50 sending a header byte per second", 0, 50, false},
      {"and one request with a 1 MiB header", 0, 0, true},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    for (int n = 0; n < row.idle; ++n) idle.push_back(std::make_unique<RawClient>(metricsAddr));
    for (int n = 0; n < row.trickling; ++n) {
      auto client = std::make_unique<RawClient>(metricsAddr);
      std::lock_guard lock(tricklersMu);
      tricklers.push_back({std::move(client)});
    }
    if (row.bigHeader) {
      big = std::make_unique<RawClient>(metricsAddr);
      bigSender = std::thread([fd = big->fd] {
        const std::string request =
            "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(size_t{1} << 20, 'b') + "\r\n\r\n";
        for (size_t sent = 0; sent < request.size();) {
          const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) return;  // the listener refused it and closed
          sent += static_cast<size_t>(n);
        }
      });
    }
    const Probe health = probe(metricsAddr, "/healthz");
    const Probe page = probe(metricsAddr, "/metrics");
    fmt::print("[ listener ] {:<42} GET /healthz {} in {} ms, GET /metrics {} in {} ms\n",
               row.clients, health.outcome, health.took.count(), page.outcome, page.took.count());
    EXPECT_EQ(health.outcome, "200") << "row " << i;
    EXPECT_EQ(page.outcome, "200") << "row " << i;
    EXPECT_LT(health.took, 1s) << "row " << i;
    EXPECT_LT(page.took, 1s) << "row " << i;
  }
  const size_t heldFds = openFds(pid);

  // The scanning thread goes on meanwhile: ticks keep coming while the clients hold their
  // sockets.
  const auto ticks = [&] {
    size_t n = 0;
    for (const std::string& line : testsupport::Lines(Messages(scanner->Stderr().substr(mark)))) {
      if (line.starts_with(lines::kTickStarted)) ++n;
    }
    return n;
  };
  for (const auto deadline = Clock::now() + 10s; ticks() < 2 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(ticks(), 2u) << Messages(scanner->Stderr().substr(mark));

  // Once the clients are gone, so are their descriptors.
  release();
  size_t afterFds = openFds(pid);
  for (const auto deadline = Clock::now() + 10s; afterFds > baselineFds && Clock::now() < deadline;
       afterFds = openFds(pid)) {
    std::this_thread::sleep_for(100ms);
  }
  fmt::print("[ listener ] open descriptors: {} before the clients, {} with them, {} after\n",
             baselineFds, heldFds, afterFds);
  EXPECT_LE(afterFds, baselineFds);
  EXPECT_TRUE(scanner->Running());
}

TEST(Arguments, HelpAndVersionExit0AndAnythingElseExits2WithTheUsage) {
  testsupport::TempDir dir;
  const std::string usage = "Usage: scanner [--help | --version]\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // how standard output starts; empty: nothing on it
    std::string err;  // how standard error starts; empty: nothing on it
  };
  const Case cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--version"}, 0, "holder-scanner ", ""},
      {{"--verbose"}, 2, "", "scanner: unknown argument: --verbose\n\n" + usage},
      {{"run"}, 2, "", "scanner: unknown argument: run\n\n" + usage},
      {{"--help", "--version"}, 2, "", "scanner: unknown argument: --help\n\n" + usage},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    testsupport::ProcessOptions o = testsupport::ScannerOptions(dir.path(), {});
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    const testsupport::RunResult r = testsupport::Run(o, 30s);
    EXPECT_EQ(r.status, c.status) << "case " << i;
    EXPECT_TRUE(c.out.empty() ? r.out.empty() : r.out.starts_with(c.out)) << "case " << i << ":\n"
                                                                          << r.out;
    EXPECT_TRUE(c.err.empty() ? r.err.empty() : r.err.starts_with(c.err)) << "case " << i << ":\n"
                                                                          << r.err;
    // The usage names every setting, the last one included; the version names the commit.
    const std::string& shown = c.status == 0 ? r.out : r.err;
    if (shown.find(usage) != std::string::npos) {
      EXPECT_NE(shown.find("METRICS_ADDR"), std::string::npos) << "case " << i;
    }
    if (c.out.starts_with("holder-scanner")) {
      EXPECT_TRUE(std::regex_match(
          r.out,
          std::regex(R"(holder-scanner [0-9]+\.[0-9]+\.[0-9]+ \(([0-9a-f]{4,40}|unknown)\)\n)")))
          << r.out;
    }
  }
}

TEST(MetricsPort, AlreadyTakenEndsTheStartWithStatus1) {
  // A listening socket of the test's own holds the port.
  struct Socket {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ~Socket() { ::close(fd); }
  } taken;
  ASSERT_GE(taken.fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken.fd, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(taken.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  testsupport::TempDir dir;
  const testsupport::RunResult r =
      testsupport::Run(testsupport::ScannerOptions(
                           dir.path(), {{"DB_TYPE", "sqlite"},
                                        {"DB_PATH", (dir.path() / "scanner.db").string()},
                                        {"ARB_SEPOLIA_RPC", "http://127.0.0.1:1"},
                                        {"METRICS_ADDR", fmt::format("127.0.0.1:{}", port)}}),
                       30s);
  EXPECT_EQ(r.status, 1) << r.err;
  const auto lines = testsupport::Lines(Messages(r.err));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(
      lines.back(),
      fmt::format("❌ 指标服务无法启动: metrics listener on 127.0.0.1:{}: address already in use",
                  port));
  EXPECT_EQ(r.err.find("📈 Metrics"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Database tables checked"), std::string::npos) << r.err;
}

}  // namespace
