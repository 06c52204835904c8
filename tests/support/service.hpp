#pragma once
// The scanner service as a child process of a test or a benchmark: its binary in the build
// folder, and its log (standard error) read the way the tests and benchmarks need it: messages
// without the date-time prefix, waiting for a line, and the durations that it prints.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"
#include "tests/support/process.hpp"

namespace testsupport {

/// The service binary of the build folder: BinaryDir()/cmd/scanner/scanner.
std::filesystem::path ScannerBinary();

/// How to start ScannerBinary() in `cwd` with only `env` set (and what ProcessOptions::clearEnv
/// keeps), as a deployment would configure it.
ProcessOptions ScannerOptions(const std::filesystem::path& cwd,
                              std::map<std::string, std::optional<std::string>> env);

/// One line of the service log without the "YYYY/MM/DD HH:MM:SS " prefix that starts each
/// entry; a line without it (the rest of a multi-line entry) is returned unchanged.
std::string_view Message(std::string_view line);

/// The whole log with every line through Message(), each followed by a line feed.
std::string Messages(std::string_view log);

/// The text after `marker` up to the line feed, on the first complete line of `log` that holds
/// `marker` at or after offset `from`; nullopt when there is no such line (yet).
std::optional<std::string> LineAfter(std::string_view log, std::string_view marker,
                                     std::size_t from = 0);

/// Waits until the standard error of `service` has a complete line with `marker` at or after
/// offset `from` and returns the rest of that line (LineAfter). Fails, quoting the log from
/// `from` on, when the service ends first or when `timeout` passes.
errors::Result<std::string> WaitForLine(Process& service, std::string_view marker, std::size_t from,
                                        std::chrono::milliseconds timeout);

/// The service's duration text (lib/log's logging::Duration: "1m23.5s", "350ms", "1.5µs",
/// "-2s") in seconds; nullopt when the text is not one.
std::optional<double> ParseDuration(std::string_view text);

}  // namespace testsupport
