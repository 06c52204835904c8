#pragma once
// The service's figures for a monitoring window: a registry of Prometheus counters, gauges and
// histograms that the scanning thread updates, served by the generic listener of lib/metrics as
// GET /metrics (Prometheus text exposition format 0.0.4), the service's health as GET /healthz
// (JSON), and a status page for people as GET / (status_page.hpp).
//
// Design notes:
// - Every label value comes from a bounded set. Labels with a fixed vocabulary (op, outcome,
//   kind) take "other" for a word outside it; free labels (token, method) keep at most
//   kMaxLabelValues distinct values and must look like a short name ([A-Za-z0-9_.:-], at most
//   64 characters, no "0x" prefix), anything else counts as "other". An address, a URL or a
//   secret therefore never becomes a series of its own.
// - Health is computed from time points the caller passes in, so tests need no sleeping.
// - Prometheus stays behind the pimpl; this header does not need it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "holders/status_page.hpp"
#include "lib/metrics/listener.hpp"

namespace holders {

/// How many distinct values a free label (token, method) takes before further ones count as
/// "other".
inline constexpr size_t kMaxLabelValues = 64;

/// The service's figures. All calls are thread-safe and cheap; label values are bounded sets
/// (never an address, URL or secret).
class Figures {
 public:
  /// Figures of the service that scans chain `chainID` (the chain_id label of the block gauges).
  explicit Figures(int64_t chainID);
  /// Frees the figures; no listener may still serve them.
  ~Figures();
  Figures(const Figures&) = delete;
  Figures& operator=(const Figures&) = delete;

  /// The chain head last seen: holder_scanner_head_block{chain_id}.
  void SetHead(uint64_t block);
  /// The last block scanned: holder_scanner_last_scanned_block{chain_id}; also sets
  /// holder_scanner_lag_blocks{chain_id} = head - last (0 when head <= last).
  void SetLastScanned(uint64_t block);
  /// Holders registered for a token (every address seen receiving it, whatever its balance):
  /// holder_scanner_holders{token}.
  void SetHolders(std::string_view token, uint64_t n);
  /// Snapshot rows written: holder_scanner_rows_written_total{token,op}; op is insert|update.
  void AddRowsWritten(std::string_view token, std::string_view op, uint64_t n);
  /// One scan finished at `when`: holder_scanner_scans_total{kind,outcome} (kind
  /// initial|incremental, outcome ok|error|skipped) and, for ok and error,
  /// holder_scanner_scan_duration_seconds{kind} and
  /// holder_scanner_last_scan_duration_seconds{kind}. The status page keeps the last kStatusScans
  /// of them.
  void ScanDone(std::string_view kind, std::string_view outcome, std::chrono::nanoseconds took,
                std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
  /// One balance refresh of a token finished at `when`:
  /// holder_scanner_refresh_duration_seconds{token} and holder_scanner_balance_errors_total{token}
  /// (balances that could not be read); the status page shows the last one per token.
  void RefreshDone(std::string_view token, std::chrono::nanoseconds took, uint64_t balanceErrors,
                   std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
  /// A pass read its balances at "latest" because the node could not serve the state of the
  /// scanned block: holder_scanner_balance_reads_at_latest_total{chain_id}.
  void BalanceReadsAtLatest();
  /// A reorganisation was found and rewound: holder_scanner_reorgs_total{chain_id}.
  void Reorganised();
  /// Holders whose balance could not be read or written yet, and how long the one that waits
  /// longest has waited: holder_scanner_unread_holders{chain_id} and
  /// holder_scanner_unread_oldest_seconds{chain_id} (0 without any); the status page's "unread
  /// balances".
  void SetUnread(uint64_t count, std::chrono::seconds oldestWait);
  /// One JSON-RPC request finished: holder_scanner_rpc_requests_total{method,outcome} grows by
  /// `count` (the elements of a batch), holder_scanner_rpc_request_duration_seconds{method}
  /// takes `took` once. outcome is ok|error|retried|refused_range|rate_limited.
  void RpcRequest(std::string_view method, std::string_view outcome, std::chrono::nanoseconds took,
                  uint64_t count = 1);
  /// One SQL statement ran: holder_scanner_db_statements_total{op,outcome}; op is
  /// select|insert|update|other, outcome ok|error.
  void DbStatement(std::string_view op, std::string_view outcome);

  /// The initial (full) scan has started: health is "starting" (healthy) until a scan succeeds.
  void InitialScanStarted();
  /// A scan tick completed without error at `when` (one that found no new block included);
  /// also sets holder_scanner_last_success_timestamp_seconds.
  void ScanSucceeded(std::chrono::system_clock::time_point when);
  /// Whether this instance holds the chain's lease (holder_scanner_leader{chain_id} 1) or waits
  /// as a standby (0; health "standby", healthy). Becoming the writer again at `when` counts
  /// as a new start: "starting" until a scan succeeds after it.
  void SetLeader(bool isLeader,
                 std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
  /// The poll period (default 10 s; holder_scanner_poll_interval_seconds); health turns stale
  /// after 3 periods without a success.
  void SetPollPeriod(std::chrono::nanoseconds period);

  /// A failure the service logged (a scan, a save, the lease), for the status page, which keeps
  /// the last kStatusErrors. `text` is outside text: kept to kStatusErrorBytes, escaped when
  /// the page is rendered. Not a Prometheus figure.
  void RecordError(std::string_view text,
                   std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

  /// A copy of what the status page shows at `now` (health as Health computes it).
  StatusSnapshot Status(std::chrono::system_clock::time_point now);

  /// The Prometheus text exposition of every family plus the process figures
  /// (process_resident_memory_bytes, process_cpu_seconds_total, process_open_fds,
  /// process_start_time_seconds), read from /proc/self now.
  std::string Scrape();

  /// Whether the service is healthy at `now`, and the JSON body of /healthz:
  /// {"status", "last_scanned_block", "head_block", "lag_blocks", "last_success_unix"} (null for
  /// what is not known yet). status is "standby" (healthy: another instance holds the chain's
  /// lease and this one waits), "ok" (healthy: the last success is at most 3 poll periods
  /// old), "starting" (healthy: the initial scan runs and nothing has succeeded yet), "waiting"
  /// (unhealthy: the initial scan has not started, e.g. the node or the database is not reachable
  /// yet) or "stale" (unhealthy: the last success is older than 3 poll periods).
  std::pair<bool, std::string> Health(std::chrono::system_clock::time_point now);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The routes of the service's metrics listener: GET /metrics (Scrape, text/plain;
/// version=0.0.4), GET /healthz (Health, application/json, 200 or 503) and GET / (the status
/// page, text/html, with a Content-Security-Policy that allows nothing but its inline styles).
/// `figures` must outlive the listener that serves them.
metrics::Routes Routes(Figures& figures);

}  // namespace holders
