// Whether the caller runs outside the machine's own network namespace: the check before anything may send
// multicast (tests, and kiv-test-node with discovery on a port).
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <string>

namespace kiv::testing_support {

// True only when the calling thread provably is in another network namespace than process 1 (the machine's
// own): what a test checks before it lets anything send multicast. Where process 1's namespace cannot be
// read (a container may hide it even from root), it takes a namespace named under /run/netns that is not the
// kernel's initial one (whose inode is fixed on recent kernels).
inline bool outside_machine_namespace() {
  struct stat self{}, init{};
  if (::stat("/proc/thread-self/ns/net", &self) != 0) return false;
  if (::stat("/proc/1/ns/net", &init) == 0) return self.st_ino != init.st_ino || self.st_dev != init.st_dev;
  constexpr ino_t kInitialNetNamespace = 0xEFFFFFF9;
  if (self.st_ino == kInitialNetNamespace) return false;
  DIR* d = ::opendir("/run/netns");
  if (!d) return false;
  bool named = false;
  while (dirent* e = ::readdir(d)) {
    struct stat ns{};
    const std::string path = std::string("/run/netns/") + e->d_name;
    if (e->d_name[0] != '.' && ::stat(path.c_str(), &ns) == 0) named |= ns.st_ino == self.st_ino && ns.st_dev == self.st_dev;
  }
  ::closedir(d);
  return named;
}

}  // namespace kiv::testing_support
