// The alert rules of deploy/prometheus loaded into a real Prometheus server that scrapes the real
// service: the service scans anvil through the fault proxy, the node stops answering the scan's
// log queries, and the lag alert goes from inactive to firing and, once the node is healed, back
// to resolved, as Prometheus' own HTTP API reports it.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/fault_proxy.hpp"
#include "tests/support/lines.hpp"
#include "tests/support/process.hpp"
#include "tests/support/prometheus_text.hpp"
#include "tests/support/service.hpp"
#include "tests/support/service_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Process;
using testsupport::lines::kPollingStarted;
namespace fs = std::filesystem;

constexpr int64_t kChain = 421614;
constexpr std::string_view kLagging = "HolderScannerLagging";
constexpr std::string_view kNoSuccess = "HolderScannerNoRecentSuccess";
// The lag alert's threshold in the rules file, kept as it is in the test's copy.
constexpr uint64_t kLagThreshold = 100;

// The rules file with every `for:` duration cut to 5 s: a test cannot wait the real 5 minutes,
// and promtool's unit tests (holder-scanner.rules.test.yml) cover the real durations. The
// expressions, thresholds, labels and annotations stay as they are.
std::string rulesWithShortFor() {
  const std::string rules = testsupport::ReadFile(testsupport::SourceDir() /
                                                  "deploy/prometheus/holder-scanner.rules.yml");
  if (rules.empty()) throw std::runtime_error("cannot read the rules file");
  static const std::regex kFor(R"((\n +for: )\w+\n)");
  std::string copy = std::regex_replace(rules, kFor, "$015s\n");
  if (copy.find("for: ") == std::string::npos ||
      std::regex_search(copy, std::regex("for: (?!5s\n)"))) {
    throw std::runtime_error("a for: duration of the rules file was not shortened");
  }
  return copy;
}

class PrometheusAlerts : public testsupport::ServiceFixture {
 protected:
  // A Prometheus server on a free loopback port with its own data folder, scraping the
  // service's listener every second as job "holder-scanner" (the job the rules expect),
  // evaluating the rules every second.
  void startPrometheus(const std::string& target) {
    const fs::path home = dir.path() / "prometheus";
    fs::create_directories(home / "data");
    std::ofstream(home / "holder-scanner.rules.yml") << rulesWithShortFor();
    std::ofstream(home / "prometheus.yml") << fmt::format(
        "global:\n"
        "  scrape_interval: 1s\n"
        "  scrape_timeout: 1s\n"
        "  evaluation_interval: 1s\n"
        "rule_files:\n"
        "  - holder-scanner.rules.yml\n"
        "scrape_configs:\n"
        "  - job_name: holder-scanner\n"
        "    static_configs:\n"
        "      - targets: ['{}']\n",
        target);
    address = fmt::format("127.0.0.1:{}", testsupport::FreePort());
    testsupport::ProcessOptions o;
    o.argv = {"prometheus", "--config.file=" + (home / "prometheus.yml").string(),
              "--storage.tsdb.path=" + (home / "data").string(), "--web.listen-address=" + address,
              "--log.level=warn"};
    o.cwd = home;
    prometheus = std::make_unique<Process>(o);
    ASSERT_TRUE(until(30s,
                      [&] {
                        auto r = testsupport::HttpGet(address, "/-/ready");
                        return r && r->status == 200;
                      }))
        << "Prometheus did not become ready:\n"
        << prometheus->Stderr();
  }

  void TearDown() override {
    if (prometheus) {
      prometheus->Signal(SIGTERM);
      prometheus->Wait(10s);
    }
  }

  // Polls `ok` every 250 ms for at most `timeout`.
  static bool until(std::chrono::seconds timeout, const std::function<bool()>& ok) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ok()) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }

  // GET `target` of the Prometheus API: its "data", or null when it does not answer with success.
  json api(const std::string& target) {
    auto r = testsupport::HttpGet(address, target);
    if (!r || r->status != 200) return nullptr;
    const json body = json::parse(r->body, nullptr, false);
    if (!body.is_object() || body.value("status", "") != "success") return nullptr;
    return body.at("data");
  }

  // The state of alert `name` for chain kChain (or any chain-less alert of the target):
  // "pending", "firing", or "" when it is not active; nullopt when the API does not answer.
  std::optional<std::string> alertState(std::string_view name) {
    const json data = api("/api/v1/alerts");
    if (data.is_null()) return std::nullopt;
    lastAlerts = data.dump();
    for (const json& a : data.value("alerts", json::array())) {
      const json& labels = a.at("labels");
      if (labels.value("alertname", "") != name) continue;
      if (labels.contains("chain_id") && labels.at("chain_id") != std::to_string(kChain)) continue;
      return a.value("state", "");
    }
    return "";
  }

  // The value of the instant query `query`'s only sample; nullopt when there is none.
  std::optional<double> queryValue(const std::string& query) {
    std::string encoded;
    for (const char c : query) {
      const auto byte = static_cast<unsigned char>(c);
      encoded += std::isalnum(byte) != 0 ? std::string(1, c) : fmt::format("%{:02X}", byte);
    }
    const json data = api("/api/v1/query?query=" + encoded);
    if (data.is_null() || data.value("result", json::array()).size() != 1) return std::nullopt;
    return std::stod(data.at("result")[0].at("value")[1].get<std::string>());
  }

  std::string address;
  std::unique_ptr<Process> prometheus;
  std::string lastAlerts;
};

