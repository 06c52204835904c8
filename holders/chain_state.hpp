#pragma once
// What a chain's scan keeps beside its progress, so that neither a restart nor a take-over loses
// it: the hashes of the blocks where recent scans ended (to tell a reorganisation), the holders
// that the logs of recent blocks named (to read again when a reorganisation drops those blocks),
// the holders whose balance could not be read (until they are), and where the rotation of the
// changes mode stands. All of it is written in the transaction that writes the progress.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/eth/eth.hpp"

namespace holders {

/// A block where a scan ended, and its hash as the node gave it then.
struct KeptBlock {
  uint64_t number = 0;
  eth::Hash hash{};
  bool operator==(const KeptBlock&) const = default;
};

/// A holder of one token, as stored: the token's address as configured and the holder's text.
struct TokenHolder {
  std::string tokenAddress;
  std::string holder;
  int64_t firstSeen = 0;  ///< Unix seconds, used when the holder is registered again
};

/// A holder that the Transfer logs of a recent block named (as sender or recipient).
struct NamedHolder {
  uint64_t block = 0;
  TokenHolder holder;
};

/// A holder whose balance could not be read (or whose row could not be written) yet.
struct UnreadHolder {
  std::string tokenType;
  TokenHolder holder;
  int64_t failedSince = 0;  ///< Unix seconds of the first failure
  int64_t attempts = 0;     ///< failures in a row
  int64_t nextAttempt = 0;  ///< Unix seconds: not tried again before (the changes mode)
  std::string lastError;    ///< the last failure, as the log showed it (at most 255 bytes)
};

/// Where the rotation of the changes mode stands: the position of the next holder it reads over
/// every token's holders in order, of how many, when it last moved, and the holder at that
/// position (so that a restart, whose registry may be ordered a little differently, resumes at
/// the same holder).
struct RotationMark {
  uint64_t position = 0;
  uint64_t total = 0;
  int64_t movedAtMs = 0;  ///< Unix milliseconds
  std::string tokenAddress;
  std::string holder;
};

/// Everything kept beside the progress.
struct ChainState {
  std::vector<KeptBlock> blocks;  ///< ascending by number
  std::vector<NamedHolder> named;
  std::vector<UnreadHolder> unread;
  std::optional<RotationMark> rotation;
};

/// What a successful scan writes with its progress.
struct ProgressWrite {
  uint64_t block = 0;                   ///< the new progress
  std::optional<KeptBlock> kept{};      ///< the block where the scan ended, with its hash
  std::optional<uint64_t> dropAbove{};  ///< a reorganisation dropped the blocks above this one
  uint64_t forgetBelow = 0;             ///< kept blocks below this one are forgotten
  uint64_t forgetNamedUpTo = 0;         ///< named holders of blocks up to this one are forgotten
  std::vector<NamedHolder> named;       ///< named by the blocks this scan kept
  std::vector<UnreadHolder> unreadPut;  ///< unread holders added or changed
  std::vector<TokenHolder> unreadDone;  ///< unread holders read and written at last
  std::optional<RotationMark> rotation;
};

}  // namespace holders
