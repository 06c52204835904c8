// The service's figures: Prometheus families behind a pimpl, the health verdict, the status
// page's copy, and the routes that serve them on the listener of lib/metrics.

#include "holders/figures.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "lib/metrics/process.hpp"

namespace holders {

namespace {

namespace prom = prometheus;

// Request durations: 5 ms to 60 s.
const prom::Histogram::BucketBoundaries kRequestBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                        1,     2.5,  5,     10,   30,  60};
// What the status page may use: its inline styles, nothing else (no script, no fetch, no frame).
constexpr const char* kStatusPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// Scans and balance refreshes: 0.1 s to 30 min.
const prom::Histogram::BucketBoundaries kScanBuckets{0.1, 0.25, 0.5, 1,   2.5, 5,    10,
                                                     30,  60,   120, 300, 600, 1200, 1800};

// The label value for input that is not accepted: oneOf and BoundedLabel both fall back to it, so
// unexpected words add to one shared series instead of creating new ones.
constexpr std::string_view kOther = "other";
// In bytes and inclusive: looksLikeName accepts 64 and refuses 65.
constexpr size_t kMaxLabelLength = 64;

constexpr std::array<std::string_view, 2> kScanKinds{"initial", "incremental"};
constexpr std::array<std::string_view, 3> kScanOutcomes{"ok", "error", "skipped"};
constexpr std::array<std::string_view, 2> kRowOps{"insert", "update"};
constexpr std::array<std::string_view, 5> kRpcOutcomes{"ok", "error", "retried", "refused_range",
                                                       "rate_limited"};
// "other" is listed so that the constructor creates its series up front too. The lists without it
// still reach it through oneOf, but that series appears with the first such word.
constexpr std::array<std::string_view, 4> kDbOps{"select", "insert", "update", "other"};
constexpr std::array<std::string_view, 2> kDbOutcomes{"ok", "error"};

// `word` when it is one of `words`, else "other".
template <size_t N>
std::string oneOf(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::string(std::find(words.begin(), words.end(), word) != words.end() ? word : kOther);
}

// A short name such as "YT-A" or "eth_getLogs"; never a URL (no '/'), and never an address or
// a hash (no "0x" prefix).
bool looksLikeName(std::string_view value) {
  if (value.empty() || value.size() > kMaxLabelLength) return false;
  if (value.starts_with("0x") || value.starts_with("0X")) return false;
  // Plain ASCII ranges rather than isalnum, whose answer depends on the locale and which is
  // undefined for negative char values. One space, slash or non-ASCII byte fails the whole name.
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == ':' || c == '-';
  });
}

double seconds(std::chrono::nanoseconds d) {
  // Clamped because a clock that steps back can give a negative duration, which would lower a
  // histogram's sum: 250 ms gives 0.25, -3 ms gives 0.
  return std::max(0.0, std::chrono::duration<double>(d).count());
}

// The last N items pushed, in a fixed array: pushing the (N+1)th overwrites the oldest.
template <typename T, size_t N>
class Ring {
 public:
  void Push(T item) {
    items_[next_] = std::move(item);
    next_ = (next_ + 1) % N;
    size_ = std::min(size_ + 1, N);
  }
  // Oldest first.
  std::vector<T> Items() const {
    std::vector<T> out;
    out.reserve(size_);
    // next_ - size_ is the oldest slot, and N is added first so that the unsigned subtraction
    // cannot wrap. With N = 3 and four pushes, next_ is 1 and size_ is 3, so i = 0 reads slot (1 +
    // 3 - 3) % 3 = 1, the second push; the first was overwritten in slot 0.
    for (size_t i = 0; i < size_; ++i) out.push_back(items_[(next_ + N - size_ + i) % N]);
    return out;
  }

 private:
  std::array<T, N> items_{};
  // The slot that the next Push writes; once the ring is full, it also holds the oldest item.
  size_t next_ = 0;
  // Filled slots: grows to N and stays there, so Items leaves out slots that still hold their
  // default value.
  size_t size_ = 0;
};

