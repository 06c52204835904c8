#pragma once
// A strict reader of the Prometheus text exposition format (version 0.0.4) for the tests, and a
// loopback HTTP client to scrape a page with: the reader reads a whole /metrics page and reports
// the first rule the page breaks.
//
// Rules checked: every line is a comment, a HELP or TYPE line, or a sample; names and label
// names are valid; every family has one HELP and one TYPE line before its samples and its
// samples form one group; every sample belongs to a declared family (histograms through
// _bucket, _sum and _count); counter families end in _total; each histogram series has
// buckets with strictly ascending le ending in le="+Inf", cumulative counts that never fall, a
// +Inf bucket equal to _count, and a _sum.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"

namespace testsupport {

/// One sample line: the sample's name, its labels and its value.
struct MetricSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

/// One family: its TYPE, its HELP text and its samples in page order.
struct MetricFamily {
  std::string type;
  std::string help;
  std::vector<MetricSample> samples;
};

/// A page read by ReadExposition: the families by name.
struct Exposition {
  std::map<std::string, MetricFamily> families;

  /// The value of the sample `name` whose labels are exactly `labels`; an error when there is
  /// no such sample.
  errors::Result<double> Value(std::string_view name,
                               const std::map<std::string, std::string>& labels = {}) const;
};

/// Reads a whole page; the error names the line and the rule it breaks.
errors::Result<Exposition> ReadExposition(std::string_view page);

/// The parts of an HTTP reply that the tests look at.
struct HttpReply {
  int status = 0;
  std::string contentType;
  std::string allow;  ///< the Allow header
  std::string body;
};

/// Sends `request` (raw bytes) to host:port over one connection of its own and reads one reply
/// to its end; a server that stays silent for 10 s is an error.
errors::Result<HttpReply> HttpExchange(std::string_view hostPort, std::string_view request);

/// GET `target` from host:port, as a scraper does (HttpExchange).
errors::Result<HttpReply> HttpGet(std::string_view hostPort, std::string_view target);

}  // namespace testsupport
