#pragma once

// The utility's whole command-line surface, declared once as data: the top-level command, its
// subcommands and each subcommand's arguments. `build_cli` turns the declaration into the
// argument parser's command; the parsing step reads the matches back by the identifiers given
// here, which are also the field names of the command record.

#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace CLI {
class App;
}

namespace oskel::tl {

inline constexpr std::string_view kUtilityName = "oskeltl";
inline constexpr std::string_view kUtilityVersion = "2026.1.17083";
inline constexpr std::string_view kUtilityAbout = "Utility for Oskel data stores";

enum class ArgForm : unsigned char { kPositional, kOption, kFlag };
enum class ArgType : unsigned char { kText, kU64, kU128, kBool };

struct ArgDef {
  std::string_view id;
  ArgForm form = ArgForm::kOption;
  std::string_view long_name;   // empty for a positional
  char short_name = 0;          // 0: none
  std::string_view value_name;  // empty for a flag
  std::optional<std::string_view> default_value;
  bool required = false;
  ArgType type = ArgType::kText;
  std::string_view help;
  std::string_view conflicts_with;  // the identifier of a conflicting argument, or empty
};

struct CommandDef {
  std::string_view name;
  std::string_view about;
  std::span<const ArgDef> args;
  std::span<const CommandDef> subcommands;
};

// The fourteen subcommands in declaration order (the order of the help listing and of the
// command record's variants); `index` holds its one subcommand `list`.
std::span<const CommandDef> subcommand_definitions();
// The declaration of one subcommand by name (nested ones under their parent), or null.
const CommandDef* find_subcommand_definition(std::string_view name,
                                             const CommandDef* parent = nullptr);

// The top-level command with every subcommand added; called once for parsing and again when a
// conversion error is formatted, so that its usage text describes the same command.
std::unique_ptr<CLI::App> build_cli();
// Adds every subcommand and its arguments, in declaration order, to the top-level command.
CLI::App& command_definition(CLI::App& app);

// Reads an unsigned decimal number with an optional leading "+", below 2^bits (64 or 128).
// Leading zeros, signs other than "+", spaces and other bases are refused: the parser's own
// conversion reads "010" as octal and "0x10" as hexadecimal, and wraps "-1". The error is the
// refusal's text.
std::optional<std::string_view> unsigned_value_error(std::string_view text, int bits);

}  // namespace oskel::tl