// A free label's values: the first kMaxLabelValues names seen, "other" for anything after
// them or anything that does not look like a name.
class BoundedLabel {
 public:
  // Nothing leaves seen_, so a name that once got its own value keeps it, and one turned away
  // because the set was full stays "other". There is no lock in here: Impl's users call it with mu
  // held.
  std::string Value(std::string_view value) {
    if (!looksLikeName(value)) return std::string(kOther);
    // Looked up before the size test, so that known names still resolve when the set is full.
    // std::less<> lets the set compare a string_view without building a string.
    auto it = seen_.find(value);
    if (it != seen_.end()) return *it;
    if (seen_.size() >= kMaxLabelValues) return std::string(kOther);
    return *seen_.emplace(value).first;
  }

 private:
  std::set<std::string, std::less<>> seen_;
};

}  // namespace

// Several figures are kept twice: in a prometheus gauge for Scrape, and in a plain member under mu
// for the health verdict and the status page. A setter has to update both, or the pages disagree.
struct Figures::Impl {
  // Families that end in Add({}) get their single series at once, at 0; those without it start
  // empty and gain series when Add is called with labels. Families built with chainLabels carry
  // the chain as a constant label, so chain 97 shows as chain_id "97".
  explicit Impl(int64_t chainID)
      : chainLabels{{"chain_id", std::to_string(chainID)}},
        head(prom::BuildGauge()
                 .Name("holder_scanner_head_block")
                 .Help("Latest block number reported by the node.")
                 .Labels(chainLabels)
                 .Register(registry)
                 .Add({})),
        lastScanned(prom::BuildGauge()
                        .Name("holder_scanner_last_scanned_block")
                        .Help("Last block whose transfers have been scanned.")
                        .Labels(chainLabels)
                        .Register(registry)
                        .Add({})),
        lag(prom::BuildGauge()
                .Name("holder_scanner_lag_blocks")
                .Help("Blocks between the head and the last scanned block (0 when caught up).")
                .Labels(chainLabels)
                .Register(registry)
                .Add({})),
        leader(prom::BuildGauge()
                   .Name("holder_scanner_leader")
                   .Help("1 while this instance holds the chain's lease and writes its rows, 0 "
                         "while it waits as a standby.")
                   .Labels(chainLabels)
                   .Register(registry)
                   .Add({})),
        readsAtLatest(prom::BuildCounter()
                          .Name("holder_scanner_balance_reads_at_latest_total")
                          .Help("Refresh passes whose balances were read at \"latest\" because "
                                "the node could not serve the state of the scanned block.")
                          .Labels(chainLabels)
                          .Register(registry)
                          .Add({})),
        reorgs(prom::BuildCounter()
                   .Name("holder_scanner_reorgs_total")
                   .Help("Chain reorganisations found and rewound.")
                   .Labels(chainLabels)
                   .Register(registry)
                   .Add({})),
        unread(prom::BuildGauge()
                   .Name("holder_scanner_unread_holders")
                   .Help("Holders whose balance could not be read or written yet.")
                   .Labels(chainLabels)
                   .Register(registry)
                   .Add({})),
        unreadOldest(prom::BuildGauge()
                         .Name("holder_scanner_unread_oldest_seconds")
                         .Help("How long the unread holder that waits longest has waited (0 "
                               "without any).")
                         .Labels(chainLabels)
                         .Register(registry)
                         .Add({})),
        lastSuccess(prom::BuildGauge()
                        .Name("holder_scanner_last_success_timestamp_seconds")
                        .Help("Unix time of the last scan that completed without error.")
                        .Register(registry)
                        .Add({})),
        pollInterval(prom::BuildGauge()
                         .Name("holder_scanner_poll_interval_seconds")
                         .Help("The poll period: a tick starts this long after the last one began.")
                         .Register(registry)
                         .Add({})),
        lastScanDuration(prom::BuildGauge()
                             .Name("holder_scanner_last_scan_duration_seconds")
                             .Help("Duration of the last scan that ran (ok or error), by kind.")
                             .Register(registry)),
        holders(prom::BuildGauge()
                    .Name("holder_scanner_holders")
                    .Help("Holders registered per token: every address seen receiving it.")
                    .Register(registry)),
        rowsWritten(prom::BuildCounter()
                        .Name("holder_scanner_rows_written_total")
                        .Help("Holder snapshot rows written, by token and operation.")
                        .Register(registry)),
        scans(prom::BuildCounter()
                  .Name("holder_scanner_scans_total")
                  .Help("Scans finished, by kind and outcome.")
                  .Register(registry)),
        scanDuration(prom::BuildHistogram()
                         .Name("holder_scanner_scan_duration_seconds")
                         .Help("Duration of scans that ran (ok or error), by kind.")
                         .Register(registry)),
        refreshDuration(prom::BuildHistogram()
                            .Name("holder_scanner_refresh_duration_seconds")
                            .Help("Duration of one token's balance refresh.")
                            .Register(registry)),
        balanceErrors(prom::BuildCounter()
                          .Name("holder_scanner_balance_errors_total")
                          .Help("Balances that could not be read during a refresh, by token.")
                          .Register(registry)),
        rpcRequests(prom::BuildCounter()
                        .Name("holder_scanner_rpc_requests_total")
                        .Help("JSON-RPC requests (batch elements counted one by one), by method "
                              "and outcome.")
                        .Register(registry)),
        rpcDuration(prom::BuildHistogram()
                        .Name("holder_scanner_rpc_request_duration_seconds")
                        .Help("Duration of JSON-RPC requests, by method.")
                        .Register(registry)),
        dbStatements(prom::BuildCounter()
                         .Name("holder_scanner_db_statements_total")
                         .Help("SQL statements run, by operation and outcome.")
                         .Register(registry)) {
    chain = chainID;
    // pollPeriod is declared far below pollInterval, but all default member initialisers have run
    // before the constructor body, so this publishes 10 s until SetPollPeriod is called.
    pollInterval.Set(seconds(pollPeriod));
    // Series of fixed label sets exist from the start, so that rate() sees their first event.
    for (auto kind : kScanKinds) {
      for (auto outcome : kScanOutcomes) {
        // Two kinds by three outcomes make six series at 0. Add returns the existing series for
        // labels it already has, so ScanDone later increments these same ones.
        scans.Add({{"kind", std::string(kind)}, {"outcome", std::string(outcome)}});
      }
      scanDuration.Add({{"kind", std::string(kind)}}, kScanBuckets);
    }
    for (auto op : kDbOps) {
      for (auto outcome : kDbOutcomes) {
        dbStatements.Add({{"op", std::string(op)}, {"outcome", std::string(outcome)}});
      }
    }
  }

