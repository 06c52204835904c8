#pragma once
// Balance refresh: the balanceOf of a token's registered holders (all of them, or those a tick
// selects) read in bulk, a slice at a time, one line per holder where the rules ask for one, the
// non-zero balances saved as snapshot rows in one write, and the summary lines.

#include <cstdint>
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

/// Refreshes the balances of a token's holders. Used by the scanning thread only.
class Refresh {
 public:
  /// Reads through `node`, writes through `store`, times itself on `clock` and, when `figures`
  /// is given, records what it did there. Everything given must outlive it.
  Refresh(eth::Node& node, Store& store, clocks::Clock& clock, const Stopping& stopping,
          Figures* figures);

  /// One pass over the `holders` of `token` that `selection` names. Failed reads and a failed
  /// save are logged and do not fail it; only a stop of the service or a lost lease does (then
  /// nothing more is printed or written).
  errors::Result<void> Pass(const TokenRef& token, const HolderSet& holders,
                            const Selection& selection = {});

 private:
  eth::Node& node;
  Store& store;
  clocks::Clock& clock;
  const Stopping& stopping;
  Figures* figures;
};

/// A holder address as the per-address line shows it: its first 10 characters and "...";
/// a text shorter than 10 characters (possible only for a row another writer stored) whole.
std::string ShortAddress(std::string_view address);

}  // namespace holders
