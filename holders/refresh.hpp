#pragma once
// Balance refresh: the balanceOf of a token's registered holders (all of them, or those a tick
// selects) read in bulk, a slice at a time, one line per holder where the rules ask for one, the
// non-zero balances saved as snapshot rows in one write, and the summary lines.

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "holders/pass.hpp"
#include "holders/store.hpp"
#include "lib/clock/clock.hpp"
#include "lib/errors/errors.hpp"
#include "lib/eth/node.hpp"

namespace holders {

class Figures;

/// A token as a refresh names it.
struct TokenRef {
  std::string tokenType;  ///< the log label and the stored token type ("YT-A" ... or "ytLP")
  std::string address;    ///< the contract address text exactly as configured
};

/// Which of a token's holders a pass reads.
struct Selection {
  /// The positions of the holders to read, in this order; nullopt: every holder, in the order
  /// of the registry.
  std::optional<std::vector<uint32_t>> positions;
  /// What the summary says of a pass that reads what changed and a slice of the rotation.
  struct Rotation {
    size_t changed = 0;  ///< holders read because the tick's logs moved their tokens
    size_t rotated = 0;  ///< holders read as the rotation's slice
    uint64_t at = 0;     ///< where the rotation stands after the pass (holders behind it)
    uint64_t of = 0;     ///< holders in the rotation, of every token
  };
  std::optional<Rotation> rotation;
};

/// What a pass tells the scan about its holders beyond its lines.
struct PassReport {
  /// Positions (in the token's registry) of the holders whose balance could not be read, with
  /// the failure as the line showed it.
  std::vector<std::pair<uint32_t, std::string>> failed;
  /// The failure of the pass's save (nothing of it was written).
  std::optional<errors::Error> saveFailed;
};

/// The pass that comes next in the same scan and reads every holder of its token.
struct NextPass {
  TokenRef token;
  const HolderSet* holders = nullptr;  ///< that token's registry; must outlive the next pass
};

/// Refreshes the balances of a token's holders. Used by the scanning thread only.
class Refresh {
 public:
  /// Reads through `node`, writes through `store`, times itself on `clock` and, when `figures`
  /// is given, records what it did there. Everything given must outlive it.
  Refresh(eth::Node& node, Store& store, clocks::Clock& clock, const Stopping& stopping,
          Figures* figures);
  ~Refresh();
  Refresh(const Refresh&) = delete;
  Refresh& operator=(const Refresh&) = delete;

  /// One pass over the `holders` of `token` that `selection` names. Failed reads and a failed
  /// save are logged and do not fail it; only a stop of the service or a lost lease does (then
  /// nothing more is printed or written).
  ///
  /// With `next`, and a node that has a fork (eth::Node::Fork), the first slice of the next
  /// pass's holders, as registered now, is read on the fork once this pass's reads are done,
  /// while it prints and saves and the scan goes on to the next token's logs. The next pass
  /// takes those balances when it is that pass, over that registry and reads every holder;
  /// the holders registered meanwhile come after them.
  errors::Result<void> Pass(const TokenRef& token, const HolderSet& holders,
                            const Selection& selection = {}, const NextPass* next = nullptr,
                            PassReport* report = nullptr);

  /// Forgets what was read for a next pass (waiting for its reads): a new scan starts.
  void DropReadAhead();
  /// The block whose state the balances of the next passes are read at (the block the scan runs
  /// up to); empty: "latest". A node that cannot serve that state gets the rest of a pass's
  /// reads at "latest" (said at most once an hour).
  void ReadAt(eth::BlockTag at) { at_ = at; }

 private:
  // The first holders of the next pass, being read on the fork.
  struct Ahead {
    std::string address;                               // the token's address text
    eth::BlockTag at;                                  // the block they are read at
    const HolderSet* holders = nullptr;                // its registry
    std::vector<errors::Result<eth::Address>> parsed;  // the holders at positions 0, 1, ...
    std::future<std::vector<errors::Result<eth::Bytes>>> replies;  // of the parsed ones
  };
  void readAhead(const NextPass& next);

  eth::Node& node;
  Store& store;
  clocks::Clock& clock;
  const Stopping& stopping;
  Figures* figures;
  std::unique_ptr<eth::Node> fork;  // asked of `node` when first needed; null: none
  eth::BlockTag at_;                // the block balances are read at
  std::optional<clocks::Clock::time_point> toldLatest;  // when a fallback to "latest" was said
  bool forkAsked = false;
  std::optional<Ahead> ahead;  // declared after `fork`, whose reads it waits for
};

/// A holder address as the per-address line shows it: its first 10 characters and "...";
/// a text shorter than 10 characters (possible only for a row another writer stored) whole.
std::string ShortAddress(std::string_view address);

}  // namespace holders