  // Has to stay above the references: members are initialised in declaration order, and each
  // reference below points into what this registry owns. chainLabels likewise has to precede the
  // gauges built with it.
  prom::Registry registry;
  int64_t chain = 0;
  const prom::Labels chainLabels;
  prom::Gauge& head;
  prom::Gauge& lastScanned;
  prom::Gauge& lag;
  prom::Gauge& leader;
  prom::Counter& readsAtLatest;
  prom::Counter& reorgs;
  prom::Gauge& unread;
  prom::Gauge& unreadOldest;
  prom::Gauge& lastSuccess;
  prom::Gauge& pollInterval;
  prom::Family<prom::Gauge>& lastScanDuration;
  prom::Family<prom::Gauge>& holders;
  prom::Family<prom::Counter>& rowsWritten;
  prom::Family<prom::Counter>& scans;
  prom::Family<prom::Histogram>& scanDuration;
  prom::Family<prom::Histogram>& refreshDuration;
  prom::Family<prom::Counter>& balanceErrors;
  prom::Family<prom::Counter>& rpcRequests;
  prom::Family<prom::Histogram>& rpcDuration;
  prom::Family<prom::Counter>& dbStatements;

  // Guards everything below; the prometheus objects guard themselves.
  std::mutex mu;
  // Tokens and methods have separate budgets of kMaxLabelValues names, so a flood of methods
  // cannot push a token into "other".
  BoundedLabel tokens;
  BoundedLabel methods;
  // Request histograms by method, so that a request does not build a histogram only to find
  // the family already has one.
  std::map<std::string, prom::Histogram*, std::less<>> rpcHistograms;
  // Both blocks are empty until first reported, which keeps "not known yet" apart from block 0;
  // their gauges cannot show that difference and read 0.
  std::optional<uint64_t> headBlock;
  std::optional<uint64_t> lastBlock;
  uint64_t unreadCount = 0;
  std::chrono::seconds unreadWait{0};
  std::optional<std::chrono::system_clock::time_point> lastSuccessAt;
  // Goes from false to true once and is not reset. It matters to the verdict only until a first
  // success is recorded.
  bool initialStarted = false;
  // False at the start, so an instance that has not called SetLeader(false) is judged as a writer.
  bool standby = false;
  // When this instance last became the chain's writer; successes before it do not count.
  std::optional<std::chrono::system_clock::time_point> leaderSince;
  // Also sets how old a success may be before health calls it stale: three periods.
  std::chrono::nanoseconds pollPeriod = std::chrono::seconds(10);
  // What only the status page shows. Tokens are keyed by their bounded label value, so there
  // are at most kMaxLabelValues + 1 of them.
  std::map<std::string, TokenStatus, std::less<>> tokenStatus;
  Ring<ScanStatus, kStatusScans> scanHistory;
  Ring<ErrorStatus, kStatusErrors> errorHistory;

