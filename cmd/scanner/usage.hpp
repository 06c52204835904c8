#pragma once
// The service's --help and --version texts and the example environment file, all drawn from one
// table of settings (name, default, meaning), so that they never disagree.

#include <span>
#include <string>
#include <string_view>

namespace usage {

/// One setting of the service: its environment variable, its default as text (empty when the
/// default is the empty value) and what it does.
struct Setting {
  std::string_view name;
  std::string_view defaultValue;
  std::string_view meaning;
};

/// Every setting the service reads, in the order of config::SettingNames().
std::span<const Setting> Settings();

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
