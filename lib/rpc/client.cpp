// rpc::Client: Dial picks the transport for the endpoint's scheme; each call or batch is framed
// with fresh ids, paced by the rate limit, handed to the transport and decoded into the callers'
// readers; transient failures are tried again after a back-off (retry.cpp holds the waits, the
// pacing and the back-off) within the retry budget, and every try is reported to the observer.
// Exceptions that the libraries under the transports may still throw are caught here and
// become errors.

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/clock/clock.hpp"
#include "lib/rpc/internal.hpp"
#include "lib/rpc/retry.hpp"
#include "lib/rpc/rpc.hpp"
#include "lib/rpc/transport.hpp"

namespace rpc {

class RateLimit : public detail::Pacer {
 public:
  using Pacer::Pacer;
};

std::shared_ptr<RateLimit> NewRateLimit(double perSecond) {
  return std::make_shared<RateLimit>(perSecond);
}

namespace {

using json = nlohmann::json;
using TimePoint = clocks::Clock::time_point;

std::unique_ptr<detail::Transport> makeTransport(detail::Settings settings) {
  if (settings.endpoint.WebSocket()) {
    if (settings.options.pipeline) {
      Pipeline& pipeline = *settings.options.pipeline;
      return detail::makePipelinedWsTransport(std::move(settings), pipeline);
    }
    return detail::makeWsTransport(std::move(settings));
  }
  return detail::makeHttpTransport(std::move(settings));
}

/// One request of a call or batch, as the retry loop sees it.
struct Item {
  std::string_view method;
  const json* params;
  ResultReader* reader;
  /// A reply over the size limit still hands its start to the reader (a streamed call).
  bool cut = false;
};

/// What one try gave: a failure of the whole, or an outcome per request sent.
struct Try {
  std::optional<errors::Error> whole;
  std::vector<std::optional<errors::Result<void>>> outcomes;
};

const errors::Error kNoReply("no reply to this element of the batch", errors::Kind::kInvalidReply);

/// The outcome that the observer hears for a failure.
Outcome outcomeOf(const errors::Error& error, ErrorClass kind, bool retried) {
  if (IsRateLimited(error)) return Outcome::kRateLimited;
  if (kind == ErrorClass::kTooLarge) return Outcome::kRefusedSize;
  return retried ? Outcome::kRetried : Outcome::kError;
}

/// A whole-batch HTTP refusal in the words of a batch: 413 is a refusal for size, another 4xx
/// (but a timeout or a rate limit) means that the node does not take batches.
errors::Error batchFailure(errors::Error error) {
  if (error.kind() != errors::Kind::kHttp) return error;
  int64_t status = error.code();
  if (status == 413) return errors::Error(error.Message(), errors::Kind::kTooLarge, status);
  if (status >= 400 && status < 500 && status != 408 && status != 429) {
    return errors::Error("batch refused: " + error.Message(), errors::Kind::kBatchRefused, status);
  }
  return error;
}

}  // namespace

struct Client::Impl {
  /// Requests the client's stop when its clock stops.
  struct Follow {
    std::stop_source* stop;
    void operator()() const { stop->request_stop(); }
  };

  Endpoint endpoint;
  std::string url;  // as configured: its secrets are masked in the node's messages
  Options options;
  clocks::Clock* clock = nullptr;
  // The client's stop: its own Interrupt(), or the clock's Stop() through `follow`. Every wait
  // of the client (clock, socket, lookup) ends on its token.
  std::stop_source stop;
  std::optional<std::stop_callback<Follow>> follow;
  std::unique_ptr<detail::Transport> transport;
  std::optional<detail::Waiter> waiter;  // set in Dial, once the clock and stop are
  std::shared_ptr<detail::Pacer> pacer;
  std::optional<detail::Backoff> backoff;

  std::string_view what() const { return endpoint.WebSocket() ? "websocket" : "Post"; }

  errors::Error cancelled() const {
    return errors::Error(std::string(what()) + " \"" + endpoint.Redacted() + "\": interrupted",
                         errors::Kind::kCancelled);
  }