  // Takes mu itself, and std::mutex is not recursive, so it must not be called with the lock held.
  // SetHolders and RefreshDone, which hold it, use tokens.Value directly.
  std::string token(std::string_view value) {
    std::lock_guard lock(mu);
    return tokens.Value(value);
  }

  // Publishes head, last and lag together; called with `mu` held.
  void publishBlocks() {
    if (headBlock) head.Set(static_cast<double>(*headBlock));
    if (lastBlock) lastScanned.Set(static_cast<double>(*lastBlock));
    const uint64_t h = headBlock.value_or(0);
    const uint64_t l = lastBlock.value_or(0);
    // h > l is tested before the subtraction because unsigned values would wrap: head 120 with
    // last 100 gives 20, head 90 with last 100 gives 0. With either block unknown the gauge shows
    // 0 as well.
    lag.Set(headBlock && lastBlock && h > l ? static_cast<double>(h - l) : 0.0);
  }

  // head - last, 0 when caught up; unknown until both are known. Called with `mu` held.
  std::optional<uint64_t> lagBlocks() const {
    // Unlike the lag gauge, this tells unknown from caught up, so that /healthz can print null.
    if (!headBlock || !lastBlock) return std::nullopt;
    return *headBlock > *lastBlock ? *headBlock - *lastBlock : 0;
  }

  // The health verdict at `now` and its status word (see Health); called with `mu` held.
  std::pair<bool, std::string_view> health(std::chrono::system_clock::time_point now) const {
    // True from a return to leadership until a success at or after leaderSince. With a last
    // success at 12:00 and the lease regained at 13:00, the verdict would otherwise be an hour
    // stale, and /healthz would answer 503 right after the handover.
    const bool freshTerm = leaderSince && (!lastSuccessAt || *lastSuccessAt < *leaderSince);
    // Wins over the tests below, so a standby stays healthy however old its last success is.
    if (standby) return {true, "standby"};
    // Writer again after a time as a standby: starting until its first scan succeeds.
    if (freshTerm) return {true, "starting"};
    if (lastSuccessAt) {
      // The limit is inclusive: with the default period of 10 s, a success 30 s old is "ok" and
      // one 31 s old is "stale".
      const bool fresh = now - *lastSuccessAt <= 3 * pollPeriod;
      return {fresh, fresh ? "ok" : "stale"};
    }
    // No success yet: unhealthy as "waiting" until InitialScanStarted is called, then healthy as
    // "starting", so that a long first scan does not fail the health check.
    return {initialStarted, initialStarted ? "starting" : "waiting"};
  }
};

Figures::Figures(int64_t chainID) : impl_(std::make_unique<Impl>(chainID)) {}

// Defined here, where Impl is complete: unique_ptr cannot delete a type that is only declared.
Figures::~Figures() = default;

// Takes the block as given, lower ones included. The lag is computed from the stored members and
// not from the gauges, so the member has to be set before publishBlocks runs; SetLastScanned works
// the same way.
void Figures::SetHead(uint64_t block) {
  std::lock_guard lock(impl_->mu);
  impl_->headBlock = block;
  impl_->publishBlocks();
}

void Figures::SetLastScanned(uint64_t block) {
  std::lock_guard lock(impl_->mu);
  impl_->lastBlock = block;
  impl_->publishBlocks();
}

void Figures::BalanceReadsAtLatest() {
  impl_->readsAtLatest.Increment();
}

