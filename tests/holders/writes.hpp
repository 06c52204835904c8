#pragma once
// Snapshot writes for the store's tests: holder texts and balances as the tests write them.

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "holders/store.hpp"
#include "lib/eth/eth.hpp"

namespace holderstest {

/// A pass of writes; every holder keeps the exact text it was given.
class Writes {
 public:
  /// Adds a write of `holder` (its text is the row's text) with `balance` (decimal, below 2^64).
  Writes& Add(std::string holder, std::string balance, int64_t firstSeen) {
    holders::SnapshotWrite w;
    w.holder = eth::ParseAddress(holder).value_or(eth::Address{});
    texts_.push_back(std::move(holder));
    uint64_t value = std::stoull(balance);
    for (size_t i = w.balance.size(); i > 0 && value != 0; --i, value >>= 8) {
      w.balance[i - 1] = static_cast<uint8_t>(value & 0xff);
    }
    balances_.push_back(std::move(balance));
    w.firstSeen = firstSeen;
    list_.push_back(w);
    return *this;
  }
  /// The writes, their texts pointing into this object (set here, so that copies work).
  operator std::span<const holders::SnapshotWrite>() const {
    for (size_t i = 0; i < list_.size(); ++i) list_[i].text = &texts_[i];
    return list_;
  }
  size_t size() const { return list_.size(); }
  const std::string& Holder(size_t i) const { return texts_[i]; }
  const std::string& Balance(size_t i) const { return balances_[i]; }

 private:
  std::deque<std::string> texts_;
  std::deque<std::string> balances_;
  mutable std::vector<holders::SnapshotWrite> list_;
};

}  // namespace holderstest
