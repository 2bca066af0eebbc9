// Program resolution for "spawn": a program text is looked up through the PATH directories with the PATHEXT
// extensions, and batch files and PowerShell scripts become a command line of their interpreter. The lookup is
// a pure function of the text, the two lists, a file probe and the path rules, so the Windows behaviour can be
// exercised anywhere; at run time the platform's rules apply (PATH split at ':', paths joined with '/').
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::term {

enum class ProgramKindTag { Exe, Batch, PowerShell, NotFound };

struct ProgramKind {
  ProgramKindTag tag = ProgramKindTag::NotFound;
  std::string path;  // empty for NotFound

  static ProgramKind exe(std::string p) { return {ProgramKindTag::Exe, std::move(p)}; }
  static ProgramKind batch(std::string p) { return {ProgramKindTag::Batch, std::move(p)}; }
  static ProgramKind power_shell(std::string p) { return {ProgramKindTag::PowerShell, std::move(p)}; }
  static ProgramKind not_found() { return {ProgramKindTag::NotFound, {}}; }
  bool operator==(const ProgramKind&) const = default;
};

struct ResolvedCommand {
  std::string program;
  std::vector<std::string> prefix_args;
  bool operator==(const ResolvedCommand&) const = default;
};

// How a platform splits PATH and joins a directory with a file name.
struct PathRules {
  char list_separator = ':';
  bool quotes = false;       // double quotes group text in PATH entries and are removed
  char join_separator = '/';

  static PathRules windows() { return {';', true, '\\'}; }
  static PathRules posix() { return {':', false, '/'}; }
};

// Whether a candidate names an existing file that is not a directory; a failure to look counts as absent.
using FileProbe = std::function<bool(const std::string&)>;
bool probe_regular_file(const std::string& path);

std::string_view file_name_part(std::string_view text);
std::optional<std::string_view> dir_part(std::string_view text);
std::optional<std::string> explicit_extension(std::string_view text);
ProgramKind kind_for_extension(std::string_view lower_ext, std::string path);

// PATH's value split by the rules; an unset PATH gives no directories.
std::vector<std::string> split_path_list(std::optional<std::string_view> path, const PathRules& rules);
// PATHEXT's value; unset gives ".COM;.EXE;.BAT;.CMD", set but empty gives nothing.
std::vector<std::string> parse_pathext(std::optional<std::string_view> pathext);
std::string join_path(std::string_view dir, std::string_view name, const PathRules& rules);

ProgramKind lookup_program(std::string_view text, const std::vector<std::string>& dirs,
                           const std::vector<std::string>& exts, const FileProbe& probe, const PathRules& rules);
ResolvedCommand command_for(const ProgramKind& kind, std::string_view text);

// Reads PATH and PATHEXT now and resolves with the platform's rules and the real file system.
ResolvedCommand resolve_program(std::string_view text);

}  // namespace kiv::term
