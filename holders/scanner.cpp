// The scan loop: building the scanner, resume or initial full scan, the poll loop with its
// lease, the two scans and the passes of each, and the registry kept in storage.

#include "holders/scanner.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <ranges>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "holders/figures.hpp"
#include "holders/ticker.hpp"
#include "lib/log/log.hpp"
#include "lib/rpc/rpc.hpp"

namespace holders {

namespace {

const std::string kSeparator(60, '=');

// Blocks of a full log window: the first block and BatchSize more.
size_t windowBlocks(const Config& config) {
  return config.BatchSize > 0 ? static_cast<size_t>(config.BatchSize) + 1 : 1;
}

// Blocks over which the hashes of the blocks where scans ended are kept: a reorganisation of up
// to this many blocks always leaves a kept block in place to go back to.
constexpr uint64_t kKeptSpan = 128;

// The first block of the kept span that ends at `block`.
uint64_t spanStart(uint64_t block) {
  return block >= kKeptSpan - 1 ? block - (kKeptSpan - 1) : 0;
}

// A block the node answered as unknown though the chain has it (a replica behind the others).
std::unexpected<errors::Error> unknownBlock(uint64_t number) {
  return errors::Fail(fmt::format("failed to get block {}: the node does not know it", number));
}

// The block a scan runs up to: the head, less the blocks left for confirmations.
uint64_t confirmed(uint64_t head, uint64_t confirmations) {
  return head > confirmations ? head - confirmations : 0;
}

// What the store adds to each write: the lease's fence, and waits between runs of a
// transaction on the scanner's clock, cut short when the service stops.
StoreOptions storeOptions(clocks::Clock& clock, Lease* lease) {
  StoreOptions options;
  if (lease != nullptr) options.fence = [lease](orm::Session& tx) { return lease->Fence(tx); };
  options.retry.wait = [&clock](std::chrono::milliseconds d) { return clock.sleep_for(d); };
  return options;
}

// Waits for a node that cannot be reached at start (up to `patience`; 0: not at all): runs
// `attempt` again while it fails for a passing reason, with a line (and an error on the status
// page) before each wait.
template <typename Attempt>
auto untilReachable(clocks::Clock& clock, std::chrono::seconds patience, Figures* figures,
                    Attempt attempt) -> decltype(attempt()) {
  return clocks::RetryWithin(
      clock, patience, attempt,
      [](const errors::Error& e) { return rpc::Classify(e) == rpc::ErrorClass::kTransient; },
      [figures](const errors::Error& e, std::chrono::seconds wait) {
        const std::string error = logging::Outside(e.Message());
        logging::Printf(logging::Warn({{"error", error}, {"retry_in_seconds", wait}}),
                        "⏳ 节点暂不可用 ({})，{} 后重试", error, logging::Duration(wait));
        if (figures != nullptr) {
          figures->RecordError(fmt::format("node not reachable, retrying in {}: {}",
                                           logging::Duration(wait), error));
        }
      });
}

}  // namespace

Scanner::Scanner(Config cfg, std::unique_ptr<eth::Node> node, orm::DB& db, clocks::Clock& c,
                 Figures* f, Lease* l)
    : config(std::move(cfg)),
      client(std::move(node)),
      store(db, config.ChainID, storeOptions(c, l)),
      clock(c),
      figures(f),
      lease(l),
      stopping(c, l, config.ChainID),
      discovery(*client, c, stopping, windowBlocks(config)),
      refresh(*client, store, c, stopping, f) {}

errors::Result<std::unique_ptr<Scanner>> NewScanner(const Config& config, orm::DB& db,
                                                    const Runtime& runtime) {
  eth::NodeOptions options = runtime.node;
  // The node connection only reports that batches are refused; the service says it.
  options.batchesRefused = [next = runtime.node.batchesRefused](const errors::Error& why) {
    logging::Printf(logging::Warn(),
                    "⚠️  节点不接受 JSON-RPC 批量请求 ({})，之后逐个请求",
                    logging::Outside(why.Message()));
    if (next) next(why);
  };
  auto node = eth::RpcNode::Dial(config.RPCURL, options);
  if (!node) return errors::Wrap("failed to connect to Ethereum client: ", node.error());
  clocks::Clock& clock = runtime.clock != nullptr ? *runtime.clock : clocks::Steady();
  return std::make_unique<Scanner>(config, std::move(*node), db, clock, runtime.figures,
                                   runtime.lease);
}

void Scanner::setLastScannedBlock(uint64_t block) {
  lastScannedBlock = block;
  tick.from = block + 1;
  if (figures != nullptr) figures->SetLastScanned(block);
}

// ---------------------------------------------------------------------------------------------
// The stored holders

errors::Result<void> Scanner::loadAddressesFromDB() {
  // Read into sets of their own first, so that a read that fails leaves the registry as it was.
  std::unordered_map<std::string, HolderSet> vaults;
  HolderSet lp;
  auto read = store.LoadHolders([&](const models::HolderSnapshot& snap) {
    if (snap.TokenType == kYTLP) {
      lp.Put(snap.HolderAddress, snap.FirstSeen);
      return;
    }
    // Every vault of that name, not only the first.
    for (const VaultConfig& vault : config.YTVaults) {
      if (vault.Name == snap.TokenType)
        vaults[vault.Address].Put(snap.HolderAddress, snap.FirstSeen);
    }
  });
  if (!read) return std::unexpected(read.error());
  const auto merge = [](HolderSet& into, HolderSet&& from) {
    if (into.empty()) {
      into = std::move(from);
      return;
    }
    for (size_t i = 0; i < from.size(); ++i) into.Put(from.Text(i), from.FirstSeen(i));
  };
  for (auto& [address, set] : vaults) merge(ytAddresses[address], std::move(set));
  merge(lpAddresses, std::move(lp));
  logging::Printf(logging::Info({{"holders", *read}}),
                  "▶️  从数据库加载了 {} 个历史地址", *read);
  return {};
}

errors::Result<void> Scanner::loadChainState() {
  auto state = store.LoadChainState();
  if (!state) return std::unexpected(state.error());
  kept = std::move(state->blocks);
  named = std::move(state->named);
  unread.clear();
  // Holders that the stored rows do not name (read at zero, or never read) are registered
  // again, so that a reorganisation or the next read reaches them.
  for (const NamedHolder& n : named) place(n.holder);
  for (UnreadHolder& u : state->unread) {
    place(u.holder);
    auto key = std::make_pair(u.holder.tokenAddress, u.holder.holder);
    unread.emplace(std::move(key), std::move(u));
  }
  showUnread();
  // The rotation resumes where it stood (at the same holder where it can be found), with the
  // time since it last moved counted, so that RECONCILE_SECONDS holds across restarts.
  rotationAt = 0;
  rotationMoved = clock.now();
  if (const auto& mark = state->rotation) {
    uint64_t base = 0;
    std::optional<uint64_t> found;
    const auto look = [&](const std::string& address, const HolderSet& holders) {
      if (!found && address == mark->tokenAddress) {
        if (auto parsed = eth::ParseAddress(mark->holder)) {
          if (auto at = holders.Find(*parsed)) found = base + *at;
        }
      }
      base += holders.size();
    };
    for (const VaultConfig& vault : config.YTVaults)
      look(vault.Address, vaultHolders(vault.Address));
    if (!config.YTLPAddress.empty()) look(config.YTLPAddress, lpAddresses);
    if (found) {
      rotationAt = *found;
    } else if (base > 0) {
      rotationAt = mark->position % base;
    }
    const auto wallNow = std::chrono::system_clock::now();
    const auto movedAt =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(mark->movedAtMs));
    if (mark->movedAtMs > 0 && movedAt <= wallNow) {
      const auto since = std::min<std::chrono::nanoseconds>(
          wallNow - movedAt,
          std::chrono::duration_cast<std::chrono::nanoseconds>(config.Reconcile));
      rotationMoved = clock.now() - std::chrono::duration_cast<clocks::Clock::duration>(since);
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Scans

// The figures of one scan: its outcome (an error unless the scan says otherwise on its way
// out) and its duration, recorded when the scan ends.
class Scanner::ScanRecord {
 public:
  ScanRecord(Scanner& scanner, std::string_view kind)
      : scanner_(scanner), kind_(kind), started_(scanner.clock.now()) {}
  ~ScanRecord() {
    if (scanner_.figures == nullptr) return;
    scanner_.figures->ScanDone(kind_, outcome_, scanner_.clock.now() - started_);
    if (outcome_ == "ok") scanner_.figures->ScanSucceeded(std::chrono::system_clock::now());
  }
  ScanRecord(const ScanRecord&) = delete;
  ScanRecord& operator=(const ScanRecord&) = delete;
  void Done() { outcome_ = "ok"; }

 private:
  Scanner& scanner_;
  std::string_view kind_;
  std::string_view outcome_ = "error";
  clocks::Clock::time_point started_;
};

errors::Result<uint64_t> Scanner::confirmedHead() {
  auto latest = client->BlockNumber();
  if (!latest) return std::unexpected(latest.error());
  if (figures != nullptr) figures->SetHead(*latest);
  return confirmed(*latest, config.Confirmations);
}

errors::Result<void> Scanner::finish(uint64_t block) {
  if (auto stop = stopping.Check(); !stop) return stop;
  if (!tick.notSaved.empty()) {
    // The rows of a pass were not written: the progress stays, and the next tick scans the same
    // blocks and reads the same holders again.
    std::string tokens;
    for (const std::string& t : tick.notSaved) tokens += (tokens.empty() ? "" : ", ") + t;
    return errors::Fail("the balances of " + tokens + " were not saved; the progress stays");
  }
  ProgressWrite w;
  w.block = block;
  // The kept blocks after this scan: those below the block a reorganisation went back to (if
  // any) and below this one, this one with its hash, and of the ones more than kKeptSpan below
  // it only the newest (a block that a reorganisation of up to kKeptSpan blocks leaves in place).
  std::vector<KeptBlock> blocks;
  for (const KeptBlock& b : kept) {
    if (tick.rewoundTo && b.number > *tick.rewoundTo) continue;
    if (b.number >= block) continue;
    blocks.push_back(b);
  }
  w.dropAbove = tick.rewoundTo;
  if (tick.endHash) {
    w.kept = KeptBlock{block, *tick.endHash};
    blocks.push_back(*w.kept);
  }
  const uint64_t span = spanStart(block);
  size_t firstKept = 0;
  while (firstKept + 1 < blocks.size() && blocks[firstKept + 1].number <= span) ++firstKept;
  blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(firstKept));
  w.forgetBelow = blocks.empty() ? 0 : blocks.front().number;
  // Named holders matter only for blocks above the oldest kept one.
  const uint64_t namedAbove = blocks.empty() ? block : blocks.front().number;
  w.forgetNamedUpTo = namedAbove;
  std::vector<NamedHolder> names;
  for (const NamedHolder& n : named) {
    if (tick.rewoundTo && n.block > *tick.rewoundTo) continue;
    if (n.block > namedAbove) names.push_back(n);
  }
  for (const auto& [address, found] : tick.named) {
    const HolderSet* holders = registryOf(address);
    if (holders == nullptr) continue;
    for (const auto& [number, position] : found) {
      if (number <= namedAbove || position >= holders->size()) continue;
      NamedHolder n{number,
                    TokenHolder{address, holders->Text(position), holders->FirstSeen(position)}};
      w.named.push_back(n);
      names.push_back(std::move(n));
    }
  }
  w.unreadPut = tick.unreadPut;
  w.unreadDone = tick.unreadDone;
  if (config.Refresh == RefreshMode::kChanges) w.rotation = rotationMark();
  if (auto saved = store.SaveProgress(w); !saved) {
    if (saved.error().Is(errors::Kind::kLeaseLost) || saved.error().Is(errors::Kind::kCancelled)) {
      return saved;
    }
    return errors::Wrap("failed to save the progress: ", saved.error());
  }
  kept = std::move(blocks);
  named = std::move(names);
  for (const TokenHolder& h : tick.unreadDone) unread.erase({h.tokenAddress, h.holder});
  for (const UnreadHolder& u : tick.unreadPut) unread[{u.holder.tokenAddress, u.holder.holder}] = u;
  tick.unreadPut.clear();
  tick.unreadDone.clear();
  showUnread();
  setLastScannedBlock(block);
  return {};
}

void Scanner::showUnread() {
  if (figures == nullptr) return;
  int64_t oldest = 0;
  for (const auto& [key, u] : unread) {
    if (u.failedSince > 0 && (oldest == 0 || u.failedSince < oldest)) oldest = u.failedSince;
  }
  const int64_t now = UnixSeconds();
  figures->SetUnread(unread.size(),
                     std::chrono::seconds(oldest > 0 && now > oldest ? now - oldest : 0));
}

HolderSet* Scanner::registryOf(const std::string& address) {
  for (const VaultConfig& vault : config.YTVaults) {
    if (vault.Address == address) return &ytAddresses[vault.Address];
  }
  if (!config.YTLPAddress.empty() && config.YTLPAddress == address) return &lpAddresses;
  return nullptr;
}

std::optional<uint32_t> Scanner::place(const TokenHolder& holder) {
  HolderSet* holders = registryOf(holder.tokenAddress);
  if (holders == nullptr) return std::nullopt;
  auto address = eth::ParseAddress(holder.holder);
  if (!address || holder.holder.size() != 42) return std::nullopt;
  if (auto at = holders->Find(*address)) return static_cast<uint32_t>(*at);
  holders->Add(*address, holder.firstSeen);
  return static_cast<uint32_t>(holders->size() - 1);
}

RotationMark Scanner::rotationMark() const {
  RotationMark mark;
  mark.position = rotationAt;
  const auto wallNow = std::chrono::system_clock::now();
  const auto moved =
      rotationMoved ? wallNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    clock.now() - *rotationMoved)
                    : wallNow;
  mark.movedAtMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(moved.time_since_epoch()).count();
  // The holder at the rotation's place, over every token's holders in order.
  uint64_t base = 0;
  const auto at = [&](const std::string& address, const HolderSet& holders) {
    if (!mark.holder.empty()) return;
    if (rotationAt >= base && rotationAt < base + holders.size()) {
      mark.tokenAddress = address;
      mark.holder = holders.Text(static_cast<size_t>(rotationAt - base));
    }
    base += holders.size();
  };
  for (const VaultConfig& vault : config.YTVaults) at(vault.Address, vaultHolders(vault.Address));
  if (!config.YTLPAddress.empty()) at(config.YTLPAddress, lpAddresses);
  mark.total = base;
  return mark;
}

void Scanner::planExtra(bool dropped, uint64_t droppedAbove) {
  if (config.Refresh != RefreshMode::kChanges || tick.readEveryone) return;
  const int64_t now = UnixSeconds();
  for (const auto& [key, u] : unread) {
    if (u.nextAttempt > now) continue;
    if (auto at = place(u.holder)) tick.extra[u.holder.tokenAddress].push_back(*at);
  }
  if (!dropped) return;
  for (const NamedHolder& n : named) {
    if (n.block <= droppedAbove) continue;
    if (auto at = place(n.holder)) tick.extra[n.holder.tokenAddress].push_back(*at);
  }
}

void Scanner::takeReport(const TokenRef& token, const HolderSet& holders, const PassReport& report,
                         const std::vector<uint32_t>* read) {
  const int64_t now = UnixSeconds();
  if (report.saveFailed) {
    // Nothing of the pass was written: the tick keeps nothing, and its holders are read again.
    tick.notSaved.push_back(token.tokenType);
    return;
  }
  std::unordered_map<uint32_t, const std::string*> failed;
  for (const auto& [position, error] : report.failed) failed.emplace(position, &error);
  // Unread holders of this token that the pass read: done, unless they failed again.
  std::unordered_set<uint32_t> selected;
  if (read != nullptr) selected.insert(read->begin(), read->end());
  for (const auto& [key, u] : unread) {
    if (key.first != token.address) continue;
    auto address = eth::ParseAddress(u.holder.holder);
    if (!address) continue;
    auto at = holders.Find(*address);
    if (!at) continue;
    const auto position = static_cast<uint32_t>(*at);
    if (read != nullptr && !selected.contains(position)) continue;
    if (!failed.contains(position)) tick.unreadDone.push_back(u.holder);
  }
  for (const auto& [position, error] : failed) {
    if (position >= holders.size()) continue;
    UnreadHolder u;
    u.tokenType = token.tokenType;
    u.holder = TokenHolder{token.address, holders.Text(position), holders.FirstSeen(position)};
    u.failedSince = now;
    u.attempts = 1;
    if (auto it = unread.find({u.holder.tokenAddress, u.holder.holder}); it != unread.end()) {
      u.failedSince = it->second.failedSince;
      u.attempts = it->second.attempts + 1;
    }
    // Tried again after 10 s, 20 s, 40 s, ... and at least every 10 minutes.
    const int64_t wait =
        std::min<int64_t>(600, int64_t{10} << std::min<int64_t>(u.attempts - 1, 6));
    u.nextAttempt = now + wait;
    u.lastError = *error;
    tick.unreadPut.push_back(std::move(u));
  }
}

errors::Result<void> Scanner::scanAll() {
  ScanRecord record(*this, "initial");
  discovery.NewScan();
  refresh.DropReadAhead();
  plan.reset();

  tick = Tick{};

  auto head = confirmedHead();
  if (!head) return std::unexpected(head.error());
  const uint64_t latestBlock = *head;
  logging::Printf(logging::Info({{"block", latestBlock}}), "Current block: {}\n", latestBlock);
  // The hash of the block the scan ends at, asked before its logs: a reorganisation after this
  // changes it, and the next tick sees that.
  const std::array<uint64_t, 1> end{latestBlock};
  auto hashes = client->BlockHashes(end);
  if (!hashes) return std::unexpected(hashes.error());
  if (hashes->empty() || !hashes->front()) {
    return unknownBlock(latestBlock);
  }
  tick.endHash = *hashes->front();
  tick.namedFrom = spanStart(latestBlock);
  // A full scan starts over: nothing of an earlier chain state is kept.
  kept.clear();
  named.clear();
  refresh.ReadAt(latestBlock);

  if (auto r = scanYTVaults(latestBlock, true); !r) return r;
  if (auto r = scanYTLP(config.DeploymentBlocks.YTLP, latestBlock); !r) return r;

  // Every holder was just read: the rotation starts from here.
  const uint64_t rotationBefore = rotationAt;
  const auto movedBefore = rotationMoved;
  rotationAt = 0;
  rotationMoved = clock.now();
  if (auto r = finish(latestBlock); !r) {
    rotationAt = rotationBefore;
    rotationMoved = movedBefore;
    return r;
  }
  logging::Printf(logging::Info({{"block", latestBlock}}), "📌 Last scanned block: {}\n",
                  latestBlock);
  record.Done();
  return {};
}

errors::Result<void> Scanner::incrementalScan() {
  ScanRecord record(*this, "incremental");
  const uint64_t lastBlock = lastScannedBlock;
  discovery.NewScan();
  refresh.DropReadAhead();
  tick = Tick{};
  tick.from = lastBlock + 1;

  // The head, and in the same request the hash of the newest kept block at or below the
  // progress: the node must still have that block, or a reorganisation replaced it.
  std::optional<KeptBlock> last;
  for (const KeptBlock& b : std::ranges::reverse_view(kept)) {
    if (b.number <= lastBlock) {
      last = b;
      break;
    }
  }
  std::vector<uint64_t> check;
  if (last) check.push_back(last->number);
  auto heads = client->HeadWithHashes(check);
  if (!heads) return std::unexpected(heads.error());
  if (figures != nullptr) figures->SetHead(heads->head);
  const uint64_t latestBlock = confirmed(heads->head, config.Confirmations);
  // Whether the kept block is still the node's: a node that does not know it yet (a replica
  // behind the progress) decides nothing.
  const auto replaced = [&](const eth::BlockHash& hash) {
    return last && hash && *hash != last->hash;
  };
  bool reorganised = last && !heads->hashes.empty() && replaced(heads->hashes.front());
  const auto noNewBlocks = [&] {
    logging::Printf(logging::Info({{"block", latestBlock}}), "⏰ [{}] No new blocks (current: {})\n",
                    logging::TimeOfDay(std::chrono::system_clock::now()), latestBlock);
    record.Done();
  };
  if (!reorganised && latestBlock <= lastBlock) {
    noNewBlocks();
    return {};
  }
  if (!reorganised) {
    // The hash of the block the scan ends at, asked before its logs, and the kept block checked
    // again after it: a reorganisation between the two requests is seen now or at the next tick.
    std::vector<uint64_t> both{latestBlock};
    if (last) both.push_back(last->number);
    auto hashes = client->BlockHashes(both);
    if (!hashes) return std::unexpected(hashes.error());
    if (hashes->empty() || !hashes->front()) {
      return unknownBlock(latestBlock);
    }
    tick.endHash = *hashes->front();
    if (last && hashes->size() > 1) {
      if (!(*hashes)[1]) {
        return unknownBlock(last->number);
      }
      reorganised = replaced((*hashes)[1]);
    }
  }
  if (reorganised) {
    if (auto r = rewind(*last, latestBlock); !r) return r;
    if (latestBlock < tick.from) {
      // The node's chain is shorter than the blocks that are still ours: nothing to scan yet.
      noNewBlocks();
      return {};
    }
  }
  tick.namedFrom = spanStart(latestBlock);
  refresh.ReadAt(latestBlock);

  logging::Printf("\n{}\n", kSeparator);
  logging::Printf(logging::Info({{"from_block", tick.from}, {"to_block", latestBlock}}),
                  "⏰ [{}] Found new blocks\n",
                  logging::TimeOfDay(std::chrono::system_clock::now()));
  logging::Printf("{}\n", kSeparator);
  const auto started = clock.now();
  holdersRead = 0;
  plan.reset();
  if (config.Refresh == RefreshMode::kChanges && !tick.readEveryone) planRotation();
  planExtra(tick.rewoundTo.has_value(), tick.rewoundTo.value_or(0));

  // The rotation moves with the progress: its new place is saved with it.
  const uint64_t rotationBefore = rotationAt;
  const auto movedBefore = rotationMoved;
  auto scanned = [&]() -> errors::Result<void> {
    if (auto r = scanYTVaults(latestBlock, false); !r) return r;
    if (auto r = scanYTLP(tick.from, latestBlock); !r) return r;
    if (plan && plan->total > 0) {
      rotationAt = (plan->start + plan->count) % plan->total;
      rotationMoved = plan->at;
    }
    return finish(latestBlock);
  }();
  plan.reset();
  if (!scanned) {
    rotationAt = rotationBefore;
    rotationMoved = movedBefore;
    return scanned;
  }
  const auto took = clock.now() - started;
  logging::Printf(logging::Info({{"block", latestBlock}, {"took_seconds", took}}),
                  "✓ Incremental scan completed in {}\n", logging::Duration(took));
  if (config.Refresh == RefreshMode::kAll) adviseChanges(took);
  record.Done();
  return {};
}

errors::Result<void> Scanner::rewind(const KeptBlock& last, uint64_t toBlock) {
  // The kept blocks below the replaced one, newest first, asked in one batch after the block the
  // tick runs up to.
  std::vector<uint64_t> numbers{toBlock};
  std::vector<const KeptBlock*> older;
  for (const KeptBlock& b : std::ranges::reverse_view(kept)) {
    if (b.number >= last.number) continue;
    numbers.push_back(b.number);
    older.push_back(&b);
  }
  auto hashes = client->BlockHashes(numbers);
  if (!hashes) return std::unexpected(hashes.error());
  if (hashes->size() != numbers.size()) return errors::Fail("the node left block hashes out");
  if (!hashes->front()) {
    return unknownBlock(toBlock);
  }
  tick.endHash = *hashes->front();
  if (figures != nullptr) figures->Reorganised();
  std::optional<uint64_t> common;
  for (size_t i = 0; i < older.size(); ++i) {
    if ((*hashes)[i + 1] == older[i]->hash) {
      common = older[i]->number;
      break;
    }
  }
  const uint64_t progress = lastScannedBlock;
  if (common) {
    // The blocks above the newest kept block that the node still has are scanned again, and the
    // holders their dropped logs named are read again.
    const uint64_t depth = progress - *common;
    logging::Printf(
        logging::Warn({{"block", last.number},
                       {"depth", depth},
                       {"from_block", *common + 1},
                       {"to_block", progress}}),
        "⚠️  链重组: 区块 {} 已被替换，回退 {} 个区块 ({} -> {}) 重新扫描",
        last.number, depth, *common + 1, progress);
    if (figures != nullptr) {
      figures->RecordError(
          fmt::format("chain reorganisation: block {} was replaced, blocks {} to "
                      "{} scanned again",
                      last.number, *common + 1, progress));
    }
    tick.from = *common + 1;
    tick.rewoundTo = common;
    return {};
  }
  // Deeper than the kept blocks: from the oldest of them, and everyone is read.
  const uint64_t oldest = kept.empty() ? last.number : kept.front().number;
  logging::Printf(logging::Error({{"block", last.number}, {"from_block", oldest}}),
                  "❌ 链重组深于保存的区块 (最早 {}): 从区块 {} 重新扫描并读取全部地址", oldest,
                  oldest);
  if (figures != nullptr) {
    figures->RecordError(fmt::format(
        "chain reorganisation deeper than the kept blocks: scanning again from block {}", oldest));
  }
  tick.from = oldest;
  tick.rewoundTo = oldest > 0 ? oldest - 1 : 0;
  tick.readEveryone = true;
  return {};
}

void Scanner::planRotation() {
  TickPlan p;
  p.at = clock.now();
  for (const VaultConfig& vault : config.YTVaults)
    p.sizes.push_back(vaultHolders(vault.Address).size());
  if (!config.YTLPAddress.empty()) p.sizes.push_back(lpAddresses.size());
  for (uint64_t size : p.sizes) p.total += size;
  if (p.total > 0) {
    // The share of everyone that the time since the rotation last moved stands for, rounded
    // up: over RECONCILE_SECONDS the slices add up to every holder at least once. Without a
    // previous move (nothing read yet) the whole rotation. In milliseconds, whole numbers.
    const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(config.Reconcile);
    const auto since =
        rotationMoved ? std::chrono::duration_cast<std::chrono::milliseconds>(p.at - *rotationMoved)
                      : period;
    if (period.count() <= 0 || since >= period) {
      p.count = p.total;
    } else if (since.count() > 0) {
      const auto part = static_cast<uint64_t>(since.count());
      const auto whole = static_cast<uint64_t>(period.count());
      p.count = (p.total * part + whole - 1) / whole;
    }
    p.start = rotationAt % p.total;
  }
  plan = std::move(p);
}

void Scanner::adviseChanges(std::chrono::nanoseconds took) {
  if (took <= config.PollInterval) return;
  const auto now = clock.now();
  if (advised && now - *advised < std::chrono::hours(1)) return;
  advised = now;
  logging::Printf(
      logging::Warn({{"took_seconds", took},
                     {"poll_interval_seconds", config.PollInterval},
                     {"holders_read", holdersRead}}),
      "⚠️  本轮增量扫描耗时 {}，超过轮询间隔 {}，读取了 {} "
      "个地址的余额；持有人很多时可设置 "
      "REFRESH_MODE=changes (只读取有转账的地址，并在 RECONCILE_SECONDS 内轮换核对全部地址)",
      logging::Duration(took), logging::Duration(config.PollInterval), holdersRead);
}

// ---------------------------------------------------------------------------------------------
// Passes: each token's discovery, then its balance refresh

errors::Result<void> Scanner::discover(const std::string& name, const eth::Address& contract,
                                       std::string_view address, uint64_t fromBlock,
                                       uint64_t toBlock, HolderSet& holders,
                                       std::string_view indent) {
  std::vector<uint32_t>* touched = plan ? &plan->touched : nullptr;
  auto found = discovery.Scan(contract, fromBlock, toBlock, holders, touched,
                              &tick.named[std::string(address)], tick.namedFrom);
  if (!found) return std::unexpected(found.error());
  const int64_t added = *found;
  if (added > 0) {
    logging::Printf(
        logging::Info({{"token", name}, {"new_holders", added}, {"holders", holders.size()}}),
        "{}Found {} new addresses, total tracking: {}\n", indent, added, holders.size());
  }
  return {};
}

errors::Result<void> Scanner::refreshPass(const TokenRef& token, const HolderSet& holders,
                                          const NextPass* next) {
  Selection selection;
  PassReport report;
  if (plan) {
    // The holders the logs named (with the unread ones whose time has come and those a
    // reorganisation's dropped blocks named), then the rotation's slice of this token's holders
    // (as they were at the tick's start) that are not among them.
    TickPlan& p = *plan;
    std::vector<uint32_t> chosen = std::move(p.touched);
    p.touched.clear();
    if (auto extra = tick.extra.find(token.address); extra != tick.extra.end()) {
      chosen.insert(chosen.end(), extra->second.begin(), extra->second.end());
    }
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    const size_t changed = chosen.size();
    const uint64_t size = p.pass < p.sizes.size() ? p.sizes[p.pass] : 0;
    const uint64_t end = p.start + p.count;
    const auto take = [&](uint64_t from, uint64_t to) {  // the slice's part [from, to)
      const uint64_t lo = std::max(from, p.base), hi = std::min(to, p.base + size);
      for (uint64_t g = lo; g < hi; ++g) {
        const auto at = static_cast<uint32_t>(g - p.base);
        if (!std::binary_search(chosen.begin(),
                                chosen.begin() + static_cast<std::ptrdiff_t>(changed), at)) {
          chosen.push_back(at);
        }
      }
    };
    take(p.start, std::min(end, p.total));
    if (end > p.total) take(0, end - p.total);
    selection.rotation = Selection::Rotation{.changed = changed,
                                             .rotated = chosen.size() - changed,
                                             .at = p.total > 0 ? end % p.total : 0,
                                             .of = p.total};
    holdersRead += chosen.size();
    selection.positions = std::move(chosen);
    p.base += size;
    ++p.pass;
    next = nullptr;  // the next pass reads what its token's logs name: nothing to read early
  } else {
    holdersRead += holders.size();
  }
  auto passed = refresh.Pass(token, holders, selection, next, &report);
  if (alive) alive();
  if (!passed) return passed;
  takeReport(token, holders, report, selection.positions ? &*selection.positions : nullptr);
  return passed;
}

std::optional<NextPass> Scanner::passAfterVault(size_t index) const {
  if (index + 1 < config.YTVaults.size()) {
    const VaultConfig& vault = config.YTVaults[index + 1];
    return NextPass{TokenRef{vault.Name, vault.Address}, &vaultHolders(vault.Address)};
  }
  if (config.YTLPAddress.empty()) return std::nullopt;
  return NextPass{TokenRef{std::string(kYTLP), config.YTLPAddress}, &lpAddresses};
}

errors::Result<void> Scanner::scanYTVaults(uint64_t toBlock, bool isInitialScan) {
  logging::Print("1. Scanning YT Vaults...");
  for (size_t index = 0; index < config.YTVaults.size(); ++index) {
    const VaultConfig& vault = config.YTVaults[index];
    if (auto stop = stopping.Check(); !stop) return stop;
    const uint64_t startBlock = isInitialScan ? vault.DeployBlock : tick.from;
    const std::string name = logging::Outside(vault.Name);
    const std::string address = logging::Outside(vault.Address);
    logging::Printf(logging::Info({{"token", name}, {"contract", address}}),
                    "  Scanning {} ({})...\n", name, address);
    logging::Printf(
        logging::Info({{"token", name}, {"from_block", startBlock}, {"to_block", toBlock}}),
        "    Block range: {} -> {}\n", startBlock, toBlock);

    // A contract address that cannot be read has no logs to ask for; its stored holders are
    // still refreshed (each of them fails with the reason, and the summary shows the pass).
    if (auto contract = ContractAddress(vault.Address); !contract) {
      const std::string error = logging::Outside(contract.error().Message());
      logging::Printf(logging::Error({{"token", name}, {"contract", address}, {"error", error}}),
                      "❌ [{}] 合约地址无效: {} - {}", name, address, error);
    } else if (auto r = discover(name, *contract, vault.Address, startBlock, toBlock,
                                 ytAddresses[vault.Address], "    ");
               !r) {
      return r;
    }
    const std::optional<NextPass> next = passAfterVault(index);
    if (auto r = saveYTHolders(vault, next ? &*next : nullptr); !r) return r;
  }
  return {};
}

errors::Result<void> Scanner::scanYTLP(uint64_t fromBlock, uint64_t toBlock) {
  if (config.YTLPAddress.empty()) return {};
  if (auto stop = stopping.Check(); !stop) return stop;
  logging::Print("2. Scanning ytLP...");
  const std::string address = logging::Outside(config.YTLPAddress);
  logging::Printf(logging::Info({{"token", kYTLP}, {"contract", address}}),
                  "  Scanning ytLP ({})...\n", address);
  if (auto contract = ContractAddress(config.YTLPAddress); !contract) {
    const std::string error = logging::Outside(contract.error().Message());
    logging::Printf(logging::Error({{"token", kYTLP}, {"contract", address}, {"error", error}}),
                    "❌ [ytLP] 合约地址无效: {} - {}", address, error);
  } else if (auto r = discover(std::string(kYTLP), *contract, config.YTLPAddress, fromBlock,
                               toBlock, lpAddresses, "  ");
             !r) {
    return r;
  }
  return refreshPass(TokenRef{std::string(kYTLP), config.YTLPAddress}, lpAddresses);
}

errors::Result<void> Scanner::saveYTHolders(const VaultConfig& vault, const NextPass* next) {
  return refreshPass(TokenRef{vault.Name, vault.Address}, vaultHolders(vault.Address), next);
}

const HolderSet& Scanner::vaultHolders(const std::string& address) const {
  static const HolderSet kNoHolders;
  auto it = ytAddresses.find(address);
  return it == ytAddresses.end() ? kNoHolders : it->second;
}

// ---------------------------------------------------------------------------------------------
// The loop

namespace {

// Waits until this instance holds the chain's lease: at once when it is free, or as a standby
// that looks again every runtime.standbyCheck. False when the clock was stopped first.
bool awaitLease(Lease& lease, int64_t chainID, clocks::Clock& clock, const Runtime& runtime) {
  bool waiting = false;
  std::string lastProblem;
  for (;;) {
    auto state = lease.TryAcquire();
    if (state && state->held) {
      // A plain restart of this host's instance (its lease released on a graceful stop) starts
      // with the usual lines; a take-over from another instance, or after a crash, says so.
      if (state->takenOver && !state->restarted) {
        const std::string before = logging::Outside(state->other.Describe());
        logging::Printf(logging::Warn({{"chain_id", chainID}, {"previous_holder", before}}),
                        "▶️  链 {} 由本实例接管扫描 (此前: {})", chainID, before);
      }
      if (runtime.figures != nullptr) runtime.figures->SetLeader(true);
      return true;
    }
    if (state && !waiting) {
      const std::string holder = logging::Outside(state->other.Describe());
      logging::Printf(logging::Info({{"chain_id", chainID}, {"lease_holder", holder}}),
                      "⏸️  链 {} 正由另一实例扫描 ({})，本实例待命...", chainID,
                      holder);
      if (runtime.figures != nullptr) runtime.figures->SetLeader(false);
      waiting = true;
    }
    if (!state && state.error().Message() != lastProblem) {
      // Said once per distinct failure, so that an outage does not flood the log.
      lastProblem = state.error().Message();
      const std::string error = logging::Outside(lastProblem);
      logging::Printf(logging::Warn({{"chain_id", chainID}, {"error", error}}),
                      "⚠️  无法检查链 {} 的扫描租约: {}", chainID, error);
      if (runtime.figures != nullptr) {
        runtime.figures->RecordError(
            fmt::format("cannot check the lease of chain {}: {}", chainID, error));
      }
    }
    if (runtime.alive) runtime.alive();
    if (!clock.sleep_for(runtime.standbyCheck)) return false;
  }
}

}  // namespace

// Resume from the stored progress, or run the initial full scan when there is none.
errors::Result<void> Scanner::takeUp(const Runtime& runtime) {
  // A read of the progress that fails for a passing reason is tried again: taken for "no
  // progress", it would start a full scan from the deployment blocks.
  const auto patience = std::max(runtime.startupRetry, std::chrono::seconds(15));
  auto progress = clocks::RetryWithin(
      clock, patience, [&] { return store.ReadProgress(); },
      [](const errors::Error&) { return true; },
      [&runtime](const errors::Error& e, std::chrono::seconds wait) {
        const std::string error = logging::Outside(e.Message());
        logging::Printf(logging::Warn({{"error", error}, {"retry_in_seconds", wait}}),
                        "⏳ 无法从数据库读取扫描进度 ({})，{} 后重试", error,
                        logging::Duration(wait));
        if (runtime.figures != nullptr) {
          runtime.figures->RecordError(fmt::format("cannot read the progress, retrying in {}: {}",
                                                   logging::Duration(wait), error));
        }
      });
  if (!progress) {
    if (clock.stopped()) return errors::Fail("stopping", errors::Kind::kCancelled);
    return errors::Wrap("failed to read the progress: ", progress.error());
  }
  const uint64_t lastBlock = *progress;
  if (lastBlock > 0) {
    logging::Printf(logging::Info({{"block", lastBlock}}),
                    "▶️  发现上次扫描记录，从区块 {} 续扫...", lastBlock);
    // Without the stored holders every one of them would go unrefreshed until its next
    // transfer: a read that keeps failing ends the start instead (the supervisor restarts).
    auto loaded = clocks::RetryWithin(
        clock, patience,
        [&]() -> errors::Result<void> {
          if (auto r = loadAddressesFromDB(); !r) return r;
          return loadChainState();
        },
        [](const errors::Error&) { return true; },
        [&runtime](const errors::Error& e, std::chrono::seconds wait) {
          const std::string error = logging::Outside(e.Message());
          logging::Printf(logging::Warn({{"error", error}, {"retry_in_seconds", wait}}),
                          "⏳ 无法从数据库加载历史地址 ({})，{} 后重试", error,
                          logging::Duration(wait));
          if (runtime.figures != nullptr) {
            runtime.figures->RecordError(
                fmt::format("cannot load the stored holders, retrying in {}: {}",
                            logging::Duration(wait), error));
          }
        });
    if (!loaded) {
      if (clock.stopped()) return errors::Fail("stopping", errors::Kind::kCancelled);
      return errors::Wrap("failed to load stored holders: ", loaded.error());
    }
    setLastScannedBlock(lastBlock);
    return {};
  }
  kept.clear();
  named.clear();
  logging::Print("📊 首次扫描，从部署区块开始...");
  const auto started = clock.now();
  if (auto r =
          untilReachable(clock, runtime.startupRetry, runtime.figures, [&] { return scanAll(); });
      !r) {
    if (r.error().Is(errors::Kind::kLeaseLost) || clock.stopped()) return r;
    return errors::Wrap("initial scan failed: ", r.error());
  }
  const auto took = clock.now() - started;
  logging::Printf(logging::Info({{"took_seconds", took}}), "✓ 初始扫描完成，耗时 {}\n",
                  logging::Duration(took));
  return {};
}

// Incremental scans on every tick until the clock is stopped (success) or the lease is lost
// (an error of kind kLeaseLost).
errors::Result<void> Scanner::poll() {
  Ticker ticker(clock, config.PollInterval);
  logging::Printf(logging::Info({{"poll_interval_seconds", config.PollInterval}}),
                  "⏰ 开始轮询，每 {} 扫一次新区块...\n", logging::Duration(config.PollInterval));
  if (alive) alive();
  while (ticker.Wait()) {
    if (lease != nullptr && !lease->Held()) {
      return errors::Fail("another instance holds the lease", errors::Kind::kLeaseLost);
    }
    auto r = incrementalScan();
    if (alive) alive();
    if (clock.stopped()) break;  // what is left of the tick was skipped, nothing saved
    if (!r && r.error().Is(errors::Kind::kLeaseLost)) return r;
    if (!r) {
      const std::string error = logging::Outside(r.error().Message());
      logging::Printf(logging::Error({{"error", error}}), "✗ Incremental scan error: {}\n", error);
      if (figures != nullptr) figures->RecordError("incremental scan failed: " + error);
    }
  }
  return {};
}

errors::Result<void> Scanner::Run(const Runtime& runtime) {
  if (auto r = takeUp(runtime); !r) return r;
  alive = runtime.alive;
  return poll();
}

errors::Result<void> Start(Config config, orm::DB& db, const Runtime& runtime) {
  clocks::Clock& clock = runtime.clock != nullptr ? *runtime.clock : clocks::Steady();
  auto built = untilReachable(clock, runtime.startupRetry, runtime.figures,
                              [&] { return NewScanner(config, db, runtime); });
  if (!built) return std::unexpected(built.error());
  Scanner& scanner = **built;
  if (runtime.figures != nullptr) runtime.figures->SetPollPeriod(config.PollInterval);

  logging::Print("=== Holder Scanner Started ===");
  const std::string endpoint = rpc::RedactURL(config.RPCURL);
  logging::Printf(logging::Info({{"rpc", endpoint}}), "RPC: {}\n", endpoint);
  logging::Printf(logging::Info({{"poll_interval_seconds", config.PollInterval}}),
                  "Poll Interval: {}\n", logging::Duration(config.PollInterval));

  Lease* lease = runtime.lease;
  for (;;) {
    // The lease is renewed on a thread of its own while this instance writes, so that a long
    // scan keeps it; every write proves it anyway (the fence).
    std::optional<LeaseKeeper> keeper;
    if (lease != nullptr) {
      if (!awaitLease(*lease, config.ChainID, clock, runtime)) return {};
      keeper.emplace(*lease, std::max(lease->Ttl() / 3, std::chrono::milliseconds(100)));
    }
    if (runtime.figures != nullptr) runtime.figures->InitialScanStarted();
    auto r = scanner.Run(runtime);
    keeper.reset();
    if (clock.stopped()) break;
    if (!r && r.error().Is(errors::Kind::kLeaseLost)) {
      // Paused or cut off for longer than the lease: another instance writes this chain now.
      // Nothing more is written here; wait as a standby and take up its progress later.
      logging::Printf(
          logging::Warn({{"chain_id", config.ChainID}}),
          "⚠️  本实例已失去链 {} 的扫描租约，本轮未保存，转为待命",
          config.ChainID);
      if (runtime.figures != nullptr) {
        runtime.figures->RecordError(fmt::format(
            "lost the lease of chain {}: this pass was not saved, standing by", config.ChainID));
        runtime.figures->SetLeader(false);
      }
      continue;
    }
    // Stopped, or failed for good: hand the chain over at once rather than when the lease runs
    // out.
    if (lease != nullptr && lease->Held()) lease->Release();
    return r;
  }
  if (lease != nullptr && lease->Held()) lease->Release();
  return {};
}

}  // namespace holders
