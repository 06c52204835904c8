// The alert and recording rules (deploy/prometheus) and the Grafana dashboard (deploy/grafana)
// name only series that the service exports: the names are read out of every PromQL expression
// and compared with what a real holders::Figures object serves once each of its figures has
// been set, so that renaming a figure or mistyping one in a rule or a panel fails here instead
// of leaving an alert that can never fire or a panel that stays empty. The dashboard's
// expressions are also parsed by promtool, as Prometheus would parse them.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "holders/figures.hpp"
#include "tests/support/process.hpp"
#include "tests/support/prometheus_text.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// PromQL's functions and aggregation operators (Prometheus 2.x).
const std::set<std::string, std::less<>> kFunctions{"abs",
                                                    "absent",
                                                    "absent_over_time",
                                                    "acos",
                                                    "acosh",
                                                    "asin",
                                                    "asinh",
                                                    "atan",
                                                    "atanh",
                                                    "avg_over_time",
                                                    "ceil",
                                                    "changes",
                                                    "clamp",
                                                    "clamp_max",
                                                    "clamp_min",
                                                    "cos",
                                                    "cosh",
                                                    "count_over_time",
                                                    "day_of_month",
                                                    "day_of_week",
                                                    "day_of_year",
                                                    "days_in_month",
                                                    "deg",
                                                    "delta",
                                                    "deriv",
                                                    "exp",
                                                    "floor",
                                                    "histogram_count",
                                                    "histogram_fraction",
                                                    "histogram_quantile",
                                                    "histogram_sum",
                                                    "holt_winters",
                                                    "hour",
                                                    "idelta",
                                                    "increase",
                                                    "irate",
                                                    "label_join",
                                                    "label_replace",
                                                    "last_over_time",
                                                    "ln",
                                                    "log10",
                                                    "log2",
                                                    "max_over_time",
                                                    "min_over_time",
                                                    "minute",
                                                    "month",
                                                    "pi",
                                                    "predict_linear",
                                                    "present_over_time",
                                                    "quantile_over_time",
                                                    "rad",
                                                    "rate",
                                                    "resets",
                                                    "round",
                                                    "scalar",
                                                    "sgn",
                                                    "sin",
                                                    "sinh",
                                                    "sort",
                                                    "sort_desc",
                                                    "sqrt",
                                                    "stddev_over_time",
                                                    "stdvar_over_time",
                                                    "sum_over_time",
                                                    "tan",
                                                    "tanh",
                                                    "time",
                                                    "timestamp",
                                                    "vector",
                                                    "year"};
const std::set<std::string, std::less<>> kAggregations{"avg",    "bottomk", "count", "count_values",
                                                       "group",  "max",     "min",   "quantile",
                                                       "stddev", "stdvar",  "sum",   "topk"};
// Followed by a list of label names in parentheses.
const std::set<std::string, std::less<>> kLabelLists{"by",       "without",    "on",
                                                     "ignoring", "group_left", "group_right"};
const std::set<std::string, std::less<>> kWords{"and", "or", "unless", "bool", "atan2"};

// The series names of a PromQL expression, and the words used as functions that PromQL does
// not know.
struct Names {
  std::set<std::string> series;
  std::set<std::string> unknownFunctions;
};