TEST_F(PrometheusAlerts, LagAlertFiresWhileTheNodeFailsLogQueriesAndResolvesWhenHealed) {
  // A vault and the LP token with one holder each, so that every tick reads logs and balances.
  const testsupport::Token a = deploy("YT-A"), lp = deploy("ytLP");
  anvil->Mint(a.address, testsupport::HolderAddress(1), 100);
  anvil->Mint(lp.address, testsupport::HolderAddress(1), 7);
  writeRegistry({a}, lp);

  auto started = testsupport::FaultProxy::Start(anvil->HttpUrl());
  ASSERT_TRUE(started) << started.error().Message();
  testsupport::FaultProxy& node = **started;
  const std::string metricsAddress = fmt::format("127.0.0.1:{}", testsupport::FreePort());
  auto service = startScanner({{"CHAIN_ID", std::to_string(kChain)},
                               {"ARB_SEPOLIA_RPC", node.Url()},
                               {"METRICS_ADDR", metricsAddress},
                               {"POLL_INTERVAL", "1s"}});
  ASSERT_TRUE(waitFor(*service, kPollingStarted));
  ASSERT_NO_FATAL_FAILURE(startPrometheus(metricsAddress));

  // Healthy first: the target is scraped, the scanner writes and keeps up, no alert is active.
  ASSERT_TRUE(until(30s,
                    [&] {
                      return queryValue(fmt::format("holder_scanner_leader{{chain_id=\"{}\"}}",
                                                    kChain)) == 1.0 &&
                             queryValue("holder_scanner_lag_blocks") == 0.0;
                    }))
      << "the service's figures did not reach Prometheus:\n"
      << prometheus->Stderr();
  EXPECT_EQ(alertState(kLagging), "") << lastAlerts;
  EXPECT_EQ(alertState(kNoSuccess), "") << lastAlerts;

  // The node stops answering the scan: every eth_getLogs is answered 503 (after the client's
  // retries each tick fails), while eth_blockNumber still answers. That is the way the lag alert
  // can see an outage: each tick reads the head before it asks for logs, so the head moves on
  // while the last scanned block stays. A node that answered nothing at all would leave the
  // head where it was and the lag with it (HolderScannerNoRecentSuccess covers that case), and
  // a hanging eth_getLogs would hold one tick, and the head it read, for RPC_TIMEOUT_SECONDS.
  // Then more blocks than the threshold are mined at once.
  node.SetFailingMethods({"eth_getLogs"});
  anvil->Mine(kLagThreshold + 50);

  EXPECT_TRUE(until(60s, [&] { return alertState(kLagging) == "firing"; }))
      << "the lag alert did not fire; alerts: " << lastAlerts
      << "\nlag: " << queryValue("holder_scanner_lag_blocks").value_or(-1) << "\nservice log:\n"
      << testsupport::Messages(service->Stderr());
  // Every tick fails meanwhile, so the writer has no recent success either.
  EXPECT_TRUE(until(30s, [&] { return alertState(kNoSuccess) == "firing"; })) << lastAlerts;
  EXPECT_GT(node.Counters().serverErrors, 0u);

  // Healed: the next tick scans the blocks it missed, the lag falls to 0 and the alerts resolve
  // (they leave the API's list of active alerts).
  node.SetFailingMethods({});
  EXPECT_TRUE(
      until(60s, [&] { return alertState(kLagging) == "" && alertState(kNoSuccess) == ""; }))
      << "the alerts did not resolve; alerts: " << lastAlerts << "\nservice log:\n"
      << testsupport::Messages(service->Stderr());
  EXPECT_EQ(queryValue("holder_scanner_lag_blocks"), 0.0);
  EXPECT_EQ(storedProgress(kChain), anvil->BlockNumber());
}

}  // namespace
