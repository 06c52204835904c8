#include "holders/store.hpp"

#include <optional>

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

void Store::SaveProgress(uint64_t block) {
  const orm::Model& schema = ScannerState::Schema();
  std::optional<uint64_t> id;
  auto found = db_.First(ScannerState::TableName(), "chain_id = ?", {chainID_});
  if (found) {
    // Found: the row, matched by chain and id, is updated in place; a stored block stays when
    // the new one is 0.
    auto rowID = found->Get<uint64_t>("id");
    if (rowID) {
      id = *rowID;
      orm::Values assign{{"chain_id", chainID_}};
      if (block != 0) assign.emplace_back("last_scanned_block", block);
      (void)db_.Update(schema, assign, "(chain_id = ?) AND `id` = ?", {chainID_, *id});
    }
  } else if (found.error().Is(errors::Kind::kNotFound)) {
    ScannerState state;
    state.ChainID = chainID_;
    state.LastScannedBlock = block;
    if (auto created = db_.Create(schema, state.ToValues()); created) id = *created;
  }
  if (!id) return;
  (void)db_.Update(schema, {{"last_scanned_block", block}}, "id = ?", {*id});
}

StoredHolders Store::LoadHolders() {
  StoredHolders out;
  auto rows = db_.Find(HolderSnapshot::TableName(), "chain_id = ?", {chainID_});
  if (!rows) return out;
  out.rowsRead = rows->size();
  out.snapshots.reserve(rows->size());
  for (const orm::Row& row : *rows) {
    if (auto snap = HolderSnapshot::FromRow(row)) out.snapshots.push_back(std::move(*snap));
  }
  return out;
}

errors::Result<SavedRows> Store::SaveSnapshots(const SnapshotToken& token, int64_t now,
                                               std::span<const SnapshotWrite> writes,
                                               const std::function<bool()>& cancelled) {
  if (writes.empty()) return SavedRows{};
  const orm::Model& schema = HolderSnapshot::Schema();
  // One transaction per pass: the pass's rows are all written or none are, and the statements
  // stay prepared on the transaction's connection from one holder to the next.
  auto tx = orm::Transaction::Begin(db_);
  if (!tx) return std::unexpected(tx.error());
  SavedRows saved;
  for (const SnapshotWrite& w : writes) {
    // Stopping: the statement that ran is done; the open transaction is rolled back.
    if (cancelled && cancelled()) return errors::Fail("stopping", errors::Kind::kCancelled);
    auto existing = tx->First(HolderSnapshot::TableName(), "holder_address = ? AND token_type = ?",
                              {w.holder, token.tokenType});
    std::optional<uint64_t> id;
    if (existing) {
      auto rowID = existing->Get<uint64_t>("id");
      if (!rowID) continue;  // a row that cannot be matched is never duplicated
      id = *rowID;
    } else if (!existing.error().Is(errors::Kind::kNotFound)) {
      // The lookup failed (a lost connection, a missing privilege): an insert could add a
      // second row for the same holder on every pass, so nothing is written for it now.
      continue;
    }
    if (id) {
      if (tx->Update(schema, {{"balance", w.balance}, {"last_updated", now}}, "id = ?", {*id})) {
        ++saved.updated;
      }
    } else {
      HolderSnapshot snap;
      snap.HolderAddress = w.holder;
      snap.TokenType = token.tokenType;
      snap.TokenAddress = token.tokenAddress;
      snap.Balance = w.balance;
      snap.ChainID = chainID_;
      snap.FirstSeen = w.firstSeen;
      snap.LastUpdated = now;
      if (tx->Create(schema, snap.ToValues())) ++saved.inserted;
    }
  }
  if (auto committed = tx->Commit(); !committed) return std::unexpected(committed.error());
  return saved;
}

}  // namespace holders