void Figures::Reorganised() {
  impl_->reorgs.Increment();
}

void Figures::SetUnread(uint64_t count, std::chrono::seconds oldestWait) {
  std::lock_guard lock(impl_->mu);
  impl_->unreadCount = count;
  // Without unread holders the wait is forced to 0 whatever the caller passed, so neither the
  // gauge nor the status page keeps an old wait.
  impl_->unreadWait = count > 0 ? oldestWait : std::chrono::seconds(0);
  impl_->unread.Set(static_cast<double>(count));
  impl_->unreadOldest.Set(static_cast<double>(impl_->unreadWait.count()));
}

void Figures::SetHolders(std::string_view token, uint64_t n) {
  std::string name;
  {
    std::lock_guard lock(impl_->mu);
    name = impl_->tokens.Value(token);
    // operator[] creates the row on a token's first report, which may come from here or from
    // RefreshDone, so both fill in the name. Tokens folded into "other" share one row, which shows
    // the latest report.
    TokenStatus& row = impl_->tokenStatus[name];
    row.name = name;
    row.holders = n;
  }
  impl_->holders.Add({{"token", name}}).Set(static_cast<double>(n));
}

// n is added to a counter, so it has to be the rows of this write, not a running total; SetHolders
// and SetUnread, by contrast, take the current total.
void Figures::AddRowsWritten(std::string_view token, std::string_view op, uint64_t n) {
  impl_->rowsWritten.Add({{"token", impl_->token(token)}, {"op", oneOf(op, kRowOps)}})
      .Increment(static_cast<double>(n));
}

// Feeds the history, counters and durations but not the health verdict: the last success moves in
// ScanSucceeded alone, so an "ok" reported here does not keep the service fresh by itself.
void Figures::ScanDone(std::string_view kind, std::string_view outcome,
                       std::chrono::nanoseconds took, std::chrono::system_clock::time_point when) {
  std::string k = oneOf(kind, kScanKinds);
  std::string o = oneOf(outcome, kScanOutcomes);
  {
    std::lock_guard lock(impl_->mu);
    impl_->scanHistory.Push(ScanStatus{k, o, took, when});
  }
  impl_->scans.Add({{"kind", k}, {"outcome", o}}).Increment();
  // A skipped scan is counted and listed, but its time would distort the duration figures, so it
  // is left out of them. The same goes for an outcome that became "other".
  if (o == "ok" || o == "error") {
    impl_->scanDuration.Add({{"kind", k}}, kScanBuckets).Observe(seconds(took));
    impl_->lastScanDuration.Add({{"kind", k}}).Set(seconds(took));
  }
}

void Figures::RefreshDone(std::string_view token, std::chrono::nanoseconds took,
                          uint64_t balanceErrors, std::chrono::system_clock::time_point when) {
  std::string name;
  {
    std::lock_guard lock(impl_->mu);
    name = impl_->tokens.Value(token);
    TokenStatus& row = impl_->tokenStatus[name];
    row.name = name;
    row.lastRefresh = when;
    row.lastRefreshTook = took;
    // The row keeps the latest refresh's errors, while the counter below sums them: refreshes with
    // 2 and then 3 errors leave 3 on the status page and 5 in the counter.
    row.lastBalanceErrors = balanceErrors;
  }
  const prom::Labels labels{{"token", name}};
  impl_->refreshDuration.Add(labels, kScanBuckets).Observe(seconds(took));
  // Runs with 0 errors too, which creates the token's series at 0, so that rate() sees its first
  // real error.
  impl_->balanceErrors.Add(labels).Increment(static_cast<double>(balanceErrors));
}

// count weighs on the counter alone: a call with count 50 adds 50 requests but one duration, so
// the histogram's own count is the number of calls made here, not of requests.
void Figures::RpcRequest(std::string_view method, std::string_view outcome,
                         std::chrono::nanoseconds took, uint64_t count) {
  prom::Histogram* histogram = nullptr;
  std::string m;
  {
    std::lock_guard lock(impl_->mu);
    m = impl_->methods.Value(method);
    auto it = impl_->rpcHistograms.find(m);
    // The histogram is added on a method's first request and found in the map afterwards. The
    // pointer stays valid after the lock is released, because the family owns the histogram and
    // nothing here removes one.
    if (it == impl_->rpcHistograms.end()) {
      it =
          impl_->rpcHistograms.emplace(m, &impl_->rpcDuration.Add({{"method", m}}, kRequestBuckets))
              .first;
    }
    histogram = it->second;
  }
  impl_->rpcRequests.Add({{"method", m}, {"outcome", oneOf(outcome, kRpcOutcomes)}})
      .Increment(static_cast<double>(count));
  histogram->Observe(seconds(took));
}

