#pragma once
// Balance refresh: the balanceOf of every registered holder of a token read in bulk, one line
// per holder where the rules ask for one, the non-zero balances saved as snapshot rows in one
// write, and the summary lines.

#include <string>
#include <string_view>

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

/// Refreshes the balances of a token's holders. Used by the scanning thread only.
class Refresh {
 public:
  /// Reads through `node`, writes through `store`, times itself on `clock` and, when `figures`
  /// is given, records what it did there. Everything given must outlive it.
  Refresh(eth::Node& node, Store& store, clocks::Clock& clock, const Stopping& stopping,
          Figures* figures);

  /// One pass over `holders` of `token`. Failed reads and a failed save are logged and do not
  /// fail it; only a stop of the service or a lost lease does (then nothing more is printed or
  /// written).
  errors::Result<void> Pass(const TokenRef& token, const HolderMap& holders);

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
