#pragma once
// The holder registry of one token: every address ever seen receiving it, with the time of the
// block it was first seen in. A token may have a million holders, so an entry is its 20 address
// bytes and its time (32 bytes) in one array, found through a hash index of 4-byte positions;
// the address text is made only where a line or a row needs it.
//
// Rows that another writer stored may hold a text that is not the checksum text of an address
// (lower case, blanks, not an address at all). Such a text stays a key of its own, as it was
// stored, so that its row is refreshed in place; there are few of them, and their texts are
// kept beside the array.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/eth/eth.hpp"

namespace holders {

/// Holder address text -> Unix seconds of its first-seen block: the registry as texts (tests,
/// diagnostics).
using HolderMap = std::map<std::string, int64_t>;

/// One token's holders. Positions 0 .. size()-1 are stable: an entry keeps its position, and new
/// entries are added at the end, so a walk by position sees every holder in registration order.
class HolderSet {
 public:
  HolderSet();

  /// Holders registered.
  size_t size() const { return entries_.size(); }
  bool empty() const { return size() == 0; }

  /// Registers `address` (keyed by its checksum text) first seen at `firstSeen`; false, and
  /// nothing changed, when it is registered already.
  bool Add(const eth::Address& address, int64_t firstSeen);
  /// Whether `address` is registered under its checksum text.
  bool Contains(const eth::Address& address) const { return find(address).has_value(); }
  /// The position of `address` registered under its checksum text.
  std::optional<size_t> Find(const eth::Address& address) const { return find(address); }

  /// Registers a stored holder text with `firstSeen`, or sets the time of one registered under
  /// that exact text (the last stored row wins, as rows are read in order).
  void Put(std::string_view text, int64_t firstSeen);

  /// The text of the holder at `position`: its checksum text, or the stored text it was
  /// registered under.
  std::string Text(size_t position) const;
  /// The stored text of the holder at `position` when that is not the checksum text of an
  /// address; null for every holder found in logs. Stays valid while the set lives.
  const std::string* OddText(size_t position) const;
  /// The address of the holder at `position`; for a stored text that is not an address, the
  /// reason it cannot be read.
  errors::Result<eth::Address> Address(size_t position) const;
  int64_t FirstSeen(size_t position) const;

  /// Sets the first-seen time of the holder at `position`.
  void SetFirstSeen(size_t position, int64_t firstSeen) {
    entries_[position].firstSeen = firstSeen;
  }
  /// Forgets the holders from position `size` on (the newest ones): undoes the registrations of
  /// a scan that failed.
  void Truncate(size_t size);

  /// Every holder as text -> first seen.
  HolderMap Entries() const;

 private:
  struct Entry {
    eth::Address address;
    int64_t firstSeen;
  };
  // A seeded hash: addresses are chosen by whoever sends the tokens, so a fixed hash would let
  // them pick addresses that all land in one bucket.
  struct AddressHash {
    uint64_t seed;
    size_t operator()(const eth::Address& a) const noexcept;
  };

  std::optional<size_t> find(const eth::Address& address) const;

  std::vector<Entry> entries_;
  // Position of each holder registered under its checksum text.
  std::unordered_map<eth::Address, uint32_t, AddressHash> index_;
  // The texts that are not checksum texts, by position, and the position of each.
  std::unordered_map<uint32_t, std::string> oddText_;
  std::unordered_map<std::string, uint32_t> oddIndex_;
};

}  // namespace holders
