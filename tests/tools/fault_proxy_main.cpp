// fault-proxy: the loopback fault proxy (tests/support/fault_proxy.hpp) in front of a node, for
// benchmarks and manual runs.
//
//   fault-proxy --upstream http://127.0.0.1:8545 [--port N] [--seed N]
//               [--latency-ms N] [--max-rps N] [--rate-limit-body json|text]
//               [--log-range-cap N] [--log-range-wording alchemy|alchemy-free|infura|quicknode|
//                                                        publicnode]
//               [--max-batch N | --refuse-batches] [--batch-refusal json|http400|geth]
//               [--error-rate P] [--drop-rate P] [--head-behind N]
//
// Prints its URL (http://127.0.0.1:PORT) as the first line on standard output once it listens.
// SIGUSR1 prints the counters as one JSON line on standard output; SIGINT and SIGTERM print them
// and stop the proxy.

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/rpc/rpc.hpp"
#include "tests/support/fault_proxy.hpp"

namespace {

// usageError prints this text below the message on standard error. It is kept by hand: a new
// option has to be added here, in kKnown and in the body of proxyOptions, and in kFlags too if it
// takes no value.
constexpr std::string_view kUsage =
    "usage: fault-proxy --upstream http://HOST:PORT [--port N] [--seed N] [--latency-ms N]\n"
    "         [--max-rps N] [--rate-limit-body json|text]\n"
    "         [--log-range-cap N] [--log-range-wording "
    "alchemy|alchemy-free|infura|quicknode|publicnode]\n"
    "         [--max-batch N | --refuse-batches] [--batch-refusal json|http400|geth]\n"
    "         [--error-rate P] [--drop-rate P] [--head-behind N]\n";

// Options that take no value.
const std::set<std::string, std::less<>> kFlags = {"refuse-batches"};

using Options = std::map<std::string, std::string, std::less<>>;

// Only splits the arguments into names and values; proxyOptions decides later whether a name is
// known and a value is valid. An option given twice keeps its last value, because the assignment
// overwrites the first.
errors::Result<Options> parseArgs(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("--")) return errors::Fail(fmt::format("unexpected argument {}", arg));
    std::string name(arg.substr(2));
    if (kFlags.contains(name)) {
      // The empty value is never read: proxyOptions only asks whether the name is present.
      options[name] = "";
    } else if (i + 1 < argc) {
      // The next argument is taken as the value whatever it looks like, and ++i keeps the loop
      // from reading it again as a name. So in "--port --seed" the port gets the text "--seed",
      // which number() then refuses.
      options[name] = argv[++i];
    } else {
      return errors::Fail(fmt::format("--{} needs a value", name));
    }
  }
  return options;
}

// Reads a decimal option. A missing option gives `fallback`, which is not compared with `max`; a
// present one must be a number from 0 to `max`, both included. With a maximum of 65535, "65535"
// passes and "65536" is an error.
errors::Result<uint64_t> number(const Options& options, std::string_view name, uint64_t fallback,
                                uint64_t max) {
  auto it = options.find(name);
  if (it == options.end()) return fallback;
  const std::string& text = it->second;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12ms" parses as 12 with `end` at
  // the "m"; comparing `end` with the end of the text refuses it. A sign or a leading blank sets
  // `ec`, and so does a value too large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > max) {
    return errors::Fail(fmt::format("--{} takes a whole number up to {}", name, max));
  }
  return value;
}

errors::Result<double> probability(const Options& options, std::string_view name) {
  auto it = options.find(name);
  if (it == options.end()) return 0.0;
  const std::string& text = it->second;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The test is !(value >= 0) and not value < 0 because from_chars accepts "nan", and every
  // ordered comparison with NaN is false. Written the other way, NaN would pass both range checks.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !(value >= 0) ||
      value > 1) {
    return errors::Fail(fmt::format("--{} takes a probability from 0 to 1", name));
  }
  return value;
}

// Maps a word to an enum value. The fallback serves only a missing option; a word that is not in
// `values` is an error. Callers name T explicitly, since it cannot be deduced from a braced list.
template <typename T>
errors::Result<T> choice(const Options& options, std::string_view name,
                         const std::map<std::string_view, T>& values, T fallback) {
  auto it = options.find(name);
  if (it == options.end()) return fallback;
  auto found = values.find(it->second);
  if (found == values.end()) return errors::Fail(fmt::format("--{}: unknown value", name));
  return found->second;
}

// Stores a parsed value in `field`, or passes the error on.
template <typename T, typename U>
errors::Result<void> into(errors::Result<T> value, U& field) {
  if (!value) return std::unexpected(value.error());
  // The cast does not check the range, so the maximum that the caller gives to number() has to fit
  // the type of `field`. On an error the field keeps its old value.
  field = static_cast<U>(*value);
  return {};
}

