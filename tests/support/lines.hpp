#pragma once
// The lines (or the parts of lines) of the service log that the tests wait for, count or read
// numbers from, byte for byte as the service writes them (emoji, Chinese text, blanks). A test
// that checks one whole line of output once keeps that line as a literal where it checks it.

#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport::lines {

/// Start-up is over and the poll loop begins: "⏰ 开始轮询，每 2s 扫一次新区块...".
inline constexpr std::string_view kPollingStarted = "⏰ 开始轮询";
/// The first line of each tick: "⏰ [time] ...".
inline constexpr std::string_view kTickStarted = "⏰ [";
/// A tick that scanned new blocks ended well; its duration follows.
inline constexpr std::string_view kTickDone = "✓ Incremental scan completed in ";
/// A tick failed; the error follows.
inline constexpr std::string_view kTickFailed = "✗ Incremental scan error: ";
/// A tick found no new block; "N)" follows.
inline constexpr std::string_view kNoNewBlocks = "No new blocks (current: ";
/// The last line of the full scan; its block follows.
inline constexpr std::string_view kLastScannedBlock = "📌 Last scanned block: ";
/// A tick's range of blocks: "    Block range: A -> B".
inline constexpr std::string_view kBlockRange = "    Block range: ";
/// One eth_getLogs window: "    Querying blocks A - B...".
inline constexpr std::string_view kLogWindow = "    Querying blocks ";
/// One answered eth_getLogs window: "    ✓ Got N events".
inline constexpr std::string_view kLogsGot = "    ✓ Got ";
/// The node refused a window as too large; the window is split.
inline constexpr std::string_view kRangeRefused = "    ↘ 区块范围被节点拒绝 (";
/// A refresh pass begins: "📞 [TOKEN] 开始查询 N 个地址的余额".
inline constexpr std::string_view kRefreshStarted = "📞 [";
/// The count of holders in kRefreshStarted's line follows this.
inline constexpr std::string_view kRefreshCount = "开始查询 ";
/// The summary of a refresh pass: "📊 [TOKEN] ...".
inline constexpr std::string_view kRefreshSummary = "📊 [";
/// In the summary: the rows that the pass wrote follow.
inline constexpr std::string_view kRowsSaved = "   • 已保存到数据库: ";
/// A pass whose rows could not be written: "❌ [TOKEN] 保存到数据库失败，本轮未写入: ...".
inline constexpr std::string_view kSaveFailed = "保存到数据库失败，本轮未写入";
/// The start found stored progress of `block` and resumes after it (the whole line).
inline std::string ResumedFrom(uint64_t block) {
  return "▶️  发现上次扫描记录，从区块 " + std::to_string(block) + " 续扫...";
}
/// Another instance holds the lease of chain 421614; this one waits as a standby.
inline constexpr std::string_view kStandby = "⏸️  链 421614 正由另一实例扫描 (";
/// This instance took over the lease of chain 421614; the previous holder follows.
inline constexpr std::string_view kTakenOver =
    "▶️  链 421614 由本实例接管扫描 (此前: ";
/// This instance lost the lease of chain 421614 in a pass and became a standby.
inline constexpr std::string_view kLeaseLost =
    "⚠️  本实例已失去链 421614 的扫描租约，本轮未保存，转为待命";
/// The full scan failed and the process ends; the error follows.
inline constexpr std::string_view kInitialScanFailed = "Scanner failed: initial scan failed: ";

}  // namespace testsupport::lines
