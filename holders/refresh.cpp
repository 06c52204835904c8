// Balance refresh: balances, the per-holder and summary lines, and the snapshot write.

#include "holders/refresh.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "holders/figures.hpp"
#include "lib/log/log.hpp"
#include "lib/rpc/rpc.hpp"

namespace holders {

namespace {

// Holders whose balances are read before they are walked: bounds the replies held at once
// (two slices: one walked, the next being read). A multiple of 4 × 500, so that the slice's
// Multicall3 calls fill whole waves of requests in flight at the default settings.
constexpr size_t kSlice = 10000;

// The longest a pass's save, its transaction open, waits for the next writes; a save that
// waited longer is rolled back and run again after the reads.
constexpr std::chrono::seconds kSavePatience{5};

constexpr std::string_view kRule = "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━";

}  // namespace

std::string ShortAddress(std::string_view address) {
  if (address.size() < 10) return std::string(address);
  return std::string(address.substr(0, 10)) + "...";
}

Refresh::Refresh(eth::Node& n, Store& st, clocks::Clock& c, const Stopping& s, Figures* f)
    : node(n), store(st), clock(c), stopping(s), figures(f) {}

Refresh::~Refresh() = default;

void Refresh::DropReadAhead() {
  ahead.reset();
}

void Refresh::readAhead(const NextPass& next) {
  ahead.reset();
  if (next.holders == nullptr) return;
  const size_t count = std::min(next.holders->size(), kSlice);
  auto contract = ContractAddress(next.token.address);
  if (count == 0 || !contract) return;
  if (!forkAsked) {
    forkAsked = true;
    fork = node.Fork();
  }
  if (!fork) return;
  // The addresses are copied here: the registry grows on this thread while they are read.
  Ahead a{next.token.address, at_, next.holders, {}, {}};
  std::vector<eth::Address> callees;
  a.parsed.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    a.parsed.push_back(next.holders->Address(i));
    if (a.parsed.back()) callees.push_back(*a.parsed.back());
  }
  // The node's bulk reads block their caller, so the read ahead runs on a thread of its own
  // while this one goes on to the next token's logs; the future is waited for before the fork
  // or this pass's registry can go.
  try {
    a.replies =
        std::async(std::launch::async, [this, to = *contract, at = at_, c = std::move(callees)] {
          return fork->BalancesOf(to, c, at);
        });
  } catch (const std::system_error&) {
    return;  // no thread: the next pass reads them itself
  }
  ahead = std::move(a);
}

