/*
 * Reads a page in the Prometheus text format into families of samples, stopping at the first
 * broken rule, and fetches such pages over plain HTTP. ReadExposition goes line by line: HELP and
 * TYPE lines declare a family, and readSample parses a sample, which is then assigned to a family
 * already declared. Rules that need the whole page, such as those of checkHistogram, run after the
 * last line. HttpExchange sends a request as given and HttpGet builds a simple one for it; neither
 * looks at the body, so a caller passes that to ReadExposition itself.
 */
#include "tests/support/prometheus_text.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace testsupport {

namespace {

bool nameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool nameChar(char c) {
  return nameStart(c) || (c >= '0' && c <= '9');
}

// A metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) or, without colons, a label name.
size_t nameLength(std::string_view text, bool colons) {
  // Counts the longest valid start of the text and leaves the judgement of what follows to the
  // caller. "a:b" gives 3 with colons and 1 without; "9a" gives 0, as a digit cannot come first.
  size_t n = 0;
  while (n < text.size() &&
         ((n == 0 ? nameStart(text[n]) : nameChar(text[n])) || (colons && text[n] == ':'))) {
    ++n;
  }
  return n;
}

std::optional<double> readValue(std::string_view text) {
  if (text == "+Inf" || text == "Inf") return std::numeric_limits<double>::infinity();
  if (text == "-Inf") return -std::numeric_limits<double>::infinity();
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  // std::from_chars accepts a minus sign but no plus sign.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: for "1.5x" the parse stops at the x, so there is no
  // value.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// name{label="value",...} value [timestamp]
errors::Result<MetricSample> readSample(std::string_view line) {
  MetricSample sample;
  const size_t n = nameLength(line, true);
  if (n == 0) return errors::Fail("invalid metric name");
  sample.name = std::string(line.substr(0, n));
  line.remove_prefix(n);
  if (line.starts_with('{')) {
    line.remove_prefix(1);
    // The brace is tested again after each comma, so {a="1",} is accepted, while {,} fails because
    // a label name must come first.
    while (!line.starts_with('}')) {
      const size_t ln = nameLength(line, false);
      if (ln == 0) return errors::Fail("invalid label name");
      std::string label(line.substr(0, ln));
      line.remove_prefix(ln);
      if (!line.starts_with("=\"")) return errors::Fail("label without =\"value\"");
      line.remove_prefix(2);
      std::string value;
      while (!line.empty() && line.front() != '"') {
        if (line.front() == '\\') {
          if (line.size() < 2) return errors::Fail("unfinished escape");
          const char e = line[1];
          if (e != '\\' && e != '"' && e != 'n') return errors::Fail("invalid escape");
          // Labels are stored unescaped: a backslash and an n become one line feed, so lookups
          // compare with the real text.
          value += e == 'n' ? '\n' : e;
          line.remove_prefix(2);
        } else {
          value += line.front();
          line.remove_prefix(1);
        }
      }
      if (line.empty()) return errors::Fail("unterminated label value");
      line.remove_prefix(1);
      if (!sample.labels.emplace(std::move(label), std::move(value)).second) {
        return errors::Fail("repeated label");
      }
      if (line.starts_with(',')) {
        line.remove_prefix(1);
      } else if (!line.starts_with('}')) {
        return errors::Fail("labels not separated by commas");
      }
    }
    line.remove_prefix(1);
  }
  if (!line.starts_with(' ')) return errors::Fail("no blank before the value");
  line.remove_prefix(line.find_first_not_of(' '));
  // Without a second blank this is npos and the value is the rest of the line. Several blanks may
  // stand before the value but only one before the timestamp, as std::from_chars skips none.
  const size_t blank = line.find(' ');
  const auto value = readValue(line.substr(0, blank));
  if (!value) return errors::Fail("invalid value");
  sample.value = *value;
  if (blank != std::string_view::npos) {
    std::string_view stamp = line.substr(blank + 1);
    // The timestamp is only checked to be a whole number; it is not kept in the sample.
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), ms);
    if (stamp.empty() || ec != std::errc() || end != stamp.data() + stamp.size()) {
      return errors::Fail("invalid timestamp");
    }
  }
  return sample;
}

std::string labelText(const std::map<std::string, std::string>& labels) {
  std::string text;
  // The map is sorted by label name, so the same labels give the same text in whatever order the
  // page has them. checkHistogram relies on this for its keys.
  for (const auto& [k, v] : labels)
    text += fmt::format("{}{}=\"{}\"", text.empty() ? "" : ",", k, v);
  return "{" + text + "}";
}

