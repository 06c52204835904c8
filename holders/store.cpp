#include "holders/store.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "lib/orm/orm.hpp"

namespace holders {

using models::HolderSnapshot;
using models::ScannerState;

uint64_t Store::LoadProgress() {
  auto row = db_.First(ScannerState::TableName(), "chain_id = ?", {chainID_});
  if (!row) return 0;
  auto state = ScannerState::FromRow(*row);
  return state ? state->LastScannedBlock : 0;
}

errors::Result<uint64_t> Store::ReadProgress() {
  auto row = db_.First(ScannerState::TableName(), "chain_id = ?", {chainID_});
  if (!row) {
    if (row.error().Is(errors::Kind::kNotFound)) return uint64_t{0};
    return std::unexpected(row.error());
  }
  auto state = ScannerState::FromRow(*row);
  if (!state) return std::unexpected(state.error());
  return state->LastScannedBlock;
}

errors::Result<void> Store::SaveProgress(uint64_t block) {
  ProgressWrite write;
  write.block = block;
  return SaveProgress(write);
}

namespace {

// "0x" and 64 hexadecimal digits as a hash; nullopt for anything else.
std::optional<eth::Hash> hashText(std::string_view text) {
  auto bytes = eth::FromHex(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  eth::Hash h{};
  std::copy(bytes->begin(), bytes->end(), h.begin());
  return h;
}

}  // namespace

errors::Result<ChainState> Store::LoadChainState() {
  ChainState state;
  auto blocks = db_.Query(
      "SELECT `block_number`, `block_hash` FROM `scanner_blocks` WHERE `chain_id` = ? ORDER BY "
      "`block_number`",
      {chainID_});
  if (!blocks) return std::unexpected(blocks.error());
  for (const orm::Row& row : *blocks) {
    auto number = row.Get<uint64_t>("block_number");
    auto text = row.Get<std::string>("block_hash");
    if (!number || !text) continue;
    if (auto hash = hashText(*text)) state.blocks.push_back(KeptBlock{*number, *hash});
  }
  auto named = db_.Query(
      "SELECT `block_number`, `token_address`, `holder_address`, `first_seen` FROM "
      "`scanner_block_holders` WHERE `chain_id` = ? ORDER BY `block_number`, `id`",
      {chainID_});
  if (!named) return std::unexpected(named.error());
  for (const orm::Row& row : *named) {
    auto number = row.Get<uint64_t>("block_number");
    auto token = row.Get<std::string>("token_address");
    auto holder = row.Get<std::string>("holder_address");
    auto firstSeen = row.Get<int64_t>("first_seen");
    if (!number || !token || !holder) continue;
    state.named.push_back(
        NamedHolder{*number, TokenHolder{*token, *holder, firstSeen.value_or(0)}});
  }
  auto unread = db_.Query(
      "SELECT * FROM `scanner_unread_holders` WHERE `chain_id` = ? ORDER BY `id`", {chainID_});
  if (!unread) return std::unexpected(unread.error());
  for (const orm::Row& row : *unread) {
    auto type = row.Get<std::string>("token_type");
    auto token = row.Get<std::string>("token_address");
    auto holder = row.Get<std::string>("holder_address");
    if (!type || !token || !holder) continue;
    UnreadHolder u;
    u.tokenType = *type;
    u.holder = TokenHolder{*token, *holder, row.Get<int64_t>("first_seen").value_or(0)};
    u.failedSince = row.Get<int64_t>("failed_since").value_or(0);
    u.attempts = row.Get<int64_t>("attempts").value_or(0);
    u.nextAttempt = row.Get<int64_t>("next_attempt").value_or(0);
    u.lastError = row.Get<std::string>("last_error").value_or("");
    state.unread.push_back(std::move(u));
  }
  auto rotation =
      db_.Query("SELECT * FROM `scanner_rotation` WHERE `chain_id` = ? ORDER BY `id`", {chainID_});
  if (!rotation) return std::unexpected(rotation.error());
  if (!rotation->empty()) {
    const orm::Row& row = rotation->front();
    auto position = row.Get<uint64_t>("position");
    auto total = row.Get<uint64_t>("total");
    if (position && total) {
      state.rotation = RotationMark{*position, *total, row.Get<int64_t>("moved_at").value_or(0),
                                    row.Get<std::string>("token_address").value_or(""),
                                    row.Get<std::string>("holder_address").value_or("")};
    }
  }
  return state;
}

namespace {

// `one` n times, `separator` between two.
std::string repeated(size_t n, std::string_view one, std::string_view separator = ",") {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += separator;
    out += one;
  }
  return out;
}

// At most 255 bytes, cut at a character boundary.
std::string bounded(std::string_view text) {
  if (text.size() <= 255) return std::string(text);
  size_t end = 255;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// Writes what is kept beside the progress; any failure is the transaction's.
errors::Result<void> writeKept(orm::Transaction& tx, int64_t chain, const ProgressWrite& w) {
  constexpr size_t kRows = 200;
  const auto exec = [&tx](const std::string& sql,
                          const std::vector<orm::Value>& params) -> errors::Result<void> {
    auto done = tx.Exec(sql, params);
    if (!done) return std::unexpected(done.error());
    return {};
  };
  if (w.dropAbove) {
    for (std::string_view table : {"scanner_blocks", "scanner_block_holders"}) {
      if (auto r = exec(
              fmt::format("DELETE FROM `{}` WHERE `chain_id` = ? AND `block_number` > ?", table),
              {chain, *w.dropAbove});
          !r) {
        return r;
      }
    }
  }
  if (w.forgetBelow > 0) {
    if (auto r = exec("DELETE FROM `scanner_blocks` WHERE `chain_id` = ? AND `block_number` < ?",
                      {chain, w.forgetBelow});
        !r) {
      return r;
    }
  }
  if (w.forgetNamedUpTo > 0) {
    if (auto r =
            exec("DELETE FROM `scanner_block_holders` WHERE `chain_id` = ? AND `block_number` <= ?",
                 {chain, w.forgetNamedUpTo});
        !r) {
      return r;
    }
  }
  if (w.kept) {
    if (auto r = exec("DELETE FROM `scanner_blocks` WHERE `chain_id` = ? AND `block_number` >= ?",
                      {chain, w.kept->number});
        !r) {
      return r;
    }
    if (auto r = exec("INSERT INTO `scanner_blocks` (`chain_id`, `block_number`, `block_hash`) "
                      "VALUES (?, ?, ?)",
                      {chain, w.kept->number, eth::Hex(w.kept->hash)});
        !r) {
      return r;
    }
  }
  for (size_t at = 0; at < w.named.size(); at += kRows) {
    const size_t n = std::min(kRows, w.named.size() - at);
    std::vector<orm::Value> params;
    params.reserve(5 * n);
    for (size_t i = at; i < at + n; ++i) {
      const NamedHolder& h = w.named[i];
      params.emplace_back(chain);
      params.emplace_back(h.block);
      params.emplace_back(h.holder.tokenAddress);
      params.emplace_back(h.holder.holder);
      params.emplace_back(h.holder.firstSeen);
    }
    if (auto r = exec("INSERT INTO `scanner_block_holders` (`chain_id`, `block_number`, "
                      "`token_address`, `holder_address`, `first_seen`) VALUES " +
                          repeated(n, "(?,?,?,?,?)"),
                      params);
        !r) {
      return r;
    }
  }
  // Unread holders: the ones read at last go, the changed ones are written anew.
  const auto forget = [&](const TokenHolder& h) {
    return exec(
        "DELETE FROM `scanner_unread_holders` WHERE `chain_id` = ? AND `token_address` = ? AND "
        "`holder_address` = ?",
        {chain, h.tokenAddress, h.holder});
  };
  for (const TokenHolder& h : w.unreadDone) {
    if (auto r = forget(h); !r) return r;
  }
  for (const UnreadHolder& u : w.unreadPut) {
    if (auto r = forget(u.holder); !r) return r;
    if (auto r =
            exec("INSERT INTO `scanner_unread_holders` (`chain_id`, `token_type`, "
                 "`token_address`, `holder_address`, `first_seen`, `failed_since`, "
                 "`attempts`, `next_attempt`, `last_error`) VALUES (?,?,?,?,?,?,?,?,?)",
                 {chain, u.tokenType, u.holder.tokenAddress, u.holder.holder, u.holder.firstSeen,
                  u.failedSince, u.attempts, u.nextAttempt, bounded(u.lastError)});
        !r) {
      return r;
    }
  }
  if (w.rotation) {
    if (auto r = exec("DELETE FROM `scanner_rotation` WHERE `chain_id` = ?", {chain}); !r) return r;
    if (auto r = exec("INSERT INTO `scanner_rotation` (`chain_id`, `position`, `total`, "
                      "`moved_at`, `token_address`, `holder_address`) VALUES (?,?,?,?,?,?)",
                      {chain, w.rotation->position, w.rotation->total, w.rotation->movedAtMs,
                       w.rotation->tokenAddress, w.rotation->holder});
        !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

errors::Result<void> Store::SaveProgress(const ProgressWrite& write) {
  const uint64_t block = write.block;
  const bool keeps = write.kept || write.dropAbove || write.forgetBelow > 0 ||
                     write.forgetNamedUpTo > 0 || !write.named.empty() ||
                     !write.unreadPut.empty() || !write.unreadDone.empty() || write.rotation;
  const orm::Model& schema = ScannerState::Schema();
  const auto writes = [&](orm::Transaction& tx) -> errors::Result<bool> {
    if (keeps) {
      if (auto kept = writeKept(tx, chainID_, write); !kept) return std::unexpected(kept.error());
    }
    // A failed statement shows in the statement log and leaves the rest as it can; one that
    // the database wants the transaction run again for ends this run.
    const auto again = orm::Retryable;
    std::optional<uint64_t> id;
    auto found = tx.First(ScannerState::TableName(), "chain_id = ?", {chainID_});
    if (found) {
      // Found: the row, matched by chain and id, is updated in place; a stored block stays
      // when the new one is 0.
      auto rowID = found->Get<uint64_t>("id");
      if (rowID) {
        id = *rowID;
        orm::Values assign{{"chain_id", chainID_}};
        if (block != 0) assign.emplace_back("last_scanned_block", block);
        auto updated = tx.Update(schema, assign, "(chain_id = ?) AND `id` = ?", {chainID_, *id});
        if (!updated && again(updated.error())) return std::unexpected(updated.error());
      }
    } else if (found.error().Is(errors::Kind::kNotFound)) {
      ScannerState state;
      state.ChainID = chainID_;
      state.LastScannedBlock = block;
      auto created = tx.Create(schema, state.ToValues());
      if (created) id = *created;
      if (!created && again(created.error())) return std::unexpected(created.error());
    } else if (again(found.error())) {
      return std::unexpected(found.error());
    }
    if (!id) return true;
    auto second = tx.Update(schema, {{"last_scanned_block", block}}, "id = ?", {*id});
    if (!second && again(second.error())) return std::unexpected(second.error());
    return true;
  };
  // The fence comes last, just before the commit (see StoreOptions::fence).
  const std::function<errors::Result<bool>(orm::Transaction&)> body =
      [&](orm::Transaction& tx) -> errors::Result<bool> {
    auto written = writes(tx);
    if (!written) return written;
    if (options_.fence) {
      if (auto fenced = options_.fence(tx); !fenced) return std::unexpected(fenced.error());
    }
    return written;
  };
  auto saved = orm::RunTransaction<bool>(db_, body, options_.retry);
  // Without anything kept beside it, the progress is best effort: the next scan writes it again.
  if (!saved && (keeps || saved.error().Is(errors::Kind::kLeaseLost))) {
    return std::unexpected(saved.error());
  }
  return {};
}

std::string SnapshotWrite::HolderText() const {
  return text != nullptr ? *text : eth::ChecksumAddress(holder);
}

errors::Result<size_t> Store::LoadHolders(
    const std::function<void(const models::HolderSnapshot&)>& each) {
  // Pages by id, so that neither side ever holds the whole table.
  constexpr int64_t kPage = 5000;
  size_t read = 0;
  uint64_t after = 0;
  for (;;) {
    auto rows = db_.Query(
        "SELECT * FROM `holder_snapshots` WHERE `chain_id` = ? AND `id` > ? ORDER BY `id` "
        "LIMIT ?",
        {chainID_, after, kPage});
    if (!rows) return std::unexpected(rows.error());
    const uint64_t before = after;
    for (const orm::Row& row : *rows) {
      if (auto id = row.Get<uint64_t>("id")) after = std::max(after, *id);
      if (auto snap = HolderSnapshot::FromRow(row)) each(*snap);
    }
    read += rows->size();
    if (rows->size() < static_cast<size_t>(kPage)) return read;
    // A full page whose ids cannot be read as numbers (another writer's rows) would be asked
    // for again and again.
    if (after == before) return errors::Fail("holder_snapshots: the ids of a page cannot be read");
  }
}

namespace {

// Rows per multi-row statement: few statements per pass, each well within the databases'
// limits on parameters (SQLite 32,766; MySQL 65,535).
constexpr size_t kRowsPerStatement = 500;

// A holder address as a loose text comparison sees it: ASCII letters in lower case, trailing
// blanks dropped (MySQL's usual collations compare so).
std::string folded(std::string_view address) {
  std::string out(address.substr(0, address.find_last_not_of(' ') + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `one` n times, `separator` between two.
std::string marks(size_t n, std::string_view one, std::string_view separator = ",") {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += separator;
    out += one;
  }
  return out;
}

}  // namespace

SnapshotFeed::SnapshotFeed(std::chrono::milliseconds patience) : patience_(patience) {}

SnapshotFeed::SnapshotFeed(std::span<const SnapshotWrite> writes)
    : writes_(writes.begin(), writes.end()), closed_(true) {}

void SnapshotFeed::Add(std::span<const SnapshotWrite> writes) {
  if (writes.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (closed_ || abandoned_) return;
    writes_.insert(writes_.end(), writes.begin(), writes.end());
  }
  more_.notify_all();
}

void SnapshotFeed::Close() {
  {
    std::lock_guard lock(mu_);
    if (abandoned_) return;
    closed_ = true;
  }
  more_.notify_all();
}

void SnapshotFeed::Abandon() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    abandoned_ = true;
  }
  more_.notify_all();
}

errors::Result<bool> SnapshotFeed::AnyWrite() {
  std::unique_lock lock(mu_);
  more_.wait(lock, [&] { return abandoned_ || closed_ || !writes_.empty(); });
  if (abandoned_) return errors::Fail("the pass was given up", errors::Kind::kCancelled);
  return !writes_.empty();
}

errors::Result<void> SnapshotFeed::Take(size_t from, size_t most, std::vector<SnapshotWrite>& out) {
  std::unique_lock lock(mu_);
  const auto ready = [&] { return abandoned_ || closed_ || writes_.size() >= from + most; };
  if (patience_ == std::chrono::milliseconds::max()) {
    more_.wait(lock, ready);
  } else if (!more_.wait_for(lock, patience_, ready)) {
    waitedTooLong_ = true;
    return errors::Fail("no more writes of the pass came in time", errors::Kind::kTimeout);
  }
  if (abandoned_) return errors::Fail("the pass was given up", errors::Kind::kCancelled);
  out.clear();
  if (from >= writes_.size()) return {};
  const auto begin = writes_.begin() + static_cast<std::ptrdiff_t>(from);
  out.assign(begin, begin + static_cast<std::ptrdiff_t>(std::min(most, writes_.size() - from)));
  return {};
}

bool SnapshotFeed::WaitedTooLong() {
  std::lock_guard lock(mu_);
  return waitedTooLong_;
}

errors::Result<SavedRows> Store::SaveSnapshots(const SnapshotToken& token, int64_t now,
                                               std::span<const SnapshotWrite> writes,
                                               const std::function<bool()>& cancelled) {
  if (writes.empty()) return SavedRows{};
  SnapshotFeed feed(writes);
  return SaveSnapshots(token, now, feed, cancelled);
}

errors::Result<SavedRows> Store::SaveSnapshots(const SnapshotToken& token, int64_t now,
                                               SnapshotFeed& feed,
                                               const std::function<bool()>& cancelled) {
  // No transaction for a pass without writes: wait for the first one, or for the end.
  auto any = feed.AnyWrite();
  if (!any) return std::unexpected(any.error());
  if (!*any) return SavedRows{};
  std::vector<SnapshotWrite> batch;
  const auto stopping = [&]() -> std::optional<errors::Error> {
    if (cancelled && cancelled()) return errors::Error("stopping", errors::Kind::kCancelled);
    return std::nullopt;
  };
  // One transaction per pass: the pass's rows are all written or none are (a stop, a lost
  // lease or a failed commit rolls it back), and its statements stay prepared on the
  // transaction's connection. The body reads before it writes, so a second run of it (after a
  // conflict, or a commit whose confirmation was lost) writes each row once.
  const std::function<errors::Result<SavedRows>(orm::Transaction&)> pass =
      [&](orm::Transaction& transaction) -> errors::Result<SavedRows> {
    orm::Transaction* tx = &transaction;

    SavedRows saved;
    const std::string stamp = orm::TimeStamp(tx->dialect(), std::chrono::system_clock::now());
    for (size_t chunk = 0;; chunk += kRowsPerStatement) {
      if (auto stop = stopping()) return std::unexpected(*stop);
      if (auto taken = feed.Take(chunk, kRowsPerStatement, batch); !taken) {
        return std::unexpected(taken.error());
      }
      if (batch.empty()) break;
      const size_t n = batch.size();
      std::vector<std::string> texts;
      std::vector<std::string> balances;
      texts.reserve(n);
      balances.reserve(n);
      for (const SnapshotWrite& write : batch) {
        texts.push_back(write.HolderText());
        balances.push_back(eth::WordDecimal(write.balance));
      }

      // The rows of these holders, first by id: the row of a holder is the first one whose
      // holder_address the database finds equal. One query for the chunk; a lookup that fails
      // writes nothing, so that a broken connection or a missing privilege can never multiply
      // rows.
      std::vector<orm::Value> keys{token.tokenType, chainID_};
      keys.reserve(n + 2);
      for (const std::string& t : texts) keys.emplace_back(t);
      auto rows = tx->Query(
          "SELECT `id`, `holder_address` FROM `holder_snapshots` WHERE `token_type` = ? AND "
          "`chain_id` = ? AND `holder_address` IN (" +
              marks(n, "?") + ") ORDER BY `id`",
          keys);
      if (!rows) return std::unexpected(rows.error());
      std::unordered_map<std::string, uint64_t> exact, loose;
      for (const orm::Row& row : *rows) {
        auto id = row.Get<uint64_t>("id");
        auto address = row.Get<std::string>("holder_address");
        if (!id || !address) continue;
        exact.try_emplace(*address, *id);
        loose.try_emplace(folded(*address), *id);
      }

      std::vector<std::pair<uint64_t, size_t>> updates;  // row id, index in the chunk
      std::vector<size_t> inserts;
      for (size_t k = 0; k < n; ++k) {
        const std::string& holder = texts[k];
        auto fuzzy = loose.find(folded(holder));
        if (fuzzy == loose.end()) {
          // No row comes near: a new holder, stored once its balance is not zero.
          if (!eth::IsZero(batch[k].balance)) inserts.push_back(k);
          continue;
        }
        if (auto same = exact.find(holder); same != exact.end() && same->second == fuzzy->second) {
          updates.emplace_back(same->second, k);
          continue;
        }
        // A row that differs only in letter case or trailing blanks: whether it is this
        // holder's row is the database's comparison to decide, as the one-row lookup always
        // did.
        if (auto stop = stopping()) return std::unexpected(*stop);
        auto found = tx->First(HolderSnapshot::TableName(),
                               "holder_address = ? AND token_type = ? AND chain_id = ?",
                               {holder, token.tokenType, chainID_});
        if (found) {
          if (auto id = found->Get<uint64_t>("id")) updates.emplace_back(*id, k);
        } else if (found.error().Is(errors::Kind::kNotFound)) {
          if (!eth::IsZero(batch[k].balance)) inserts.push_back(k);
        } else if (orm::Retryable(found.error())) {
          return std::unexpected(found.error());  // the transaction is gone: run it again
        }
        // Any other failure (shown in the statement log) writes nothing for this holder in
        // this pass, so that a lost connection or a missing privilege can never multiply its
        // rows.
      }

      // Updates, one statement; a row named twice (two keys for one row) starts a new
      // statement, so that the last balance wins as it would one update at a time.
      for (size_t at = 0; at < updates.size();) {
        if (auto stop = stopping()) return std::unexpected(*stop);
        std::unordered_set<uint64_t> ids;
        size_t end = at;
        while (end < updates.size() && ids.insert(updates[end].first).second) ++end;
        const size_t m = end - at;
        std::vector<orm::Value> params;
        params.reserve(3 * m + 2);
        for (size_t i = at; i < end; ++i) {
          params.emplace_back(updates[i].first);
          params.emplace_back(balances[updates[i].second]);
        }
        params.emplace_back(now);
        params.emplace_back(stamp);
        for (size_t i = at; i < end; ++i) params.emplace_back(updates[i].first);
        const std::string sql = "UPDATE `holder_snapshots` SET `balance` = CASE `id` " +
                                marks(m, "WHEN ? THEN ?", " ") +
                                " END, `last_updated` = ?, `updated_at` = ? WHERE `id` IN (" +
                                marks(m, "?") + ")";
        // A failed statement fails the pass: the transaction rolls back and nothing of it is
        // kept.
        if (auto done = tx->Exec(sql, params); !done) return std::unexpected(done.error());
        saved.updated += m;
        at = end;
      }
      // Inserts, one statement.
      if (!inserts.empty()) {
        if (auto stop = stopping()) return std::unexpected(*stop);
        std::vector<orm::Value> params;
        params.reserve(9 * inserts.size());
        for (size_t k : inserts) {
          for (orm::Value v : std::initializer_list<orm::Value>{
                   texts[k], token.tokenType, token.tokenAddress, balances[k], chainID_,
                   batch[k].firstSeen, now, stamp, stamp}) {
            params.push_back(std::move(v));
          }
        }
        const std::string sql =
            "INSERT INTO `holder_snapshots` (`holder_address`,`token_type`,`token_address`,"
            "`balance`,`chain_id`,`first_seen`,`last_updated`,`created_at`,`updated_at`) "
            "VALUES " +
            marks(inserts.size(), "(?,?,?,?,?,?,?,?,?)");
        if (auto done = tx->Exec(sql, params); !done) return std::unexpected(done.error());
        saved.inserted += inserts.size();
      }
    }
    if (auto stop = stopping()) return std::unexpected(*stop);
    // The fence comes last, just before the commit (see StoreOptions::fence).
    if (options_.fence) {
      if (auto fenced = options_.fence(*tx); !fenced) return std::unexpected(fenced.error());
    }
    return saved;
  };
  return orm::RunTransaction(db_, pass, options_.retry);
}

}  // namespace holders
