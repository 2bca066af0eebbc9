// The data home and the paths under it: the owlery of session directories (perches) and the identity
// directory of the JSON stores. Everything here is a pure path computation: nothing is created or checked, and
// the environment is read afresh at every call, so a change of KIV_HOME takes effect at once in every thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::store {

// KIV_HOME when set, UTF-8 and not empty (unchanged, possibly relative); else default_home_dir().
std::filesystem::path home_dir();
// LOCALAPPDATA/kiv-core, USERPROFILE/AppData/Local/kiv-core, $XDG_DATA_HOME/kiv-core, $HOME/.local/share/kiv-core;
// when none applies, the broken invariant "LOCALAPPDATA, USERPROFILE or HOME must be set: <reason>".
std::filesystem::path default_home_dir();

std::filesystem::path owlery_dir();
std::filesystem::path identity_dir();
std::filesystem::path trust_dir();
std::filesystem::path epoch_path();
std::filesystem::path node_key_path();
std::filesystem::path roster_path();
std::filesystem::path subnet_path();
std::filesystem::path peer_addrs_path();
std::filesystem::path attachment_path();
std::filesystem::path access_path();
std::filesystem::path recent_outbound_path();
// identity/machine-id and identity/registry.
std::filesystem::path machine_id_path();
std::filesystem::path registry_dir();

class PerchKind {
 public:
  enum Value { Plain, Psyche, Worker };
  constexpr PerchKind(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }
  constexpr bool is_nested() const { return v_ != Plain; }

 private:
  Value v_;
};

// A name ending in "-w" and ASCII digits (the last "-w", not at position 0) is a worker; one ending in
// "-psyche" with at least one byte before it a psyche; the worker test comes first.
PerchKind perch_kind(std::string_view name);
bool is_worker_name(std::string_view name);
// The parent a nested name implies: the name without "-psyche", or the text before the last "-w".
std::optional<std::string> perch_parent(std::string_view name, PerchKind kind);

// Whether the name can be one path component: not empty, not "." or "..", no '\\', '/', ':', NUL or other
// control character.
bool is_valid_perch_name(std::string_view name);

// base/name for a plain name; base/parent/nested/name for a nested one (the caller's parent, or the implied
// one). None when the name or the parent used is not a valid component.
std::optional<std::filesystem::path> perch_dir_in(const std::filesystem::path& base, std::string_view name,
                                                  std::optional<std::string_view> parent = std::nullopt);
std::optional<std::filesystem::path> perch_dir(std::string_view name,
                                               std::optional<std::string_view> parent = std::nullopt);
std::optional<std::filesystem::path> perch_info_path(std::string_view name,
                                                     std::optional<std::string_view> parent = std::nullopt);
std::filesystem::path info_path(const std::filesystem::path& dir);

}  // namespace kiv::store
