#pragma once
// What the parts of a scan share: the holder registry, the check that ends a scan when
// the service stops or the lease is lost, and the reading of a configured contract address.

#include <cstdint>
#include <string>
#include <string_view>

#include "holders/holder_set.hpp"
#include "holders/lease.hpp"
#include "lib/clock/clock.hpp"
#include "lib/errors/errors.hpp"
#include "lib/eth/eth.hpp"

namespace holders {

/// Whether the scan in progress must end: the clock was stopped (the service is stopping) or,
/// with a lease, another instance writes the chain now. Cheap; read between the steps of a scan.
class Stopping {
 public:
  /// `clock` and `lease` (null: none) must outlive the check.
  Stopping(clocks::Clock& clock, const Lease* lease, int64_t chainID)
      : clock_(clock), lease_(lease), chainID_(chainID) {}
  /// An error of kind kCancelled once the service is stopping, of kind kLeaseLost once the
  /// lease is lost; success otherwise.
  errors::Result<void> Check() const;

 private:
  clocks::Clock& clock_;
  const Lease* lease_;
  int64_t chainID_;
};

/// The wall clock in Unix seconds (rows' times, unread holders' next tries).
int64_t UnixSeconds();

/// Reads a token contract address text of the registry as 20 bytes. The text is used
/// unchanged everywhere else; blanks around it are not part of the address and are ignored
/// here. "0x"/"0X" or no prefix; the empty text is the zero address.
errors::Result<eth::Address> ContractAddress(std::string_view registryText);

}  // namespace holders