  /// One try: frames the requests, sends them and decodes what comes back.
  Try attempt(std::span<const Item> items, const std::vector<std::size_t>& pending, bool batch) {
    Try out;
    std::vector<detail::Slot> slots;
    std::string body;
    try {
      json messages = json::array();
      uint64_t id = transport->TakeIds(pending.size());
      for (std::size_t index : pending) {
        const Item& item = items[index];
        json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", item.method}};
        // JSON-RPC 2.0 allows params to be left out; null is not a valid params value.
        if (!item.params->is_null()) message["params"] = *item.params;
        messages.push_back(std::move(message));
        slots.push_back({id++, item.reader});
      }
      body = batch ? messages.dump() : messages[0].dump();
    } catch (const std::exception& e) {
      out.whole = errors::Error("invalid request " + std::string(items[pending[0]].method) + ": " +
                                e.what());
      return out;
    }

    std::optional<detail::Decoded> decoded;
    auto consume = [&](std::string_view message) {
      decoded = detail::decodeBody(message, slots, batch, endpoint.WebSocket(), url);
      return !decoded->foreign;
    };
    // The start of a single reply that outgrew the limit still goes to the reader, event by
    // event until it breaks off, so that the caller can tell what came (and size a smaller
    // request by it); the call fails as too large all the same.
    const detail::CutConsumer cut = [&](std::string_view part) {
      (void)detail::decodeBody(part, slots, false, endpoint.WebSocket());
    };
    errors::Result<void> sent;
    try {
      sent = transport->RoundTrip(body, consume, !batch && items[pending[0]].cut ? &cut : nullptr);
    } catch (const std::exception& e) {
      // The connection may hold half a reply now; never read it for another request.
      transport->Close();
      sent = errors::Fail("call " + std::string(items[pending[0]].method) + " on \"" +
                          endpoint.Redacted() + "\": " + e.what());
    }
    if (!sent) {
      out.whole = batch ? batchFailure(std::move(sent.error())) : std::move(sent.error());
    } else if (!decoded) {
      out.whole = errors::Error("no reply", errors::Kind::kInvalidReply);
    } else if (decoded->whole) {
      out.whole = std::move(*decoded->whole);
    } else {
      out.outcomes = std::move(decoded->outcomes);
    }
    return out;
  }

  /// Tells the observer how a try went for the requests at `pending`.
  void report(std::span<const Item> items, const std::vector<std::size_t>& pending,
              const std::vector<Outcome>& outcomes, clocks::Clock::duration took) {
    if (!options.observer) return;
    std::map<std::pair<std::string_view, Outcome>, std::size_t> groups;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      ++groups[{items[pending[i]].method, outcomes[i]}];
    }
    for (const auto& [key, count] : groups) {
      options.observer(CallEvent{key.first, count, key.second,
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(took)});
    }
  }

