/*
 * Builds the help text, the version line and the example environment file as strings, leaving the
 * printing to the caller. Help and example both walk the settings table, so a setting added there
 * shows up in both. The version and commit are macros that the build must define, or compilation
 * stops.
 */
#include "cmd/scanner/usage.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "config/config.hpp"

#ifndef SCANNER_VERSION
#error "SCANNER_VERSION is set by the build (the project version)"
#endif
#ifndef SCANNER_GIT_COMMIT
#error "SCANNER_GIT_COMMIT is set by the build (the checkout's commit)"
#endif

namespace usage {

std::string Usage() {
  constexpr std::string_view kEmpty = "(empty)";
  size_t nameWidth = std::string_view("SETTING").size();
  size_t defaultWidth = std::string_view("DEFAULT").size();
  // A first pass finds the widest name and default, starting from the headings, so that the second
  // pass can align the columns.
  for (const config::Setting& s : config::SettingsTable()) {
    nameWidth = std::max(nameWidth, s.name.size());
    // An empty default is measured as the "(empty)" that is printed for it.
    defaultWidth =
        std::max(defaultWidth, s.defaultValue.empty() ? kEmpty.size() : s.defaultValue.size());
  }
  std::string text =
      "Usage: scanner [--help | --version]\n"
      "\n"
      "Keeps the table of token holders (holder_snapshots) for the registered tokens of one chain\n"
      "up to date, polling the chain every 10 seconds (POLL_INTERVAL) until it is stopped.\n"
      "\n"
      "Settings come from environment variables, which an optional .env file in the working\n"
      "directory can supply (variables already set in the environment win; an empty value counts\n"
      "as unset):\n"
      "\n";
  // Each inner {} takes its width from the argument after the text. With widths 13 and 7 the
  // meaning starts after 2 + 13 + 2 + 7 + 2 = 26 characters.
  text += fmt::format("  {:<{}}  {:<{}}  {}\n", "SETTING", nameWidth, "DEFAULT", defaultWidth,
                      "MEANING");
  for (const config::Setting& s : config::SettingsTable()) {
    text += fmt::format("  {:<{}}  {:<{}}  {}\n", s.name, nameWidth,
                        s.defaultValue.empty() ? kEmpty : s.defaultValue, defaultWidth, s.meaning);
  }
  return text;
}

std::string VersionText() {
  return fmt::format("holder-scanner {} ({})", SCANNER_VERSION, SCANNER_GIT_COMMIT);
}

std::string EnvExample() {
  std::string text =
      "# Settings of the holder scanner service, read from the environment at start.\n"
      "# Every line shows the default; uncomment a line and change its value to set it.\n"
      "# An unset or empty value takes the default. Keep this file readable by root only:\n"
      "# it holds the database password.\n";
  for (const config::Setting& s : config::SettingsTable()) {
    // An empty default stays empty here, giving "#NAME=": "(empty)" would become the value once
    // the line is uncommented.
    text += fmt::format("\n# {}\n#{}={}\n", s.meaning, s.name, s.defaultValue);
  }
  return text;
}

}  // namespace usage
