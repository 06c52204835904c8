#pragma once
// Multicall3.sol: aggregate3 of the widely deployed Multicall3 interface, for local chains that
// do not have it. The anvil helpers place its runtime code at the canonical address.

#include <string_view>

namespace testcontracts {

/// The canonical Multicall3 address, the same on every chain that has it.
inline constexpr std::string_view kMulticall3Address = "0xcA11bde05977b3631167028862bE2a173976CA11";

/// Runtime bytecode of Multicall3 as lower-case hexadecimal digits without "0x".
extern const std::string_view kMulticall3RuntimeHex;

}  // namespace testcontracts
