#pragma once
// The service's --help and --version texts and the example environment file; the settings in
// them come from the service's settings table (config::SettingsTable()), so that they never
// disagree with what the service reads.

#include <string>

namespace usage {

/// The text of --help: the usage line, how settings are given, and one aligned line per setting
/// (name, default, meaning).
std::string Usage();

/// The text of --version: "holder-scanner <version> (<git commit>)", the commit being "unknown"
/// when the build did not come from a git checkout.
std::string VersionText();

/// The example environment file (holder-scanner.env): every setting commented out with its
/// default, after one comment line that says what it does.
std::string EnvExample();

}  // namespace usage
