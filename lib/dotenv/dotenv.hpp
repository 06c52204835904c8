#pragma once
// Reader of `.env` files: NAME=value assignments loaded into the process environment.
//
// The format, as this reader understands it:
// - The whole text is parsed before anything is applied; any error applies nothing.
//   CR LF counts as LF. A UTF-8 byte order mark at the very start is skipped.
// - Blank lines and lines whose first non-blank character is "#" are ignored. Blanks are space
//   and tab.
// - An assignment is an optional "export" plus blanks, a name of ASCII letters, digits, "_" and
//   "." (a leading digit is allowed), optional blanks, "=" or ":", optional blanks, the value.
// - 'single quoted': literal up to the next ' not preceded by a backslash; may span lines.
// - "double quoted": delimited the same way; \n gives LF, \r gives CR, a backslash before any
//   other character except "$" is dropped; then references are expanded.
// - unquoted: the rest of the line; from the last "#" that follows a blank on it is a comment;
//   blanks are trimmed at both ends; then references are expanded.
// - Text after a closing quote on the same line is ignored.
// - References $NAME and ${NAME} (NAME of A-Z, 0-9, "_") take the value that the same file gave
//   NAME earlier, or nothing; the process environment is not consulted. "\$" gives a literal
//   "$" that starts no reference.
// - A name assigned twice keeps the last value. A value may not contain a NUL byte, since the
//   environment cannot hold it.
// Parsing is linear in the input; expanded references may add at most a fixed budget of bytes.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.hpp"

namespace dotenv {

/// One name and its final value.
using Assignment = std::pair<std::string, std::string>;

/// Largest `.env` file that Load() reads.
inline constexpr std::size_t kMaxFileSize = std::size_t{64} << 20;

/// Bytes that expanded references may add to the values beyond the size of the input.
inline constexpr std::size_t kExpansionAllowance = std::size_t{64} << 20;

/// Parses the text of a `.env` file: the assignments in order of first appearance, each with
/// its last value. An error names the line and never quotes a value.
errors::Result<std::vector<Assignment>> Parse(std::string_view content);

/// Reads and parses `file`, then sets every name that the process environment lacks entirely
/// (a variable present with an empty value is kept). With `allowed`, only the names it accepts
/// are set; the others still serve references inside the file and are returned, in order of
/// first appearance. On any error nothing is set. Not thread-safe: it changes the process
/// environment.
errors::Result<std::vector<std::string>> Load(
    const std::filesystem::path& file, const std::function<bool(std::string_view)>& allowed = {});

}  // namespace dotenv