bool identStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':';
}
bool identChar(char c) {
  return identStart(c) || std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Index just past the string literal that starts at `i` (a quote character).
size_t skipString(std::string_view e, size_t i) {
  const char quote = e[i];
  for (++i; i < e.size() && e[i] != quote; ++i) {
    if (e[i] == '\\' && quote != '`') ++i;
  }
  return i + 1;
}

// Index just past the bracket that closes the one at `i`, skipping string literals inside.
size_t skipBracket(std::string_view e, size_t i) {
  const char open = e[i];
  const char close = open == '{' ? '}' : open == '[' ? ']' : ')';
  int depth = 0;
  while (i < e.size()) {
    const char c = e[i];
    if (c == '"' || c == '\'' || c == '`') {
      i = skipString(e, i);
      continue;
    }
    if (c == open) ++depth;
    if (c == close && --depth == 0) return i + 1;
    ++i;
  }
  return i;
}

// Every identifier outside label matchers, ranges, strings and label lists that is not a
// keyword, a function or an aggregation is a series name.
Names seriesNames(std::string_view e) {
  Names out;
  size_t i = 0;
  while (i < e.size()) {
    const char c = e[i];
    if (c == '"' || c == '\'' || c == '`') {
      i = skipString(e, i);
    } else if (c == '{' || c == '[') {
      i = skipBracket(e, i);
    } else if (std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '.') {
      while (i < e.size() && (identChar(e[i]) || e[i] == '.')) ++i;  // 0.95, 1e3, 5m
    } else if (c == '$') {
      for (++i; i < e.size() && identChar(e[i]);) ++i;  // a dashboard variable
    } else if (identStart(c)) {
      const size_t start = i;
      while (i < e.size() && identChar(e[i])) ++i;
      const std::string word(e.substr(start, i - start));
      size_t next = i;
      while (next < e.size() && std::isspace(static_cast<unsigned char>(e[next])) != 0) ++next;
      const bool call = next < e.size() && e[next] == '(';
      std::string lower = word;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (kLabelLists.contains(word)) {
        if (call) i = skipBracket(e, next);
      } else if (word == "offset") {
        while (next < e.size() && (identChar(e[next]) || e[next] == '-')) ++next;
        i = next;
      } else if (kWords.contains(word) || kAggregations.contains(word) || lower == "inf" ||
                 lower == "nan") {
        // an operator, or an aggregation followed by its arguments or a label list
      } else if (call) {
        if (!kFunctions.contains(word)) out.unknownFunctions.insert(word);
      } else {
        out.series.insert(word);
      }
    } else {
      ++i;
    }
  }
  return out;
}

// The rules file read simply: the names given by `record:` and the text of each `expr:`, inline
// or as a block scalar (`>-`, `|`) whose lines are indented deeper than the key.
struct RulesFile {
  std::set<std::string> recorded;
  std::vector<std::string> exprs;
};

std::string trim(std::string_view s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r");
  return std::string(s.substr(a, b - a + 1));
}

RulesFile readRules(const std::string& text) {
  RulesFile out;
  const std::vector<std::string> lines = testsupport::Lines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    std::string key = trim(line);
    if (key.starts_with("- ")) key = trim(std::string_view(key).substr(2));
    if (key.starts_with("record:")) out.recorded.insert(trim(std::string_view(key).substr(7)));
    if (!key.starts_with("expr:")) continue;
    std::string value = trim(std::string_view(key).substr(5));
    if (value.starts_with(">") || value.starts_with("|")) {
      value.clear();
      for (; n + 1 < lines.size(); ++n) {
        const std::string& more = lines[n + 1];
        const size_t deeper = more.find_first_not_of(' ');
        if (deeper != std::string::npos && deeper <= indent) break;
        value += " " + trim(more);
      }
      value = trim(value);
    }
    out.exprs.push_back(value);
  }
  return out;
}

// The series names that a real Figures object serves once every figure has been set: the
// sample names of its page (a histogram's _bucket, _sum and _count), and `up`, which Prometheus
// adds for every target it scrapes.
std::set<std::string> exportedNames() {
  holders::Figures m(421614);
  m.SetPollPeriod(10s);
  m.InitialScanStarted();
  m.SetLeader(true);
  m.SetHead(120);
  m.SetLastScanned(100);
  m.SetHolders("YT-A", 3);
  m.AddRowsWritten("YT-A", "insert", 2);
  m.ScanDone("incremental", "ok", 1500ms);
  m.ScanSucceeded(std::chrono::system_clock::now());
  m.RefreshDone("YT-A", 40ms, 1);
  m.RpcRequest("eth_getLogs", "ok", 15ms);
  m.DbStatement("insert", "ok");
  auto page = testsupport::ReadExposition(m.Scrape());
  if (!page) throw std::runtime_error(page.error().Message());
  std::set<std::string> names{"up"};
  for (const auto& [family, f] : page->families) {
    for (const testsupport::MetricSample& s : f.samples) names.insert(s.name);
  }
  return names;
}

