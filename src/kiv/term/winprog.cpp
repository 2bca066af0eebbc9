/*
 * Turns a program text into a command to start by classifying it and, where needed, probing
 * candidate files. A text that already carries an extension is classified by that alone and
 * touches no file. Otherwise the directory named in the text, or else the PATH list, is tried with
 * the PATHEXT endings first and with the bare name last. The resulting kind then selects either
 * the file itself or an interpreter with leading arguments. State passes only through arguments,
 * apart from the environment read at the entry point and the file system behind the probe.
 */
#include "kiv/term/winprog.hpp"

#include <sys/stat.h>

#include "kiv/base/env.hpp"

namespace kiv::term {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

size_t last_separator(std::string_view text) { return text.find_last_of("\\/"); }

}  // namespace

// stat follows symbolic links, so a link to a directory is rejected and a dangling link counts as
// absent. Devices and pipes pass, and execute permission is not checked.
bool probe_regular_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

std::string_view file_name_part(std::string_view text) {
  size_t sep = last_separator(text);
  return sep == std::string_view::npos ? text : text.substr(sep + 1);
}

std::optional<std::string_view> dir_part(std::string_view text) {
  size_t sep = last_separator(text);
  if (sep == std::string_view::npos) return std::nullopt;
  return text.substr(0, sep);
}

std::optional<std::string> explicit_extension(std::string_view text) {
  std::string_view name = file_name_part(text);
  // The search starts at index 1 so that a leading dot is part of the name: ".profile" has no
  // extension, "a.tar.GZ" gives "gz", and "a." gives an empty extension, which is still a present
  // one.
  if (name.size() < 2 || name.find('.', 1) == std::string_view::npos) return std::nullopt;
  return ascii_lower(name.substr(name.rfind('.') + 1));
}

ProgramKind kind_for_extension(std::string_view lower_ext, std::string path) {
  if (lower_ext == "cmd" || lower_ext == "bat") return ProgramKind::batch(std::move(path));
  if (lower_ext == "ps1") return ProgramKind::power_shell(std::move(path));
  return ProgramKind::exe(std::move(path));
}

// Empty entries are kept: "/a::/b" gives "/a", "", "/b", and a set but empty value gives one empty
// entry. With quotes on, a separator inside them is plain text, so "C:\x;y";D:\z gives C:\x;y and
// D:\z.
std::vector<std::string> split_path_list(std::optional<std::string_view> path, const PathRules& rules) {
  std::vector<std::string> out;
  if (!path) return out;
  std::string current;
  bool quoted = false;
  for (char c : *path) {
    if (rules.quotes && c == '"') {
      quoted = !quoted;
    } else if (c == rules.list_separator && !quoted) {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  out.push_back(std::move(current));
  return out;
}

std::vector<std::string> parse_pathext(std::optional<std::string_view> pathext) {
  std::string_view text = pathext ? *pathext : std::string_view(".COM;.EXE;.BAT;.CMD");
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes text.size() so that the last piece is handled like the others; end + 1 then
  // steps past it and ends the loop. " EXE ;;.Cmd" gives ".EXE" and ".Cmd", with case kept for the
  // file probe.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && is_blank(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_blank(piece.back())) piece.remove_suffix(1);
    // Built by appending: `"." + std::string(piece)` trips GCC 12's -Wrestrict false positive at -O3.
    if (!piece.empty()) {
      std::string ext;
      ext.reserve(piece.size() + 1);
      if (piece.front() != '.') ext.push_back('.');
      ext.append(piece);
      out.push_back(std::move(ext));
    }
    start = end + 1;
  }
  return out;
}

std::string join_path(std::string_view dir, std::string_view name, const PathRules& rules) {
  // An empty directory adds no separator, which would otherwise turn a relative name into one at
  // the root.
  if (dir.empty()) return std::string(name);
  char last = dir.back();
  bool ends_with_separator = last == rules.join_separator || (rules.join_separator == '\\' && last == '/');
  std::string out(dir);
  if (!ends_with_separator) out.push_back(rules.join_separator);
  out.append(name);
  return out;
}

ProgramKind lookup_program(std::string_view text, const std::vector<std::string>& dirs,
                           const std::vector<std::string>& exts, const FileProbe& probe, const PathRules& rules) {
  if (auto ext = explicit_extension(text)) return kind_for_extension(*ext, std::string(text));

  std::string_view name = file_name_part(text);
  std::optional<std::string_view> dir = dir_part(text);
  std::vector<std::string> own_dir;
  if (dir) own_dir.emplace_back(*dir);
  const std::vector<std::string>& search = dir ? own_dir : dirs;

  // Directories are the outer loop, so an earlier directory wins over an earlier extension.
  for (const auto& d : search) {
    for (const auto& e : exts) {
      std::string candidate = join_path(d, std::string(name) + e, rules);
      if (probe(candidate)) {
        std::string_view c = candidate;
        return kind_for_extension(ascii_lower(c.substr(c.rfind('.') + 1)), std::move(candidate));
      }
    }
  }

  if (dir) {
    std::string whole(text);
    return probe(whole) ? ProgramKind::exe(std::move(whole)) : ProgramKind::not_found();
  }
  // Bare names come only after every extension has failed in every directory: with "/a/git" and
  // "/b/git.EXE" present and ".EXE" listed, "git" resolves to the one in "/b".
  for (const auto& d : dirs) {
    std::string candidate = join_path(d, text, rules);
    if (probe(candidate)) return ProgramKind::exe(std::move(candidate));
  }
  return ProgramKind::not_found();
}

ResolvedCommand command_for(const ProgramKind& kind, std::string_view text) {
  switch (kind.tag) {
    case ProgramKindTag::Exe:
      return {kind.path, {}};
    case ProgramKindTag::Batch:
      return {"cmd.exe", {"/d", "/c", kind.path}};
    case ProgramKindTag::PowerShell:
      return {"powershell.exe", {"-NoProfile", "-File", kind.path}};
    case ProgramKindTag::NotFound:
      break;
  }
  // An unresolved text is passed on as the program itself, so the caller gets a command in this
  // case too.
  return {std::string(text), {}};
}

ResolvedCommand resolve_program(std::string_view text) {
  const PathRules rules = PathRules::posix();
  auto path = env_get_os("PATH");
  auto pathext = env_get("PATHEXT");
  std::vector<std::string> dirs =
      split_path_list(path ? std::optional<std::string_view>(*path) : std::nullopt, rules);
  std::vector<std::string> exts = parse_pathext(pathext ? std::optional<std::string_view>(*pathext) : std::nullopt);
  return command_for(lookup_program(text, dirs, exts, probe_regular_file, rules), text);
}

}  // namespace kiv::term
