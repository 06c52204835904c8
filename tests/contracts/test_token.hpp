#pragma once
// The test token (TestToken.sol): a small ERC-20 whose mint, burn and forceTransfer let a test
// put balances wherever it needs them.

#include <string_view>

namespace testsupport {

/// Creation bytecode of TestToken (no constructor arguments) as lower-case hexadecimal digits
/// without "0x".
std::string_view TestTokenBytecode();

}  // namespace testsupport
