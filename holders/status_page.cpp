// The status page: a plain HTML document written from a StatusSnapshot. Its only texts from
// outside are token names and error texts; they and every number pass through EscapeHtml like
// anything else that is not a literal of this file. The chart is inline SVG drawn here, so the
// page needs nothing but itself (the listener's Content-Security-Policy allows nothing else).

#include "holders/status_page.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

namespace holders {

namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// The chart's geometry in SVG user units: a slot per kept scan, newest on the right.
constexpr int kChartWidth = 1060;
constexpr int kChartHeight = 170;
// The left margin holds the axis labels, which end 6 units before the plot, and the bottom margin
// holds the two time captions. What remains for bars is 1060 - 64 - 8 = 988 units wide and 170 -
// 10 - 24 = 136 high.
constexpr int kPlotLeft = 64;
constexpr int kPlotRight = 8;
constexpr int kPlotTop = 10;
constexpr int kPlotBottom = 24;

// Handed to fmt as an argument, not as part of a format string, so the CSS braces can stay single.
constexpr std::string_view kStyle = R"(
:root{color-scheme:light;--ok:#2e7d32;--bad:#c62828;--idle:#9e9e9e;--line:#d9dde3;--muted:#5f6b7a}
*{box-sizing:border-box}
body{margin:0;padding:24px 32px;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;color:#1d2733;background:#f5f7fa}
main{max-width:1100px;margin:0 auto}
header{display:flex;align-items:center;gap:14px;margin-bottom:18px}
h1{font-size:22px;margin:0}
h2{font-size:16px;margin:26px 0 10px}
.badge{display:inline-block;padding:2px 12px;border-radius:12px;font-weight:600;color:#fff;font-size:14px}
.badge.ok{background:var(--ok)}.badge.bad{background:var(--bad)}
.cards{display:grid;grid-template-columns:repeat(auto-fill,minmax(170px,1fr));gap:12px}
.card{background:#fff;border:1px solid var(--line);border-radius:8px;padding:10px 14px}
.card .label{font-size:12px;text-transform:uppercase;letter-spacing:.04em;color:var(--muted)}
.card .value{font-size:20px;font-weight:600;font-variant-numeric:tabular-nums}
.card .sub{font-size:12px;color:var(--muted)}
table{width:100%;border-collapse:collapse;background:#fff;border:1px solid var(--line);border-radius:8px;overflow:hidden}
th,td{padding:7px 12px;text-align:left;border-bottom:1px solid var(--line);vertical-align:top}
th{background:#eef1f5;font-size:13px;color:var(--muted);font-weight:600}
td.num{text-align:right;font-variant-numeric:tabular-nums}
th.num{text-align:right}
tr:last-child td{border-bottom:none}
td.text{font-family:ui-monospace,"DejaVu Sans Mono",monospace;font-size:13px;word-break:break-word;white-space:pre-wrap}
td.when{white-space:nowrap;font-variant-numeric:tabular-nums}
.muted{color:var(--muted)}
.chart{background:#fff;border:1px solid var(--line);border-radius:8px;padding:10px}
svg{display:block;width:100%;height:auto}
svg text{font-size:12px;fill:var(--muted)}
.legend{font-size:13px;color:var(--muted);margin:6px 2px 0}
.dot{display:inline-block;width:10px;height:10px;border-radius:2px;margin:0 4px 0 12px}
footer{margin-top:26px;font-size:12px;color:var(--muted)}
footer a{color:inherit}
)";

// "2025-05-01 12:00:03 UTC".
std::string formatTime(system_clock::time_point at) {
  // gmtime_r fills the caller's own buffer, so pages rendered on several threads share no static
  // state. It returns null when the year does not fit the struct, and the page then shows "?".
  const std::time_t t = system_clock::to_time_t(at);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "?";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// `value` with at most two decimals, trailing zeros left out: "1.5", "2", "0.35".
std::string decimals(double value) {
  // The fixed two decimals guarantee a point in the text, so stripping zeros stops there and
  // cannot eat into the whole part: 100 becomes "100.00", then "100.", then "100".
  std::string text = fmt::format("{:.2f}", value);
  while (text.ends_with('0')) text.pop_back();
  if (text.ends_with('.')) text.pop_back();
  return text;
}

// "350 ms", "1.25 s", "2 min 5 s", "1 h 3 min".
std::string formatDuration(nanoseconds d) {
  // A negative duration counts as zero and comes out as "0 ms".
  const double s = std::max(0.0, std::chrono::duration<double>(d).count());
  if (s < 0.001) return decimals(s * 1e3) + " ms";
  if (s < 1) return fmt::format("{:.0f} ms", s * 1e3);
  if (s < 60) return decimals(s) + " s";
  // From a minute up the fraction is cut, not rounded: 125.9 s gives 125, shown as "2 min 5 s".
  // From an hour up the seconds go too, so 3785 s is "1 h 3 min".
  const auto whole = static_cast<int64_t>(s);
  if (whole < 3600) return fmt::format("{} min {} s", whole / 60, whole % 60);
  return fmt::format("{} h {} min", whole / 3600, (whole % 3600) / 60);
}

// "12 s ago", "3 min ago"; "just now" for a time after `now` (a clock that went back).
std::string formatAge(system_clock::time_point at, system_clock::time_point now) {
  if (at > now) return "just now";
  // Each unit is rounded down, so 119 s is still "1 min ago" and the first full day starts at
  // 86400 s.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - at).count();
  if (secs < 60) return fmt::format("{} s ago", secs);
  if (secs < 3600) return fmt::format("{} min ago", secs / 60);
  if (secs < 86400) return fmt::format("{} h ago", secs / 3600);
  return fmt::format("{} d ago", secs / 86400);
}

// An unset figure becomes a dash, which keeps "not known" apart from a real 0.
std::string number(const std::optional<uint64_t>& n) {
  return n ? std::to_string(*n) : std::string("—");
}

// A round upper bound for the chart's axis: 1, 2 or 5 times a power of ten, at least 1 ms.
double axisTop(double largest) {
  // The floor keeps log10 away from zero and gives scanChart a top it can divide by, even when
  // every scan took no time.
  largest = std::max(largest, 0.001);
  // The power of ten at or below the value. For 0.35 s the logarithm is about -0.46, its floor -1
  // and the power 0.1; the steps 0.1 and 0.2 are too small, so the axis ends at 0.5 s.
  const double power = std::pow(10.0, std::floor(std::log10(largest)));
  for (const double step : {1.0, 2.0, 5.0, 10.0}) {
    if (largest <= step * power) return step * power;
  }
  return 10 * power;
}

// The legend in scanChart repeats these three colours as literals, so both places must change
// together. Grey covers every outcome other than "ok" and "error", the same split that the
// legend's counts use.
std::string_view barColour(std::string_view outcome) {
  if (outcome == "ok") return "#2e7d32";
  if (outcome == "error") return "#c62828";
  return "#9e9e9e";
}

// `label` and `id` go into the markup as they are, so callers must pass literals. `value` and
// `sub` are escaped here and must arrive raw, or an ampersand would be escaped twice.
void card(std::string& out, std::string_view label, std::string_view id, const std::string& value,
          const std::string& sub) {
  fmt::format_to(
      std::back_inserter(out),
      R"(<div class="card"><div class="label">{}</div><div class="value" id="{}">{}</div>)"
      R"(<div class="sub">{}</div></div>)",
      label, id, EscapeHtml(value), EscapeHtml(sub));
}

void tokensTable(std::string& out, const StatusSnapshot& s) {
  out += "<h2>Tokens</h2>\n";
  // Returning here means that the element with the id "tokens" exists only when there is at least
  // one row.
  if (s.tokens.empty()) {
    out += R"(<p class="muted">No token counted yet.</p>)";
    return;
  }
  out += R"(<table id="tokens"><thead><tr><th>Token</th><th class="num">Holders</th>)"
         R"(<th>Last balance refresh</th><th class="num">Refresh took</th>)"
         R"(<th class="num">Unread balances</th></tr></thead><tbody>)";
  for (const TokenStatus& t : s.tokens) {
    std::string when = "never";
    if (t.lastRefresh) {
      when = formatTime(*t.lastRefresh) + " (" + formatAge(*t.lastRefresh, s.now) + ")";
    }
    // The count of unread balances defaults to 0, so it is shown only once a refresh has ended;
    // before that a dash avoids claiming a refresh without errors.
    fmt::format_to(std::back_inserter(out),
                   R"(<tr><td><b>{}</b></td><td class="num">{}</td><td class="when">{}</td>)"
                   R"(<td class="num">{}</td><td class="num">{}</td></tr>)",
                   EscapeHtml(t.name), EscapeHtml(number(t.holders)), EscapeHtml(when),
                   EscapeHtml(t.lastRefreshTook ? formatDuration(*t.lastRefreshTook) : "—"),
                   EscapeHtml(t.lastRefresh ? std::to_string(t.lastBalanceErrors) : "—"));
  }
  out += "</tbody></table>\n";
}

void scanChart(std::string& out, const StatusSnapshot& s) {
  out += "<h2>Last scans</h2>\n";
  // This return also protects the calls of front() and back() further down, which need at least
  // one scan.
  if (s.scans.empty()) {
    out += R"(<p class="muted">No scan has finished yet.</p>)";
    return;
  }
  // A first pass finds the longest scan, because the axis must be fixed before any bar can be
  // scaled.
  double largest = 0;
  for (const ScanStatus& scan : s.scans) {
    largest = std::max(largest, std::chrono::duration<double>(scan.took).count());
  }
  const double top = axisTop(largest);
  const double plotWidth = kChartWidth - kPlotLeft - kPlotRight;
  const double plotHeight = kChartHeight - kPlotTop - kPlotBottom;
  // The slot width comes from the ring's capacity, not from the scans present: 988 / 30 is about
  // 32.9 units.
  const double slot = plotWidth / static_cast<double>(kStatusScans);
  // SVG's y grows downwards, so the zero line is at 10 + 136 = 146 and a higher value has a
  // smaller y.
  const double base = kPlotTop + plotHeight;

  fmt::format_to(std::back_inserter(out),
                 R"(<div class="chart"><svg id="scan-chart" viewBox="0 0 {} {}" role="img" )"
                 R"(aria-label="Durations of the last scans">)",
                 kChartWidth, kChartHeight);
  // Grid lines and their labels at 0, half and the top of the axis.
  for (const double f : {0.0, 0.5, 1.0}) {
    // The half line is at 146 - 68 = 78. Its label is set 4 units lower because SVG places text by
    // its baseline, which centres it roughly on the line.
    const double y = base - f * plotHeight;
    fmt::format_to(std::back_inserter(out),
                   R"(<line x1="{}" y1="{:.1f}" x2="{}" y2="{:.1f}" stroke="#d9dde3"/>)"
                   R"(<text x="{}" y="{:.1f}" text-anchor="end">{}</text>)",
                   kPlotLeft, y, kChartWidth - kPlotRight, y, kPlotLeft - 6, y + 4,
                   f == 0 ? std::string("0")
                          : EscapeHtml(formatDuration(std::chrono::duration_cast<nanoseconds>(
                                std::chrono::duration<double>(f * top)))));
  }
  // Oldest on the left; a slot per kept scan so that bars keep their width as the ring fills.
  const size_t first = kStatusScans - std::min(s.scans.size(), kStatusScans);
  // With 3 scans `first` is 27, so they take the slots 27 to 29 and the newest touches the right
  // edge. The second bound keeps bars inside the plot should the snapshot hold more than
  // kStatusScans.
  for (size_t i = 0; i < s.scans.size() && i < kStatusScans; ++i) {
    const ScanStatus& scan = s.scans[i];
    // Clamped like the durations in formatDuration, so the bar and its tooltip agree on a negative
    // time.
    const double secs = std::max(0.0, std::chrono::duration<double>(scan.took).count());
    // At least 2 units high, so that a skipped or instant tick still shows.
    const double h = std::max(2.0, secs / top * plotHeight);
    // A bar fills the middle 70 % of its slot, with 15 % left free on either side. The first of 3
    // scans starts at 64 + 27 * 32.93 + 4.94, about 958.1.
    const double x = kPlotLeft + static_cast<double>(first + i) * slot + slot * 0.15;
    // The outcome stands inside a quoted attribute, which is why EscapeHtml must handle quotes as
    // well. The tooltip is composed first and escaped once as a whole.
    fmt::format_to(std::back_inserter(out),
                   R"(<rect class="bar {}" x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}" )"
                   R"(fill="{}" rx="1.5"><title>{}</title></rect>)",
                   EscapeHtml(scan.outcome), x, base - h, slot * 0.7, h, barColour(scan.outcome),
                   EscapeHtml(fmt::format("{} scan, {}, {}, {}", scan.kind, scan.outcome,
                                          formatDuration(scan.took), formatTime(scan.at))));
  }
  // The left caption starts at the oldest bar's slot, so it moves left as the ring fills and
  // reaches the plot's edge at 30 scans.
  const double firstX = kPlotLeft + static_cast<double>(first) * slot;
  fmt::format_to(
      std::back_inserter(out),
      R"(<text x="{:.1f}" y="{}">{}</text><text x="{}" y="{}" text-anchor="end">{}</text>)", firstX,
      kChartHeight - 6, EscapeHtml(formatTime(s.scans.front().at)), kChartWidth - kPlotRight,
      kChartHeight - 6, EscapeHtml(formatTime(s.scans.back().at)));
  out += "</svg>";

  size_t ok = 0, failed = 0, skipped = 0;
  for (const ScanStatus& scan : s.scans) {
    if (scan.outcome == "ok")
      ++ok;
    else if (scan.outcome == "error")
      ++failed;
    else
      ++skipped;
  }
  // Scans come oldest first, so the last element is the newest.
  const ScanStatus& last = s.scans.back();
  fmt::format_to(std::back_inserter(out),
                 R"(<p class="legend"><span class="dot" style="background:#2e7d32"></span>ok {})"
                 R"(<span class="dot" style="background:#c62828"></span>error {})"
                 R"(<span class="dot" style="background:#9e9e9e"></span>skipped {})"
                 R"( &nbsp;·&nbsp; last: {}</p></div>)",
                 ok, failed, skipped,
                 EscapeHtml(fmt::format("{} {} in {}, {}", last.kind, last.outcome,
                                        formatDuration(last.took), formatAge(last.at, s.now))));
  out += "\n";
}

// Rows keep the order of the snapshot; nothing is sorted or cut here, so the limits on count and
// text length must be applied by whoever fills it.
void errorsTable(std::string& out, const StatusSnapshot& s) {
  out += "<h2>Last errors</h2>\n";
  if (s.errors.empty()) {
    out += R"(<p class="muted">No error since the service started.</p>)";
    return;
  }
  out += R"(<table id="errors"><thead><tr><th>Time</th><th>Error</th></tr></thead><tbody>)";
  for (const ErrorStatus& e : s.errors) {
    // The "text" class sets white-space to pre-wrap, so the tabs and line feeds that EscapeHtml
    // lets through stay visible in an error.
    fmt::format_to(std::back_inserter(out),
                   R"(<tr><td class="when">{}<br><span class="muted">{}</span></td>)"
                   R"(<td class="text">{}</td></tr>)",
                   EscapeHtml(formatTime(e.at)), EscapeHtml(formatAge(e.at, s.now)),
                   EscapeHtml(e.text));
  }
  out += "</tbody></table>\n";
}

}  // namespace

// One pass over the source bytes: what is appended is not read again, so the ampersand of a new
// reference is not itself escaped. Calling it twice on the same text would do that: "<" would end
// as "&amp;lt;".
std::string EscapeHtml(std::string_view text) {
  std::string out;
  // The input's size is just a starting guess, since each reference is longer than the character
  // it replaces.
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // These two lie below 0x20 and need their own case, or the default branch would drop them. A
      // carriage return gets no such case and is dropped.
      case '\t':
      case '\n':
        out += c;
        break;
      default:
        // The cast matters where char is signed: bytes of a multi-byte UTF-8 character would be
        // negative, fall below 0x20 and vanish. As unsigned values they are 0x80 or more and pass
        // unchanged.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
    }
  }
  return out;
}

// The ellipsis is added after the cut and takes 3 bytes in UTF-8, so a shortened result can be up
// to maxBytes + 3 bytes long.
std::string BoundText(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  // The loop tests the first byte left out, which exists because the text is longer than maxBytes.
  // For "a€b" and a limit of 2, byte 2 is the middle of "€", so the cut moves back to 1 and the
  // result is "a…". A limit of 0 leaves the ellipsis alone.
  size_t cut = maxBytes;
  // Back to the first byte of a character: never half a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

// Reads no clock: every age is measured against `s.now`, so the same snapshot gives the same page.
// The helpers append to one string, and their order here is the order on the page.
std::string RenderStatusPage(const StatusSnapshot& s) {
  std::string out;
  out.reserve(size_t{16} * 1024);
  // The style goes in unescaped, since browsers do not decode character references inside a style
  // element and its quotes would break. The reload interval of 10 is repeated in words in the
  // footer.
  fmt::format_to(
      std::back_inserter(out),
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"10\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Holder scanner · chain {}</title>\n<style>{}</style></head>\n<body><main>\n",
      s.chainID, kStyle);
  // The badge's colour follows `healthy` and its word follows `health`; the two are not checked
  // against each other. The line break sits in an ordinary literal because a raw one would print
  // the backslash.
  fmt::format_to(std::back_inserter(out),
                 R"(<header><h1>Holder scanner</h1><span id="health" class="badge {}">{}</span>)"
                 R"(</header>)"
                 "\n<section class=\"cards\">",
                 s.healthy ? "ok" : "bad", EscapeHtml(s.health));
  card(out, "Chain id", "chain-id", std::to_string(s.chainID), "");
  card(out, "Head block", "head-block", number(s.headBlock), "latest seen on the node");
  card(out, "Last scanned", "last-scanned", number(s.lastScannedBlock), "transfers read up to");
  // The lag is taken from the snapshot, not subtracted from the two cards before it.
  card(out, "Lag", "lag", number(s.lagBlocks), "blocks behind the head");
  card(out, "Last success", "last-success", s.lastSuccess ? formatAge(*s.lastSuccess, s.now) : "—",
       s.lastSuccess ? formatTime(*s.lastSuccess) : "no scan succeeded yet");
  // The "3 periods" is fixed text; nothing on this page works out staleness, so it has to be kept
  // in step with the rule that sets the health word.
  card(out, "Poll period", "poll-period", formatDuration(s.pollPeriod), "stale after 3 periods");
  // The wait has a meaning only while something is unread, so at a count of 0 it is ignored. The
  // conversion from seconds to nanoseconds is exact: 125 s reads "oldest waits 2 min 5 s".
  card(out, "Unread balances", "unread-balances", std::to_string(s.unreadHolders),
       s.unreadHolders > 0
           ? "oldest waits " + formatDuration(std::chrono::nanoseconds(s.unreadOldestWait))
           : "every holder read");
  out += "</section>\n";
  tokensTable(out, s);
  scanChart(out, s);
  errorsTable(out, s);
  // Shows the time of the snapshot, the same moment that the ages above count from.
  fmt::format_to(std::back_inserter(out),
                 "<footer>Rendered {} · reloads every 10 s · "
                 "<a href=\"/metrics\">/metrics</a> · <a href=\"/healthz\">/healthz</a></footer>\n"
                 "</main></body></html>\n",
                 EscapeHtml(formatTime(s.now)));
  return out;
}

}  // namespace holders