// The histogram rules for one family.
errors::Result<> checkHistogram(const std::string& name, const MetricFamily& family) {
  struct Series {
    std::vector<std::pair<double, double>> buckets;  // le, cumulative count
    std::optional<double> count;
    std::optional<double> sum;
  };
  std::map<std::string, Series> series;
  for (const MetricSample& s : family.samples) {
    auto labels = s.labels;
    if (s.name == name + "_bucket") {
      auto le = labels.find("le");
      if (le == labels.end()) return errors::Fail(name + "_bucket without le");
      const auto bound = readValue(le->second);
      if (!bound) return errors::Fail(name + "_bucket with an invalid le");
      // Without le, the buckets of a series share their key with its _sum and _count:
      // h_bucket{path="/",le="1"} and h_count{path="/"} both go to {path="/"}.
      labels.erase(le);
      series[labelText(labels)].buckets.emplace_back(*bound, s.value);
    } else if (s.name == name + "_count") {
      series[labelText(labels)].count = s.value;
    } else if (s.name == name + "_sum") {
      series[labelText(labels)].sum = s.value;
    } else {
      return errors::Fail(fmt::format("{} in histogram {}", s.name, name));
    }
  }
  for (const auto& [labels, s] : series) {
    const std::string where = name + labels;
    if (s.buckets.empty()) return errors::Fail(where + ": no buckets");
    for (size_t i = 1; i < s.buckets.size(); ++i) {
      // The negated comparison also refuses a NaN bound, for which a plain <= would be false;
      // equal bounds fail too.
      if (!(s.buckets[i].first > s.buckets[i - 1].first)) {
        return errors::Fail(where + ": le not ascending");
      }
      if (s.buckets[i].second < s.buckets[i - 1].second) {
        return errors::Fail(where + ": bucket counts fall");
      }
    }
    if (!std::isinf(s.buckets.back().first)) return errors::Fail(where + ": no le=\"+Inf\"");
    // Buckets are cumulative, so the last one holds every observation: counts of 2, 5 and 6 for le
    // 0.1, 1 and +Inf need a _count of 6.
    if (!s.count || *s.count != s.buckets.back().second) {
      return errors::Fail(where + ": _count missing or not the +Inf bucket");
    }
    if (!s.sum) return errors::Fail(where + ": no _sum");
  }
  return {};
}

}  // namespace

errors::Result<double> Exposition::Value(std::string_view name,
                                         const std::map<std::string, std::string>& labels) const {
  for (const auto& [familyName, family] : families) {
    for (const MetricSample& s : family.samples) {
      // The labels must match as a whole, not as a subset. A histogram bucket is found by its full
      // sample name, suffix included, with le among the labels as the page writes it.
      if (s.name == name && s.labels == labels) return s.value;
    }
  }
  return errors::Fail(fmt::format("no sample {}{}", name, labelText(labels)));
}