// Needs no lock: both labels come from fixed lists, so no BoundedLabel is involved. The
// constructor has created these series already, except those whose outcome becomes "other".
void Figures::DbStatement(std::string_view op, std::string_view outcome) {
  impl_->dbStatements.Add({{"op", oneOf(op, kDbOps)}, {"outcome", oneOf(outcome, kDbOutcomes)}})
      .Increment();
}

void Figures::InitialScanStarted() {
  std::lock_guard lock(impl_->mu);
  impl_->initialStarted = true;
}

void Figures::SetLeader(bool isLeader, std::chrono::system_clock::time_point when) {
  std::lock_guard lock(impl_->mu);
  impl_->leader.Set(isLeader ? 1 : 0);
  // Only the step from standby to leader starts a new term: repeated calls with true leave
  // leaderSince alone, and an instance that leads from the start goes through "waiting" and
  // "starting" instead. standby is updated after this test, which needs its old value.
  if (isLeader && impl_->standby) impl_->leaderSince = when;
  impl_->standby = !isLeader;
}

void Figures::ScanSucceeded(std::chrono::system_clock::time_point when) {
  std::lock_guard lock(impl_->mu);
  // Compared with leaderSince and with the time given to Health and Status, so all of them have to
  // come from the same clock.
  impl_->lastSuccessAt = when;
  impl_->lastSuccess.Set(std::chrono::duration<double>(when.time_since_epoch()).count());
}

void Figures::SetPollPeriod(std::chrono::nanoseconds period) {
  std::lock_guard lock(impl_->mu);
  // A negative period becomes 0. The new value moves the staleness limit at once: a period of 60 s
  // allows a last success 180 s old.
  impl_->pollPeriod = std::max(period, std::chrono::nanoseconds(0));
  impl_->pollInterval.Set(seconds(impl_->pollPeriod));
}