errors::Result<void> Refresh::Pass(const TokenRef& token, const HolderSet& holders,
                                   const Selection& selection, const NextPass* nextPass,
                                   PassReport* report) {
  // What the pass before read for this one, if this is the pass it was read for.
  std::optional<Ahead> early = std::move(ahead);
  ahead.reset();
  if (early &&
      (selection.positions || early->address != token.address || early->holders != &holders ||
       early->parsed.size() > holders.size() || early->at != at_)) {
    early.reset();
  }
  // The block the pass reads at; "latest" from the first reply that says the node cannot serve
  // that block's state (read and set by one read at a time).
  eth::BlockTag readAt = at_;
  bool fellBack = false;
  const auto started = clock.now();
  const int64_t now = UnixSeconds();
  const std::vector<uint32_t>* chosen = selection.positions ? &*selection.positions : nullptr;
  const size_t count = chosen != nullptr ? chosen->size() : holders.size();
  const int64_t totalAddresses = static_cast<int64_t>(count);
  int64_t processedCount = 0, holderCount = 0, zeroBalanceCount = 0, errorCount = 0;
  // Registry and stored texts come from outside: printed through Outside().
  const std::string name = logging::Outside(token.tokenType);
  const bool json = logging::CurrentFormat() == logging::Format::kJson;

  const std::string contractText = logging::Outside(token.address);
  logging::Printf(logging::Info({{"token", name}, {"holders", totalAddresses}}),
                  "📞 [{}] 开始查询 {} 个地址的余额", name, totalAddresses);
  logging::Printf(logging::Info({{"token", name}, {"contract", contractText}}),
                  "📍 [{}] 合约地址: {}", name, contractText);
  auto contract = ContractAddress(token.address);

  const auto failed = [&](std::string_view what, size_t position, const errors::Error& why) {
    const std::string holderText = logging::Outside(holders.Text(position));
    const std::string error = logging::Outside(why.Message());
    logging::Printf(logging::Error({{"token", name}, {"holder", holderText}, {"error", error}}),
                    "❌ [{}] {} 失败: {} - {}", name, what, holderText, error);
    ++errorCount;
    if (report != nullptr) report->failed.emplace_back(static_cast<uint32_t>(position), error);
  };

  // The pass's writes go to its save through `feed`. With more than one slice, the save starts
  // on a thread of its own before the last two slices are read, so that the database writes
  // while the node answers; its transaction begins with the first write it is given, and it
  // never waits long with it open (kSavePatience). Until the feed is closed, leaving the pass
  // gives the save up.
  const SnapshotToken snapshotToken{token.tokenType, token.address};
  SnapshotFeed feed(kSavePatience);
  errors::Result<SavedRows> saved = SavedRows{};
  const auto save = [&] {
    try {
      saved = store.SaveSnapshots(snapshotToken, now, feed, [this] { return clock.stopped(); });
    } catch (const std::exception& e) {
      saved = std::unexpected(errors::Error(std::string("saving the balances: ") + e.what()));
    }
  };
  std::jthread saver;
  const std::unique_ptr<SnapshotFeed, void (*)(SnapshotFeed*)> giveUp(
      &feed, [](SnapshotFeed* f) { f->Abandon(); });
  const auto startSaving = [&](size_t from) {
    if (count <= kSlice || count - from > 2 * kSlice || saver.joinable()) return;
    try {
      saver = std::jthread(save);
    } catch (const std::system_error&) {
      saver = {};  // no thread: the save runs after the reads
    }
  };

  // A slice of holders at a time: its balances are read in bulk first, in the order the slice
  // is walked below; the walk then prints and counts exactly as one call per holder would.
  // While a slice is walked, the next one is read on a thread of its own. Only the balances to
  // write are kept from slice to slice, in the feed.
  struct Slice {
    size_t first = 0, last = 0;
    std::vector<errors::Result<eth::Address>> parsed;
    std::vector<errors::Result<eth::Bytes>> replies;
  };
  const auto position = [&](size_t i) -> size_t { return chosen ? (*chosen)[i] : i; };
  std::optional<errors::Error> ended;  // read and set by one read at a time
  // The node could not be reached (its retries spent) or the service is stopping: the rest of
  // the pass fails the same way without asking again, slice after slice.
  const auto noteEnd = [&ended](const std::vector<errors::Result<eth::Bytes>>& replies) {
    if (!ended && !replies.empty() && !replies.back() &&
        (replies.back().error().Is(errors::Kind::kCancelled) ||
         rpc::Classify(replies.back().error()) == rpc::ErrorClass::kTransient)) {
      ended = replies.back().error();
    }
  };
  // A node that cannot serve the state of the pass's block: the slice again at "latest", and
  // the rest of the pass so.
  const auto unavailable = [](const std::vector<errors::Result<eth::Bytes>>& replies) {
    return std::any_of(replies.begin(), replies.end(),
                       [](const auto& r) { return !r && eth::StateUnavailable(r.error()); });
  };
  const auto read = [&](size_t first) {
    if (first == 0 && early) {
      // The first holders, read while the pass before ended.
      Slice slice{0, early->parsed.size(), std::move(early->parsed), early->replies.get()};
      early.reset();
      if (readAt && unavailable(slice.replies)) {
        readAt.reset();
        fellBack = true;
        std::vector<eth::Address> callees;
        for (const auto& parsed : slice.parsed) {
          if (parsed && contract) callees.push_back(*parsed);
        }
        slice.replies = node.BalancesOf(*contract, callees, readAt);
      }
      noteEnd(slice.replies);
      return slice;
    }
    Slice slice{first, std::min(count, first + kSlice), {}, {}};
    std::vector<eth::Address> callees;
    for (size_t i = slice.first; i < slice.last; ++i) {
      slice.parsed.push_back(holders.Address(position(i)));
      if (slice.parsed.back() && contract) callees.push_back(*slice.parsed.back());
    }
    if (ended) {
      slice.replies.assign(callees.size(), std::unexpected(*ended));
    } else if (contract && !callees.empty()) {
      slice.replies = node.BalancesOf(*contract, callees, readAt);
      if (readAt && unavailable(slice.replies)) {
        readAt.reset();
        fellBack = true;
        slice.replies = node.BalancesOf(*contract, callees, readAt);
      }
      noteEnd(slice.replies);
    }
    return slice;
  };
  std::vector<SnapshotWrite> writes;
  std::future<Slice> following;  // the next slice, being read
  startSaving(0);
  for (Slice current = read(0);;) {
    // Stopping: what is left of the pass is skipped, nothing more is printed or written.
    if (auto stop = stopping.Check(); !stop) return stop;
    if (current.last < count) {
      startSaving(current.last);
      try {
        following = std::async(std::launch::async, read, current.last);
      } catch (const std::system_error&) {
        following = {};  // no thread: the next slice is read after this one is walked
      }
    } else if (nextPass != nullptr && !ended) {
      readAhead(*nextPass);  // this pass's reads are done
    }
    const size_t first = current.first, last = current.last;
    auto& parsed = current.parsed;
    auto& replies = current.replies;
    size_t next = 0;  // the next reply
    for (size_t i = first; i < last; ++i) {
      const size_t at = position(i);
      const auto& holder = parsed[i - first];
      ++processedCount;
      if (!holder) {
        failed("Pack balanceOf", at, holder.error());
        continue;
      }
      if (!contract) {
        failed("CallContract", at, contract.error());
        continue;
      }
      const errors::Result<eth::Bytes> reply =
          next < replies.size() ? std::move(replies[next])
                                : errors::Result<eth::Bytes>(std::unexpected(
                                      errors::Error("no balance was read for this holder")));
      ++next;
      // A reply that cannot be a balance (more than 256 bits) fails its holder like a call.
      auto word = reply ? eth::BalanceWord(*reply) : std::unexpected(reply.error());
      if (!word) {
        failed("CallContract", at, word.error());
        continue;
      }
      const bool zero = eth::IsZero(*word);
      if (processedCount <= 5 || !zero) {
        const std::string balance = eth::WordDecimal(*word);
        const std::string text = holders.Text(at);
        if (json) {
          const std::string holderText = logging::Outside(text);
          logging::Printf(
              logging::Info({{"token", name}, {"holder", holderText}, {"balance", balance}}),
              "   [{}] 地址: {}, 余额: {}", name, logging::Outside(ShortAddress(text)), balance);
        } else {
          logging::Printf("   [{}] 地址: {}, 余额: {}", name, logging::Outside(ShortAddress(text)),
                          balance);
        }
      }
      // A zero balance is written too: a holder's row (if it has one) then says "0"; the store
      // inserts no row for it.
      if (zero) {
        ++zeroBalanceCount;
      } else {
        ++holderCount;
      }
      writes.push_back(SnapshotWrite{*holder, holders.OddText(at), *word, holders.FirstSeen(at)});
    }
    feed.Add(writes);
    writes.clear();
    if (last == count) break;
    current = following.valid() ? following.get() : read(last);
  }
  feed.Close();
  if (saver.joinable()) {
    saver.join();
    if (feed.WaitedTooLong()) save();  // the feed is closed: this save waits for nothing
  } else {
    save();
  }
  if (clock.stopped()) return stopping.Check();
  if (fellBack) {
    if (figures != nullptr) figures->BalanceReadsAtLatest();
    const auto when = clock.now();
    if (!toldLatest || when - *toldLatest >= std::chrono::hours(1)) {
      toldLatest = when;
      logging::Printf(
          logging::Warn({{"token", name}, {"block", at_.value_or(0)}}),
          "⚠️  节点无法提供区块 {} 的状态 (可能已裁剪)，本轮余额按 "
          "latest "
          "读取",
          at_.value_or(0));
    }
  }
  if (!saved && report != nullptr) report->saveFailed = saved.error();
  if (!saved) {
    // Nothing of the pass was kept; the next pass writes the same rows again.
    const std::string error = logging::Outside(saved.error().Message());
    logging::Printf(logging::Error({{"token", name}, {"error", error}}),
                    "❌ [{}] 保存到数据库失败，本轮未写入: {}", name, error);
    if (figures != nullptr) {
      figures->RecordError(
          fmt::format("{}: saving the balances failed, nothing written: {}", name, error));
    }
  }
  const SavedRows rows = saved.value_or(SavedRows{});
  const size_t savedCount = rows.Total();
  if (figures != nullptr) {
    figures->SetHolders(token.tokenType, holders.size());
    figures->AddRowsWritten(token.tokenType, "insert", rows.inserted);
    figures->AddRowsWritten(token.tokenType, "update", rows.updated);
    figures->RefreshDone(token.tokenType, clock.now() - started, static_cast<uint64_t>(errorCount));
  }

  // The summary: in JSON form its heading carries every count, and each line its own.
  const auto took = clock.now() - started;
  const auto line = [&name](std::string_view key, int64_t value) {
    return logging::Info({{"token", name}, {key, value}});
  };
  logging::Print(kRule);
  logging::Printf(logging::Info({{"token", name},
                                 {"total", totalAddresses},
                                 {"processed", processedCount},
                                 {"positive", holderCount},
                                 {"zero", zeroBalanceCount},
                                 {"errors", errorCount},
                                 {"saved", savedCount},
                                 {"took_seconds", took}}),
                  "📊 [{}] 查询完成统计:", name);
  logging::Printf(line("total", totalAddresses), "   • 总地址数: {}", totalAddresses);
  logging::Printf(line("processed", processedCount), "   • 已处理: {}", processedCount);
  logging::Printf(line("positive", holderCount), "   • 余额>0: {} ✅", holderCount);
  logging::Printf(line("zero", zeroBalanceCount), "   • 余额=0: {}", zeroBalanceCount);
  logging::Printf(line("errors", errorCount), "   • 错误数: {}", errorCount);
  logging::Printf(line("saved", static_cast<int64_t>(savedCount)), "   • 已保存到数据库: {}",
                  savedCount);
  if (const auto& r = selection.rotation) {
    logging::Printf(logging::Info({{"token", name},
                                   {"changed", r->changed},
                                   {"rotated", r->rotated},
                                   {"rotation_at", r->at},
                                   {"rotation_of", r->of}}),
                    "   • 本轮读取: 变更 {} 个, 轮换 {} 个 (轮换进度: {}/{})", r->changed,
                    r->rotated, r->at, r->of);
  }
  logging::Printf("{}\n", kRule);
  // Another instance writes this chain now (the fence failed, or the lease keeper saw it): the
  // scan ends here without writing anything more.
  return stopping.Check();
}

}  // namespace holders