// Turns the raw options into the proxy's settings: names first, then the pair that conflicts, then
// the values. The first error ends it and no partial settings are returned.
errors::Result<testsupport::FaultProxyOptions> proxyOptions(const Options& options) {
  static const std::set<std::string_view> kKnown = {"upstream",      "port",
                                                    "seed",          "latency-ms",
                                                    "max-rps",       "rate-limit-body",
                                                    "log-range-cap", "log-range-wording",
                                                    "max-batch",     "refuse-batches",
                                                    "batch-refusal", "error-rate",
                                                    "drop-rate",     "head-behind"};
  // parseArgs accepts any name after "--", so a misspelt option is caught here. "upstream" is in
  // the list although main reads it itself; without it the required option would be refused as
  // unknown.
  for (const auto& [name, value] : options) {
    if (!kKnown.contains(name)) return errors::Fail(fmt::format("unknown option --{}", name));
  }
  // Both options write maxBatchSize, so given together one would silently override the other.
  if (options.contains("max-batch") && options.contains("refuse-batches")) {
    return errors::Fail("--max-batch and --refuse-batches exclude each other");
  }
  testsupport::FaultProxyOptions out;
  testsupport::Faults& f = out.faults;
  uint64_t latencyMs = 0;
  // The braced list is evaluated in full, in order, before the loop body runs. All the fields are
  // therefore parsed first, and the loop then reports the first error in list order.
  for (const errors::Result<void>& r : {
           into(number(options, "port", 0, 65535), out.port),
           into(number(options, "seed", 1, UINT64_MAX), out.seed),
           into(number(options, "latency-ms", 0, 600'000), latencyMs),
           into(number(options, "max-rps", 0, 1'000'000'000), f.maxRps),
           into(choice<testsupport::RateLimitBody>(options, "rate-limit-body",
                                                   {{"json", testsupport::RateLimitBody::kJson},
                                                    {"text", testsupport::RateLimitBody::kText}},
                                                   testsupport::RateLimitBody::kJson),
                f.rateLimitBody),
           into(number(options, "log-range-cap", 0, UINT64_MAX / 2), f.logRangeCap),
           into(choice<testsupport::BatchRefusal>(
                    options, "batch-refusal",
                    {{"json", testsupport::BatchRefusal::kJsonRpcError},
                     {"http400", testsupport::BatchRefusal::kHttp400},
                     {"geth", testsupport::BatchRefusal::kGethArray}},
                    testsupport::BatchRefusal::kJsonRpcError),
                f.batchRefusal),
           into(probability(options, "error-rate"), f.errorRate),
           into(probability(options, "drop-rate"), f.dropRate),
       }) {
    if (!r) return std::unexpected(r.error());
  }
  f.latency = std::chrono::milliseconds(latencyMs);
  // Handled apart from the list above so that, when the option is missing, the wording that Faults
  // starts with stays in place.
  if (auto it = options.find("log-range-wording"); it != options.end()) {
    auto wording = testsupport::ParseLogRangeWording(it->second);
    if (!wording) return std::unexpected(wording.error());
    f.logRangeWording = *wording;
  }
  // A limit of 0 stands for refusing batches, so "--max-batch 0" stores the same value as this
  // flag.
  if (options.contains("refuse-batches")) f.maxBatchSize = 0;
  // With neither batch option the field must stay as Faults initialises it. A fallback of 0
  // through into() would turn refusal on by default.
  if (options.contains("max-batch")) {
    auto maxBatch = number(options, "max-batch", 0, UINT64_MAX);
    if (!maxBatch) return std::unexpected(maxBatch.error());
    f.maxBatchSize = *maxBatch;
  }
  if (options.contains("head-behind")) {
    auto behind = number(options, "head-behind", 0, UINT64_MAX);
    if (!behind) return std::unexpected(behind.error());
    f.headBehind = *behind;
  }
  return out;
}

int usageError(std::string_view message) {
  // A string_view need not end in a NUL, so both texts are printed with an explicit length, which
  // printf expects as an int.
  std::fprintf(stderr, "fault-proxy: %.*s\n%.*s", static_cast<int>(message.size()), message.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  // Status 2 marks a wrong command line; main returns 1 when the proxy cannot start and 0 after a
  // stop signal.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parseArgs(argc, argv);
  if (!args) return usageError(args.error().Message());
  auto upstream = args->find("upstream");
  if (upstream == args->end()) return usageError("--upstream URL is required");
  auto options = proxyOptions(*args);
  if (!options) return usageError(options.error().Message());

  // The proxy's threads inherit this mask, so the signals reach sigwait below only.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals, s);
  // A blocked signal that arrives before sigwait is reached stays pending and is handled then,
  // instead of ending the process by its default action.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto proxy = testsupport::FaultProxy::Start(upstream->second, *options);
  if (!proxy) {
    std::fprintf(stderr, "fault-proxy: %s\n", proxy.error().Message().c_str());
    return 1;
  }
  fmt::print("{}\n", (*proxy)->Url());
  // Standard output is fully buffered when it is a pipe; without the flush a script waiting for
  // the URL line would hang.
  std::fflush(stdout);
  // Goes to standard error so that standard output carries only the URL and the counter lines,
  // which a script can parse.
  fmt::print(stderr, "fault-proxy: listening on {}, forwarding to {}\n", (*proxy)->Url(),
             rpc::RedactURL(upstream->second));
  for (;;) {
    int received = 0;
    if (sigwait(&signals, &received) != 0) continue;
    fmt::print("{}\n", testsupport::CountersJson((*proxy)->Counters()));
    std::fflush(stdout);
    // The counters are printed before this test, so SIGINT and SIGTERM also leave a final line.
    if (received != SIGUSR1) break;
  }
  return 0;
}