std::string source(const std::string& relative) {
  const std::string text = testsupport::ReadFile(testsupport::SourceDir() / relative);
  if (text.empty()) throw std::runtime_error("cannot read " + relative);
  return text;
}

// Every panel of the dashboard, those inside collapsed rows included.
std::vector<const json*> panelsOf(const json& dashboard) {
  std::vector<const json*> out;
  for (const json& p : dashboard.at("panels")) {
    out.push_back(&p);
    if (p.contains("panels")) {
      for (const json& inner : p.at("panels")) out.push_back(&inner);
    }
  }
  return out;
}

// Every PromQL expression of the dashboard, with where it is: the panels' targets and the
// series selector of each label_values() variable.
std::vector<std::pair<std::string, std::string>> dashboardExprs(const json& dashboard) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const json* p : panelsOf(dashboard)) {
    for (const json& t : p->value("targets", json::array())) {
      out.emplace_back("panel \"" + p->value("title", "") + "\"", t.at("expr").get<std::string>());
    }
  }
  static const std::regex kLabelValues(R"(^label_values\((.*),\s*[A-Za-z_]\w*\)$)");
  for (const json& v : dashboard.at("templating").at("list")) {
    if (v.value("type", "") != "query") continue;
    const json& q = v.at("query");
    const std::string query = q.is_object() ? q.value("query", "") : q.get<std::string>();
    std::smatch m;
    if (std::regex_match(query, m, kLabelValues)) {
      out.emplace_back("variable " + v.value("name", ""), m[1].str());
    } else {
      ADD_FAILURE() << "variable " << v.value("name", "") << ": not a label_values() query";
    }
  }
  return out;
}

// Checks that each expression names only series in `allowed` and only known functions.
void expectKnownNames(const std::vector<std::pair<std::string, std::string>>& exprs,
                      const std::set<std::string>& allowed) {
  for (const auto& [where, expr] : exprs) {
    const Names names = seriesNames(expr);
    EXPECT_FALSE(names.series.empty()) << where << " names no series: " << expr;
    for (const std::string& name : names.series) {
      EXPECT_TRUE(allowed.contains(name))
          << where << " names \"" << name << "\", which the service does not export: " << expr;
    }
    EXPECT_TRUE(names.unknownFunctions.empty()) << where << " calls an unknown function "
                                                << *names.unknownFunctions.begin() << ": " << expr;
  }
}

// The reader itself: what it takes for a series name and what it leaves out.
TEST(PromqlNames, FindsSeriesOutsideMatchersRangesAndLabelLists) {
  struct Case {
    std::string expr;
    std::set<std::string> series;
    std::set<std::string> unknown;
  };
  const std::vector<Case> cases{
      {R"(histogram_quantile(0.95, sum by (le, kind) (rate(a_bucket{i=~"$x", j="b(c}"}[$__rate_interval]))))",
       {"a_bucket"},
       {}},
      {"time() - a > 3 * b and on (job, instance) (c == 1) unless d offset 5m",
       {"a", "b", "c", "d"},
       {}},
      {"max without (kind) (x:y:z{kind='i'}) / ignoring(kind) group_left e", {"x:y:z", "e"}, {}},
      {"1e3 * sum(rat(a[5m])) > Inf", {"a"}, {"rat"}},
  };
  for (const Case& c : cases) {
    const Names got = seriesNames(c.expr);
    EXPECT_EQ(got.series, c.series) << c.expr;
    EXPECT_EQ(got.unknownFunctions, c.unknown) << c.expr;
  }
}

TEST(RulesFile, ReadsInlineAndBlockExpressions) {
  const RulesFile r = readRules(
      "groups:\n"
      "  - name: g\n"
      "    rules:\n"
      "      - record: a:b:c\n"
      "        expr: sum(x)\n"
      "      - alert: A\n"
      "        expr: >-\n"
      "          y > 1\n"
      "          and z\n"
      "        for: 5m\n");
  EXPECT_EQ(r.recorded, std::set<std::string>{"a:b:c"});
  EXPECT_EQ(r.exprs, (std::vector<std::string>{"sum(x)", "y > 1 and z"}));
}

