#pragma once
// Holder discovery: the Transfer logs of a token over a block range, fetched in windows that
// adapt to the node's range cap and handled window by window (a range's logs are never held
// whole), and every new recipient registered with the time of the block it was first seen in.
// Block headers are read once per scan, in batches.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "holders/holder_set.hpp"
#include "holders/pass.hpp"
#include "lib/clock/clock.hpp"
#include "lib/errors/errors.hpp"
#include "lib/eth/chunk_size.hpp"
#include "lib/eth/eth.hpp"
#include "lib/eth/node.hpp"

namespace holders {

/// Finds the holders of the scanner's tokens. Used by the scanning thread only.
class Discovery {
 public:
  /// Discovery through `node`, pausing on `clock` between requests, with log windows of at most
  /// `windowBlocks` blocks; `stopping` ends a wait for a header early. All three must outlive
  /// it.
  Discovery(eth::Node& node, clocks::Clock& clock, const Stopping& stopping, size_t windowBlocks);

  /// Every log of `contractAddr` with first topic `topic` in [fromBlock, toBlock], fetched in
  /// windows with a pause between requests. A window that the node refuses for its size is
  /// asked again from the same block, smaller (the size the node suggests, else half); later
  /// windows keep the smaller size and grow back after successes. Each window's logs go to
  /// `each` as they come; returns how many logs there were in all.
  errors::Result<uint64_t> Logs(const eth::Address& contractAddr, const eth::Hash& topic,
                                uint64_t fromBlock, uint64_t toBlock,
                                const std::function<void(const std::vector<eth::Log>&)>& each);

  /// The Transfer logs of `contractAddr` over [fromBlock, toBlock] (as Logs), with every
  /// recipient that `holders` does not hold yet registered with the time of the block of its
  /// first log; returns how many were added. With `touched`, the position in `holders` of every
  /// registered address that the logs move tokens from or to is added to it (in no particular
  /// order, possibly more than once). A failed log query, or a header that cannot be read or
  /// that the node keeps answering as unknown, is an error, and `holders` is then unchanged.
  /// With `named`, the (block, position) of every registered address that the logs of blocks
  /// from `namedFrom` on move tokens from or to is added to it as well.
  errors::Result<int64_t> Scan(const eth::Address& contractAddr, uint64_t fromBlock,
                               uint64_t toBlock, HolderSet& holders,
                               std::vector<uint32_t>* touched = nullptr,
                               std::vector<std::pair<uint64_t, uint32_t>>* named = nullptr,
                               uint64_t namedFrom = 0);
  /// Forgets the block times read so far: each scan reads a block's header at most once.
  void NewScan() { headers.clear(); }

 private:
  // Replaces the block numbers that the holders from position `from` on hold as their first
  // seen by the times of those blocks.
  errors::Result<void> stamp(HolderSet& holders, size_t from);
  // Asks again, with growing waits, for the headers of `blocks` that `stamps` (their answers)
  // holds as unknown; an error when one stays unknown.
  errors::Result<void> headersOfLoggedBlocks(const std::vector<uint64_t>& blocks,
                                             std::vector<errors::Result<eth::Timestamp>>& stamps);

  eth::Node& node;
  clocks::Clock& clock;
  const Stopping& stopping;
  // Blocks of the next log window.
  eth::ChunkSize window;
  // Block timestamps (Unix seconds) read during the current scan.
  std::unordered_map<uint64_t, int64_t> headers;
};

}  // namespace holders
