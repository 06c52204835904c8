// The holder registry of one token: an array of entries with a seeded hash index.

#include "holders/holder_set.hpp"

#include <cstring>
#include <random>

namespace holders {

namespace {

// The final mix of MurmurHash3: every input bit reaches every output bit.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

uint64_t randomSeed() {
  // Each draw of the device gives 32 bits, so two of them fill the 64-bit seed.
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

}  // namespace

size_t HolderSet::AddressHash::operator()(const eth::Address& a) const noexcept {
  // The 20 bytes fill two words and the low-address half of a third, whose other 4 bytes stay
  // zero. Each word is mixed before the next is folded in, so their order counts.
  uint64_t w[3] = {0, 0, 0};
  std::memcpy(&w[0], a.data(), 8);
  std::memcpy(&w[1], a.data() + 8, 8);
  std::memcpy(&w[2], a.data() + 16, 4);
  return static_cast<size_t>(mix(mix(mix(w[0] ^ seed) ^ w[1]) ^ w[2]));
}

HolderSet::HolderSet() : index_(0, AddressHash{randomSeed()}) {}

std::optional<size_t> HolderSet::find(const eth::Address& address) const {
  auto it = index_.find(address);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

bool HolderSet::Add(const eth::Address& address, int64_t firstSeen) {
  // The position is the size before the append, so the index entry names the slot that push_back
  // fills next.
  auto [it, added] = index_.try_emplace(address, static_cast<uint32_t>(entries_.size()));
  if (!added) return false;
  entries_.push_back(Entry{address, firstSeen});
  return true;
}

void HolderSet::Put(std::string_view text, int64_t firstSeen) {
  auto address = eth::ParseAddress(text);
  // A lower-case address parses but differs from its checksum text, so it goes on as an odd text
  // and may stand beside the same address added from a log.
  if (address && text == eth::ChecksumAddress(*address)) {
    if (auto at = find(*address)) {
      entries_[*at].firstSeen = firstSeen;
    } else {
      Add(*address, firstSeen);
    }
    return;
  }
  std::string key(text);
  if (auto it = oddIndex_.find(key); it != oddIndex_.end()) {
    entries_[it->second].firstSeen = firstSeen;
    return;
  }
  const auto at = static_cast<uint32_t>(entries_.size());
  // Text that does not parse gets a zero address as filler; Address() looks at the odd text first
  // and never returns it.
  entries_.push_back(Entry{address.value_or(eth::Address{}), firstSeen});
  // The key is copied here because the next line moves it away.
  oddIndex_.emplace(key, at);
  oddText_.emplace(at, std::move(key));
}

const std::string* HolderSet::OddText(size_t position) const {
  if (oddText_.empty()) return nullptr;
  auto it = oddText_.find(static_cast<uint32_t>(position));
  return it == oddText_.end() ? nullptr : &it->second;
}

std::string HolderSet::Text(size_t position) const {
  if (const std::string* odd = OddText(position)) return *odd;
  return eth::ChecksumAddress(entries_[position].address);
}

errors::Result<eth::Address> HolderSet::Address(size_t position) const {
  if (const std::string* odd = OddText(position)) return eth::ParseAddress(*odd);
  return entries_[position].address;
}

int64_t HolderSet::FirstSeen(size_t position) const {
  return entries_[position].firstSeen;
}

void HolderSet::Truncate(size_t size) {
  while (entries_.size() > size) {
    const auto at = static_cast<uint32_t>(entries_.size() - 1);
    if (auto odd = oddText_.find(at); odd != oddText_.end()) {
      // This must come first: odd->second is the key, and erasing odd destroys it.
      oddIndex_.erase(odd->second);
      oddText_.erase(odd);
    } else {
      // Only for entries without odd text: an odd entry's address may belong to another holder in
      // index_, which must stay.
      index_.erase(entries_.back().address);
    }
    entries_.pop_back();
  }
}

HolderMap HolderSet::Entries() const {
  HolderMap out;
  for (size_t i = 0; i < entries_.size(); ++i) out.emplace(Text(i), entries_[i].firstSeen);
  return out;
}

}  // namespace holders
