#pragma once
// The status page that the service serves at GET / of its metrics listener: one self-contained
// HTML document (inline CSS and an inline SVG chart, no script, nothing loaded from elsewhere)
// built from a plain copy of the figures, so that it renders outside any lock and tests need no
// listener.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace holders {

/// Scans the page keeps (its chart), and errors (its list); older ones are dropped.
inline constexpr size_t kStatusScans = 30;
inline constexpr size_t kStatusErrors = 10;
/// An error's text keeps at most this many bytes (cut on a character boundary, "…" added).
inline constexpr size_t kStatusErrorBytes = 300;

/// One token's row.
struct TokenStatus {
  std::string name;                 ///< a bounded label value ("other" for names beyond the set)
  std::optional<uint64_t> holders;  ///< registered holders, once counted
  std::optional<std::chrono::system_clock::time_point> lastRefresh;  ///< end of the last refresh
  std::optional<std::chrono::nanoseconds> lastRefreshTook;
  uint64_t lastBalanceErrors = 0;  ///< balances the last refresh could not read
};

/// One scan tick as it ended.
struct ScanStatus {
  std::string kind;     ///< initial | incremental | other
  std::string outcome;  ///< ok | error | skipped | other
  std::chrono::nanoseconds took{0};
  std::chrono::system_clock::time_point at;
};

/// One failure the service logged.
struct ErrorStatus {
  std::chrono::system_clock::time_point at;
  std::string text;  ///< outside text, at most kStatusErrorBytes (plus "…"), not escaped
};

/// Everything the page shows, copied at one moment.
struct StatusSnapshot {
  int64_t chainID = 0;
  std::chrono::system_clock::time_point now;  ///< when the copy was taken
  std::string health;  ///< the /healthz status word: ok|starting|standby|waiting|stale
  bool healthy = false;
  std::optional<uint64_t> headBlock;
  std::optional<uint64_t> lastScannedBlock;
  std::optional<uint64_t> lagBlocks;
  std::optional<std::chrono::system_clock::time_point> lastSuccess;
  std::chrono::nanoseconds pollPeriod{0};
  uint64_t unreadHolders = 0;                ///< balances not read or written yet
  std::chrono::seconds unreadOldestWait{0};  ///< how long the oldest of them has waited
  std::vector<TokenStatus> tokens;           ///< by name
  std::vector<ScanStatus> scans;             ///< oldest first, at most kStatusScans
  std::vector<ErrorStatus> errors;           ///< newest first, at most kStatusErrors
};

/// The page for `snapshot`: a whole HTML document in UTF-8. Every text that is not a fixed
/// string of this file is HTML-escaped (& < > " ') with control characters dropped.
std::string RenderStatusPage(const StatusSnapshot& snapshot);

/// `text` escaped for HTML text and attribute values: & < > " ' as character references,
/// control characters other than tab and line feed dropped.
std::string EscapeHtml(std::string_view text);

/// `text` cut to at most `maxBytes` bytes on a UTF-8 character boundary, "…" added when
/// something was cut.
std::string BoundText(std::string_view text, size_t maxBytes);

}  // namespace holders