// Joins the registry's families with process figures read afresh on each call. Those are not in
// the registry, so the helper below builds their families by hand.
std::string Figures::Scrape() {
  std::vector<prom::MetricFamily> families = impl_->registry.Collect();
  const metrics::ProcessFigures process = metrics::ReadProcessFigures();
  const auto gauge = [&](std::string name, std::string help, prom::MetricType type,
                         std::optional<double> value) {
    // A figure without a value is left off the page rather than shown as 0, which would look like
    // a real reading.
    if (!value) return;
    prom::MetricFamily family{std::move(name), std::move(help), type, {}};
    prom::ClientMetric metric;
    (type == prom::MetricType::Counter ? metric.counter.value : metric.gauge.value) = *value;
    family.metric.push_back(std::move(metric));
    families.push_back(std::move(family));
  };
  gauge("process_resident_memory_bytes", "Resident memory size in bytes.", prom::MetricType::Gauge,
        process.residentBytes);
  gauge("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        prom::MetricType::Counter, process.cpuSeconds);
  gauge("process_open_fds", "Number of open file descriptors.", prom::MetricType::Gauge,
        process.openFds);
  gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        prom::MetricType::Gauge, process.startTimeSeconds);

  // A stable order (families by name, series by labels) makes pages easy to read and compare.
  std::sort(families.begin(), families.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (auto& family : families) {
    std::sort(family.metric.begin(), family.metric.end(),
              [](const auto& a, const auto& b) { return a.label < b.label; });
  }
  std::ostringstream out;
  prom::TextSerializer().Serialize(out, families);
  // On an rvalue stream, str() can move the text out instead of copying it.
  return std::move(out).str();
}

void Figures::RecordError(std::string_view text, std::chrono::system_clock::time_point when) {
  // Cut before the lock: the text may be long.
  ErrorStatus entry{when, BoundText(text, kStatusErrorBytes)};
  std::lock_guard lock(impl_->mu);
  // Errors are kept for the status page alone: neither a counter nor the health verdict depends on
  // them.
  impl_->errorHistory.Push(std::move(entry));
}

StatusSnapshot Figures::Status(std::chrono::system_clock::time_point now) {
  // One lock covers the whole copy, so the verdict, the blocks and the rows belong to the same
  // moment. The caller then renders the copy without holding up the setters.
  std::lock_guard lock(impl_->mu);
  const Impl& s = *impl_;
  StatusSnapshot out;
  out.chainID = s.chain;
  out.now = now;
  const auto [healthy, status] = s.health(now);
  out.healthy = healthy;
  out.health = std::string(status);
  out.headBlock = s.headBlock;
  out.lastScannedBlock = s.lastBlock;
  out.lagBlocks = s.lagBlocks();
  out.lastSuccess = s.lastSuccessAt;
  out.pollPeriod = s.pollPeriod;
  out.unreadHolders = s.unreadCount;
  out.unreadOldestWait = s.unreadWait;
  out.tokens.reserve(s.tokenStatus.size());
  // The map is ordered by label value, so tokens keep a stable order between page loads.
  for (const auto& [name, row] : s.tokenStatus) out.tokens.push_back(row);
  out.scans = s.scanHistory.Items();
  out.errors = s.errorHistory.Items();
  // Items returns the oldest first. Errors are turned round to newest first, while scans stay in
  // time order.
  std::reverse(out.errors.begin(), out.errors.end());
  return out;
}

std::pair<bool, std::string> Figures::Health(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(impl_->mu);
  const Impl& s = *impl_;
  const auto [healthy, status] = s.health(now);
  // An unknown number has to print as the bare word null to keep the body valid JSON.
  const auto number = [](const std::optional<uint64_t>& n) {
    return n ? std::to_string(*n) : std::string("null");
  };
  std::optional<uint64_t> successUnix;
  if (s.lastSuccessAt) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(s.lastSuccessAt->time_since_epoch());
    // Clamped before the cast: a time before 1970 is negative and would turn into a huge unsigned
    // number.
    successUnix = static_cast<uint64_t>(std::max<int64_t>(0, secs.count()));
  }
  // Doubled braces are fmt's escape for literal ones. Nothing here is escaped for JSON, which
  // works because status is one of the fixed words from health and the other values are digits or
  // null.
  return {healthy, fmt::format(R"({{"status":"{}","last_scanned_block":{},"head_block":{},)"
                               R"("lag_blocks":{},"last_success_unix":{}}})",
                               status, number(s.lastBlock), number(s.headBlock),
                               number(s.lagBlocks()), number(successUnix))};
}

// The handlers hold a reference to figures, so it has to outlive the returned routes. Each answer
// is built at request time, from the values of that moment.
metrics::Routes Routes(Figures& figures) {
  metrics::Routes routes;
  routes["/metrics"] = [&figures] {
    return metrics::Response{.status = 200,
                             .contentType = "text/plain; version=0.0.4; charset=utf-8",
                             .headers = {},
                             .body = figures.Scrape()};
  };
  routes["/healthz"] = [&figures] {
    auto [healthy, body] = figures.Health(std::chrono::system_clock::now());
    // The status code carries the verdict, so a probe need not parse the body: "ok", "starting"
    // and "standby" give 200, "stale" and "waiting" give 503.
    return metrics::Response{.status = healthy ? 200u : 503u,
                             .contentType = "application/json",
                             .headers = {},
                             .body = std::move(body) + "\n"};
  };
  routes["/"] = [&figures] {
    // The page is one document with inline styles and SVG: a browser may load nothing else,
    // run no script, and not guess another type for it.
    const StatusSnapshot snapshot = figures.Status(std::chrono::system_clock::now());
    // Answers 200 whatever the verdict is; a probe that needs the verdict as a status code has to
    // ask /healthz.
    return metrics::Response{.status = 200,
                             .contentType = "text/html; charset=utf-8",
                             .headers = {{"Content-Security-Policy", kStatusPagePolicy},
                                         {"X-Content-Type-Options", "nosniff"},
                                         {"Referrer-Policy", "no-referrer"}},
                             .body = RenderStatusPage(snapshot)};
  };
  return routes;
}

}  // namespace holders
