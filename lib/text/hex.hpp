#pragma once
// Hexadecimal digits: the one digit reader and the one table of digits that the layers share.

namespace text {

/// The lower-case hexadecimal digits, indexed by their value 0 to 15.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

/// The value (0 to 15) of a hexadecimal digit of either case; -1 when `c` is not one.
int HexDigitValue(char c);

}  // namespace text
