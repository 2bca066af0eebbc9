// The attachment store identity/attachment.json: the subnets this node has detached from. Read only; a missing
// or unreadable file detaches nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/json/record.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::store {

struct AttachmentStore {
  // A set: order and repetition carry no meaning.
  std::vector<std::string> detached;

  static AttachmentStore load();
  static AttachmentStore load_from(const std::filesystem::path& path);
  bool is_detached(std::string_view name) const;
  // Removes the detached subnets from the list, keeping the order of the others.
  void retain_attached(std::vector<SubnetRecord>& subnets) const;

  static constexpr auto json_record = kiv::json::record<AttachmentStore>(
      "AttachmentStore", kiv::json::field("detached", &AttachmentStore::detached, kiv::json::Default));
};

}  // namespace kiv::store
