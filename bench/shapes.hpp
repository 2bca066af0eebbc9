// What the benchmarks that run shapes on kiv-test-node processes share (floods, strangers): the command line
// naming the shapes and the node to run, the machine's load for each line, and failures counted by kind.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kiv::bench {

// The shapes named on the command line (all of `known` when none is), and `--node PATH` into `program`;
// `usage` (the program's own way out) for anything else.
inline std::vector<std::string> shapes_from_args(int argc, char** argv, std::string_view name,
                                                 std::span<const std::string_view> known,
                                                 std::filesystem::path& program,
                                                 const std::function<void(std::string_view)>& usage) {
  std::vector<std::string> shapes;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--node" && i + 1 < argc) program = argv[++i];
    else if (std::ranges::find(known, arg) != known.end()) shapes.emplace_back(arg);
    else usage(fmt::format("usage: {} [{}] [--node PATH]", name, fmt::join(known, "] [")));
  }
  if (shapes.empty()) shapes.assign(known.begin(), known.end());
  return shapes;
}

// "load A B C": the machine's load averages, for the end of each line.
inline std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("load {} {} {}", a, b, c);
}

// Failures seen on many threads, counted by kind: their text with each number as '#'; the first text of each
// kind is kept whole.
struct Texts {
  std::mutex mu;
  std::map<std::string, std::pair<size_t, std::string>> kinds;
  size_t count = 0;
  void add(std::string what) {
    std::string kind;
    for (char c : what)
      if (c < '0' || c > '9') kind += c;
      else if (kind.empty() || kind.back() != '#') kind += '#';
    std::lock_guard lock(mu);
    ++count;
    auto [it, fresh] = kinds.try_emplace(std::move(kind), 0, std::move(what));
    ++it->second.first;
  }
  // "none", or each kind (the three most frequent) as N x "first text".
  std::string said() {
    std::lock_guard lock(mu);
    if (count == 0) return "none";
    std::vector<std::pair<size_t, std::string>> by_count;
    for (auto& [kind, seen] : kinds) by_count.push_back(seen);
    std::ranges::sort(by_count, std::greater<>{}, &std::pair<size_t, std::string>::first);
    std::string out;
    for (size_t i = 0; i < by_count.size() && i < 3; ++i)
      out += fmt::format("{}{} x \"{}\"", i ? ", " : "", by_count[i].first, by_count[i].second);
    if (by_count.size() > 3) out += fmt::format(", {} kinds more", by_count.size() - 3);
    return out;
  }
};

}  // namespace kiv::bench
