/*
 * Turns environment variables and session names into paths. home_dir picks the root, the short
 * functions append fixed names to it, and perch_dir_in places a session by its name: plain names
 * sit directly under the base, while worker and psyche names go under a parent's "nested"
 * directory. The name's suffix alone decides the kind, and each name or parent is validated before
 * it becomes a path component.
 */
#include "kiv/store/perch.hpp"

#include <fmt/format.h>

#include "kiv/base/env.hpp"
#include "kiv/base/invariant.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

namespace {

// Why a variable gave no data home, for the fatal text.
std::string unusable_reason(std::string_view name) {
  // The order of the tests matters: the raw lookup finds an unset variable, the decoding one finds
  // bad Unicode, and what remains is taken to be empty. Call it only for a variable that gave no
  // usable value.
  auto raw = env_get_os(name);
  if (!raw) return fmt::format("{} is not set", name);
  if (!env_get(name)) return fmt::format("{} is not valid Unicode", name);
  return fmt::format("{} is empty", name);
}

}  // namespace

fs::path default_home_dir() {
  // The first usable variable wins, so an empty LOCALAPPDATA falls through to the next one instead
  // of giving a relative path.
  if (auto local = env_get_nonempty("LOCALAPPDATA")) return fs::path(*local) / "kiv-core";
  // An empty USERPROFILE is accepted and gives a relative data home.
  if (auto profile = env_get("USERPROFILE")) return fs::path(*profile) / "AppData" / "Local" / "kiv-core";
  if (auto xdg = env_get_nonempty("XDG_DATA_HOME")) return fs::path(*xdg) / "kiv-core";
  if (auto home = env_get_nonempty("HOME")) return fs::path(*home) / ".local" / "share" / "kiv-core";
  broken_invariant(fmt::format("LOCALAPPDATA, USERPROFILE or HOME must be set: {}, {}, {}",
                               unusable_reason("LOCALAPPDATA"), unusable_reason("USERPROFILE"),
                               unusable_reason("HOME")));
}

fs::path home_dir() {
  // The value is the data home itself; no "kiv-core" is appended as in the defaults.
  if (auto home = env_get_nonempty("KIV_HOME")) return fs::path(*home);
  return default_home_dir();
}

fs::path owlery_dir() { return home_dir() / "owlery"; }
fs::path identity_dir() { return home_dir() / "identity"; }
fs::path trust_dir() { return identity_dir() / "trust"; }
fs::path epoch_path() { return identity_dir() / "epoch"; }
fs::path node_key_path() { return identity_dir() / "node.key"; }
fs::path roster_path() { return identity_dir() / "roster.json"; }
fs::path subnet_path() { return identity_dir() / "subnet.json"; }
fs::path peer_addrs_path() { return identity_dir() / "peer-addrs.json"; }
fs::path attachment_path() { return identity_dir() / "attachment.json"; }
fs::path access_path() { return trust_dir() / "access.json"; }
fs::path recent_outbound_path() { return trust_dir() / "recent-outbound.json"; }
fs::path machine_id_path() { return identity_dir() / "machine-id"; }
fs::path registry_dir() { return identity_dir() / "registry"; }

bool is_worker_name(std::string_view name) {
  // The search runs from the end, so "a-w1-w2" is judged by its final "2". "-w3" is refused
  // because nothing would be left for the parent, and "a-w" because it has no digits.
  auto at = name.rfind("-w");
  if (at == std::string_view::npos || at == 0) return false;
  auto digits = name.substr(at + 2);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {
constexpr std::string_view kPsycheSuffix = "-psyche";

bool is_psyche_name(std::string_view name) {
  // The strict > keeps a bare "-psyche" plain, so the implied parent is never empty.
  return name.size() > kPsycheSuffix.size() && name.ends_with(kPsycheSuffix);
}
}  // namespace

PerchKind perch_kind(std::string_view name) {
  // No name passes both tests, as one needs a final digit and the other a final "e". "a-w1-psyche"
  // is therefore a psyche whose parent is "a-w1".
  if (is_worker_name(name)) return PerchKind::Worker;
  if (is_psyche_name(name)) return PerchKind::Psyche;
  return PerchKind::Plain;
}

// The given kind is checked against the name again, so a mismatched pair gives none instead of a
// wrongly cut name.
std::optional<std::string> perch_parent(std::string_view name, PerchKind kind) {
  switch (kind) {
    case PerchKind::Psyche:
      if (!is_psyche_name(name)) return std::nullopt;
      return std::string(name.substr(0, name.size() - kPsycheSuffix.size()));
    case PerchKind::Worker:
      if (!is_worker_name(name)) return std::nullopt;
      return std::string(name.substr(0, name.rfind("-w")));
    case PerchKind::Plain: break;
  }
  return std::nullopt;
}

bool is_valid_perch_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // unsigned char matters: where char is signed, UTF-8 bytes from 0x80 up would be negative, fall
  // below 0x20 and be refused.
  for (unsigned char c : name) {
    if (c == '\\' || c == '/' || c == ':') return false;
    // NUL would cut the C path short and name another session; other controls are refused with it.
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::optional<fs::path> perch_dir_in(const fs::path& base, std::string_view name,
                                     std::optional<std::string_view> parent) {
  if (!is_valid_perch_name(name)) return std::nullopt;
  PerchKind kind = perch_kind(name);
  // For a plain name the parent argument is ignored, even an invalid one.
  if (!kind.is_nested()) return base / std::string(name);
  std::string used;
  if (parent) {
    used = std::string(*parent);
  } else {
    auto implied = perch_parent(name, kind);
    if (!implied) return std::nullopt;
    used = std::move(*implied);
  }
  // A valid name can still imply a bad parent: "..-w1" passes the first check but implies "..",
  // which would lead out of base.
  if (!is_valid_perch_name(used)) return std::nullopt;
  // Nesting is one level deep on disk: "a-w1-w2" becomes base/a-w1/nested/a-w1-w2, not a directory
  // inside that of "a".
  return base / used / "nested" / std::string(name);
}

std::optional<fs::path> perch_dir(std::string_view name, std::optional<std::string_view> parent) {
  // The name is checked before the data home is looked up, so an invalid name never needs one.
  if (!is_valid_perch_name(name)) return std::nullopt;
  return perch_dir_in(owlery_dir(), name, parent);
}

std::optional<fs::path> perch_info_path(std::string_view name, std::optional<std::string_view> parent) {
  auto dir = perch_dir(name, parent);
  if (!dir) return std::nullopt;
  return info_path(*dir);
}

fs::path info_path(const fs::path& dir) { return dir / "info.json"; }

}  // namespace kiv::store