  /// Sends `items` (as a batch or as one call) until each has an outcome that is not transient,
  /// or the tries or the budget run out. Ok outcomes mean that the result went to the reader.
  errors::Result<std::vector<errors::Result<void>>> run(std::span<const Item> items, bool batch) {
    std::vector<std::optional<errors::Result<void>>> final(items.size());
    std::vector<std::size_t> pending(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) pending[i] = i;
    const TimePoint start = clock->now();
    const TimePoint budgetEnd = start + options.retry.budget;
    const int tries = std::max(options.retry.maxTries, 1);

    for (int attempt = 0;; ++attempt) {
      if (stop.stop_requested()) return std::unexpected(cancelled());
      if (auto paced = pacer->Before(pending.size(), *waiter, cancelled()); !paced) {
        return std::unexpected(paced.error());
      }
      const TimePoint began = clock->now();
      Try result = this->attempt(items, pending, batch);
      const auto took = clock->now() - began;

      // The failure of each pending request in this try, or nullopt for a success.
      std::vector<std::optional<errors::Error>> failures(pending.size());
      for (std::size_t i = 0; i < pending.size(); ++i) {
        if (result.whole) {
          failures[i] = *result.whole;
        } else if (!result.outcomes[i]) {
          failures[i] = kNoReply;
        } else if (!*result.outcomes[i]) {
          failures[i] = result.outcomes[i]->error();
        }
      }
      // One wait serves every request that is tried again: the longest one asked for.
      std::optional<clocks::Clock::duration> wait;
      std::vector<bool> again(pending.size(), false);
      for (std::size_t i = 0; i < pending.size(); ++i) {
        if (!failures[i] || Classify(*failures[i]) != ErrorClass::kTransient) continue;
        auto w = backoff->After(*failures[i], attempt);
        wait = wait ? std::max(*wait, w) : w;
        again[i] = true;
      }
      bool retry = wait && attempt + 1 < tries && clock->now() + *wait <= budgetEnd &&
                   !stop.stop_requested();

      std::vector<Outcome> outcomes(pending.size(), Outcome::kOk);
      for (std::size_t i = 0; i < pending.size(); ++i) {
        if (failures[i]) {
          outcomes[i] = outcomeOf(*failures[i], Classify(*failures[i]), retry && again[i]);
        }
      }
      report(items, pending, outcomes, took);

      // A whole failure while every request is still waiting (the first try, or every try of
      // all of them) is the failure of the call or batch, so that a batch that never got
      // through reads as one, not as elements that each failed.
      if (result.whole && !retry && pending.size() == items.size()) {
        return std::unexpected(std::move(*result.whole));
      }

      std::vector<std::size_t> next;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        if (retry && again[i]) {
          next.push_back(pending[i]);
        } else if (failures[i]) {
          final[pending[i]] = std::unexpected(std::move(*failures[i]));
        } else {
          final[pending[i]] = errors::Result<void>();
        }
      }
      if (next.empty()) break;
      if (auto waited = waiter->Until(clock->now() + *wait, cancelled()); !waited) {
        return std::unexpected(waited.error());
      }
      pending = std::move(next);
    }
    std::vector<errors::Result<void>> out;
    out.reserve(final.size());
    for (auto& outcome : final) out.push_back(std::move(*outcome));
    return out;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() = default;

errors::Result<std::unique_ptr<Client>> Client::Dial(std::string_view url, Options options) {
  auto endpoint = ParseEndpoint(url);
  if (!endpoint) return std::unexpected(endpoint.error());
  std::string redacted = endpoint->Redacted();
  try {
    auto impl = std::make_unique<Impl>();
    impl->clock = options.clock != nullptr ? options.clock : &clocks::Steady();
    impl->follow.emplace(impl->clock->StopToken(), Impl::Follow{&impl->stop});
    impl->waiter.emplace(*impl->clock, impl->stop.get_token());
    impl->pacer = options.sharedRate
                      ? std::shared_ptr<detail::Pacer>(options.sharedRate, options.sharedRate.get())
                      : std::make_shared<detail::Pacer>(options.maxRequestsPerSecond);
    impl->backoff.emplace(options.retry);
    detail::Settings settings{*endpoint,
                              options,
                              detail::basicAuthorization(url),
                              detail::hostHeader(*endpoint),
                              std::string(url),
                              impl->stop.get_token()};
    auto transport = makeTransport(std::move(settings));
    if (auto ready = transport->Init(); !ready) return std::unexpected(ready.error());
    impl->endpoint = std::move(*endpoint);
    impl->url = std::string(url);
    impl->options = std::move(options);
    impl->transport = std::move(transport);
    return std::unique_ptr<Client>(new Client(std::move(impl)));
  } catch (const std::exception& e) {
    return errors::Fail("dial \"" + redacted + "\": " + e.what());
  }
}

errors::Result<void> Client::Call(std::string_view method, const json& params,
                                  ResultReader& reader) {
  Item item{method, &params, &reader, true};
  auto outcomes = impl_->run(std::span(&item, 1), false);
  if (!outcomes) return std::unexpected(std::move(outcomes.error()));
  return std::move((*outcomes)[0]);
}

errors::Result<json> Client::Call(std::string_view method, const json& params) {
  TreeReader reader;
  Item item{method, &params, &reader};
  auto outcomes = impl_->run(std::span(&item, 1), false);
  if (!outcomes) return std::unexpected(std::move(outcomes.error()));
  if (!(*outcomes)[0]) return std::unexpected(std::move((*outcomes)[0].error()));
  return std::move(reader.value());
}

errors::Result<std::vector<errors::Result<json>>> Client::CallBatch(
    std::span<const Request> requests) {
  std::vector<TreeReader> trees(requests.size());
  std::vector<Item> items;
  items.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& r = requests[i];
    items.push_back({r.method, &r.params, r.reader != nullptr ? r.reader : &trees[i]});
  }
  std::vector<errors::Result<json>> out;
  if (items.empty()) return out;
  auto outcomes = impl_->run(items, true);
  if (!outcomes) return std::unexpected(std::move(outcomes.error()));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!(*outcomes)[i]) {
      out.emplace_back(std::unexpected(std::move((*outcomes)[i].error())));
    } else {
      out.emplace_back(requests[i].reader != nullptr ? json() : std::move(trees[i].value()));
    }
  }
  return out;
}

void Client::Interrupt() {
  impl_->stop.request_stop();
}

const Endpoint& Client::endpoint() const {
  return impl_->endpoint;
}

}  // namespace rpc
