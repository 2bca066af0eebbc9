// The trust files identity/trust/access.json (per local endpoint, the node ids allowed to send to it) and
// identity/trust/recent-outbound.json (which endpoint wrote to which node, when). Read afresh at every call,
// never written here. load_from never fails; load_status tells a missing file from one that cannot be read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/json/record.hpp"
#include "kiv/store/json_file.hpp"

namespace kiv::store {

struct AccessEntry {
  std::string endpoint;
  std::vector<std::string> nodes;
  std::vector<std::string> users;
  bool operator==(const AccessEntry&) const = default;

  static constexpr auto json_record = kiv::json::record<AccessEntry>(
      "AccessEntry", kiv::json::field("endpoint", &AccessEntry::endpoint),
      kiv::json::field("nodes", &AccessEntry::nodes, kiv::json::Default),
      kiv::json::field("users", &AccessEntry::users, kiv::json::Default));
};

struct AccessStore {
  std::vector<AccessEntry> entries;

  static AccessStore load();
  static AccessStore load_from(const std::filesystem::path& path);
  // The store with how its file was found (an unreadable file gives the empty store and Unreadable).
  static std::pair<AccessStore, StoreFileStatus> load_status();
  static std::pair<AccessStore, StoreFileStatus> load_status_from(const std::filesystem::path& path);
  // The first entry for the endpoint, in file order.
  std::optional<AccessEntry> find(std::string_view name) const;
  bool operator==(const AccessStore&) const = default;

  static constexpr auto json_record = kiv::json::record<AccessStore>(
      "AccessStore", kiv::json::field("entries", &AccessStore::entries, kiv::json::Default));
};

struct OutboundRow {
  std::string endpoint;
  std::string node;
  uint64_t ts_ms = 0;
  bool operator==(const OutboundRow&) const = default;

  static constexpr auto json_record = kiv::json::record<OutboundRow>(
      "OutboundRow", kiv::json::field("endpoint", &OutboundRow::endpoint),
      kiv::json::field("node", &OutboundRow::node), kiv::json::field("ts_ms", &OutboundRow::ts_ms));
};

struct RecentOutbound {
  std::vector<OutboundRow> rows;

  static RecentOutbound load();
  static RecentOutbound load_from(const std::filesystem::path& path);
  // A row of (endpoint, node) whose age (0 for a future ts_ms) is at most window_ms.
  bool has_recent(std::string_view endpoint, std::string_view node, uint64_t now_ms, uint64_t window_ms) const;
  bool operator==(const RecentOutbound&) const = default;

  static constexpr auto json_record = kiv::json::record<RecentOutbound>(
      "RecentOutbound", kiv::json::field("rows", &RecentOutbound::rows, kiv::json::Default));
};

}  // namespace kiv::store