class Monitoring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    exported = new std::set<std::string>(exportedNames());
    rules = new RulesFile(readRules(source("deploy/prometheus/holder-scanner.rules.yml")));
    dashboard = new json(json::parse(source("deploy/grafana/holder-scanner.json")));
  }
  static void TearDownTestSuite() {
    delete exported;
    delete rules;
    delete dashboard;
  }
  static inline std::set<std::string>* exported = nullptr;
  static inline RulesFile* rules = nullptr;
  static inline json* dashboard = nullptr;
};

TEST_F(Monitoring, RulesNameOnlyExportedSeries) {
  ASSERT_GE(rules->exprs.size(), 12u);
  // A rule may use a series recorded by another one.
  std::set<std::string> allowed = *exported;
  allowed.insert(rules->recorded.begin(), rules->recorded.end());
  std::vector<std::pair<std::string, std::string>> exprs;
  for (const std::string& e : rules->exprs) exprs.emplace_back("rule", e);
  expectKnownNames(exprs, allowed);
}

TEST_F(Monitoring, DashboardNamesOnlyExportedSeriesAndRecordedRules) {
  std::set<std::string> allowed = *exported;
  allowed.insert(rules->recorded.begin(), rules->recorded.end());
  const auto exprs = dashboardExprs(*dashboard);
  ASSERT_GE(exprs.size(), 20u);
  expectKnownNames(exprs, allowed);
}

TEST_F(Monitoring, DashboardHasItsVariablesAndUsesTheChosenDataSource) {
  const json& d = *dashboard;
  EXPECT_GE(d.at("schemaVersion").get<int>(), 36);
  std::map<std::string, std::string> variables;
  for (const json& v : d.at("templating").at("list")) {
    variables[v.at("name").get<std::string>()] = v.at("type").get<std::string>();
  }
  EXPECT_EQ(variables["datasource"], "datasource");
  EXPECT_EQ(variables["chain_id"], "query");
  std::set<int> ids;
  for (const json* p : panelsOf(d)) {
    EXPECT_TRUE(ids.insert(p->at("id").get<int>()).second) << "panel id " << p->at("id");
    if (p->value("type", "") == "row") continue;
    EXPECT_EQ(p->at("datasource").value("uid", ""), "${datasource}") << p->value("title", "");
    EXPECT_FALSE(p->value("targets", json::array()).empty()) << p->value("title", "");
    for (const json& t : p->value("targets", json::array())) {
      EXPECT_EQ(t.at("datasource").value("uid", ""), "${datasource}") << p->value("title", "");
    }
  }
}

// promtool parses each dashboard expression, as Prometheus would once Grafana has put in the
// variables' values: a file of recording rules, one per expression.
TEST_F(Monitoring, DashboardExpressionsParse) {
  testsupport::TempDir dir;
  std::ostringstream file;
  file << "groups:\n  - name: dashboard\n    rules:\n";
  int n = 0;
  for (auto [where, expr] : dashboardExprs(*dashboard)) {
    expr = std::regex_replace(expr, std::regex(R"(\$__rate_interval)"), "1m");
    expr = std::regex_replace(expr, std::regex(R"(\$(chain_id|instance))"), ".*");
    file << "      - record: dashboard_expr_" << ++n << "\n        expr: '"
         << std::regex_replace(expr, std::regex("'"), "''") << "'\n";
  }
  const fs::path rulesPath = dir.path() / "dashboard.rules.yml";
  std::ofstream(rulesPath) << file.str();
  const testsupport::RunResult r =
      testsupport::Run({.argv = {"promtool", "check", "rules", rulesPath.string()}});
  EXPECT_EQ(r.status, 0) << r.out << r.err << "\n" << file.str();
}

}  // namespace