errors::Result<Exposition> ReadExposition(std::string_view page) {
  static const std::set<std::string_view> kTypes{"counter", "gauge", "histogram", "summary",
                                                 "untyped"};
  // With this settled, what remains of the page ends with a line feed in each round of the loop,
  // so find below cannot return npos.
  if (!page.empty() && !page.ends_with('\n')) return errors::Fail("page does not end with \\n");
  Exposition e;
  std::set<std::string> withHelp;
  std::set<std::string> finished;
  std::string current;
  size_t lineNo = 0;
  while (!page.empty()) {
    const size_t eol = page.find('\n');
    const std::string_view line = page.substr(0, eol);
    page.remove_prefix(eol + 1);
    ++lineNo;
    const auto fail = [&](std::string_view why) {
      return errors::Fail(fmt::format("line {} ({}): {}", lineNo, line, why));
    };
    if (line.empty()) continue;
    if (line.starts_with('#')) {
      const bool help = line.starts_with("# HELP ");
      const bool type = line.starts_with("# TYPE ");
      if (!help && !type) continue;  // a plain comment
      std::string_view rest = line.substr(7);
      const size_t n = nameLength(rest, true);
      if (n == 0 || (n < rest.size() && rest[n] != ' ')) return fail("invalid family name");
      const std::string name(rest.substr(0, n));
      const std::string_view text = n < rest.size() ? rest.substr(n + 1) : std::string_view();
      // Creates the family at its first HELP or TYPE. The two may come in either order, but both
      // must precede the samples.
      MetricFamily& family = e.families[name];
      if (!family.samples.empty()) return fail("HELP or TYPE after the family's samples");
      if (help) {
        if (!withHelp.insert(name).second) return fail("second HELP");
        family.help = std::string(text);
      } else {
        if (!family.type.empty()) return fail("second TYPE");
        if (!kTypes.contains(text)) return fail("unknown type");
        family.type = std::string(text);
      }
      continue;
    }
    auto sample = readSample(line);
    if (!sample) return fail(sample.error().Message());
    // The family: the sample's own name, or for a histogram or summary the name without its
    // _bucket, _sum or _count.
    std::string familyName;
    auto own = e.families.find(sample->name);
    // A declared name of its own wins: a gauge queue_count stays a family of its own even beside a
    // histogram queue. Otherwise lat_sum goes to lat if that is a histogram or summary, and
    // lat_bucket only if it is a histogram.
    if (own != e.families.end() && !own->second.type.empty()) familyName = sample->name;
    for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
      if (!familyName.empty() || !sample->name.ends_with(suffix)) continue;
      const std::string base = sample->name.substr(0, sample->name.size() - suffix.size());
      auto it = e.families.find(base);
      if (it == e.families.end()) continue;
      const std::string& t = it->second.type;
      if (t == "histogram" || (t == "summary" && suffix != "_bucket")) familyName = base;
    }
    if (familyName.empty()) return fail("sample of no declared family");
    if (!withHelp.contains(familyName)) return fail("family without HELP");
    if (familyName != current) {
      // A family is finished once a sample of another one follows, so the order a, b, a fails at
      // the second a.
      if (finished.contains(familyName)) return fail("family's samples not in one group");
      if (!current.empty()) finished.insert(current);
      current = familyName;
    }
    e.families[familyName].samples.push_back(std::move(*sample));
  }
  for (const auto& [name, family] : e.families) {
    // A family with samples has passed both checks already; these two catch one that was declared
    // by halves and has no samples.
    if (family.type.empty()) return errors::Fail(name + ": HELP without TYPE");
    if (!withHelp.contains(name)) return errors::Fail(name + ": TYPE without HELP");
    if (family.type == "counter" && !name.ends_with("_total")) {
      return errors::Fail(name + ": counter not ending in _total");
    }
    if (family.type == "histogram") {
      if (auto r = checkHistogram(name, family); !r) return std::unexpected(r.error());
    }
  }
  return e;
}

errors::Result<HttpReply> HttpExchange(std::string_view hostPort, std::string_view request) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  using tcp = asio::ip::tcp;
  // The last colon separates the port, so [::1]:9090 gives the host [::1], whose brackets are
  // removed below.
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return errors::Fail("no port in " + std::string(hostPort));
  std::string host(hostPort.substr(0, colon));
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  unsigned short port = 0;
  const std::string_view portText = hostPort.substr(colon + 1);
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // Also refuses an empty port and one above 65535, which does not fit the type.
  if (ec != std::errc() || end != portText.data() + portText.size()) {
    return errors::Fail("bad port in " + std::string(hostPort));
  }
  boost::system::error_code error;
  // Takes numeric addresses only and looks up no names, so "localhost" is an error here.
  const auto address = asio::ip::make_address(host, error);
  if (error) return errors::Fail("bad address: " + error.message());
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(address, port), error);
  if (error) return errors::Fail("connect: " + error.message());
  const timeval timeout{10, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // The bytes go out unchanged, so the caller supplies the whole request, including the blank line
  // that ends its headers.
  asio::write(socket, asio::buffer(request.data(), request.size()), error);
  if (error) return errors::Fail("write: " + error.message());
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  http::read(socket, buffer, parser, error);
  if (error) return errors::Fail("read: " + error.message());
  const auto& response = parser.get();
  // An HTTP error status such as 404 is still a reply, not a failure. A header that the server did
  // not send becomes an empty string.
  return HttpReply{.status = static_cast<int>(response.result_int()),
                   .contentType = std::string(response[http::field::content_type]),
                   .allow = std::string(response[http::field::allow]),
                   .body = response.body()};
}

errors::Result<HttpReply> HttpGet(std::string_view hostPort, std::string_view target) {
  // The target is inserted without escaping. Connection: close asks the server to end the
  // connection after its reply, as each exchange opens a new one.
  return HttpExchange(
      hostPort,
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target, hostPort));
}

}  // namespace testsupport
