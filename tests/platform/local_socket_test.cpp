/*
 * Exercises local stream sockets from the directory they live in up to two connected peers
 * talking. A plain name is resolved inside a private per-user directory, where a listener binds it
 * and a client connects by the same name. Later tests cover what happens to the socket file when a
 * listener is live, dead or dropped, and how the ends of a connection behave when split, closed or
 * reached by another uid. Descriptors that might block in a read are given a timeout first, so a
 * broken path shows up as a short or failed read.
 */
#include "kiv/platform/local_socket.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kiv/base/env.hpp"
#include "support/runtime_dir.hpp"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A stream may hand over fewer bytes than asked for, so this reads on until `n` have come: for n =
// 4, reads of 1 and 3 bytes move `got` to 1, then 4. An error, a timeout or end of stream stops it
// early, and the shorter string then fails the caller's comparison.
template <class R>
std::string read_n(R& r, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto k = r.read_some(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
    if (!k || *k == 0) break;
    got += *k;
  }
  out.resize(got);
  return out;
}

// Bounds every blocking read on the descriptor, so a fault cannot hang the test.
void bound_reads(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

using LocalSocketTest = testing_support::RuntimeDirTest;

TEST_F(LocalSocketTest, DirectoryIsCreatedPrivate) {
  auto dir = local_socket_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  EXPECT_EQ(*dir, dir_ + "/kiv");
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto path = local_socket_path("kiv-daemon-d5a-4242-1.sock");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, dir_ + "/kiv/kiv-daemon-d5a-4242-1.sock");
}

// /tmp is shared by all users, so the uid in the name keeps their directories apart.
TEST_F(LocalSocketTest, WithoutRuntimeDirTheTmpFallbackIsUsed) {
  env_unset("XDG_RUNTIME_DIR");
  auto dir = local_socket_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  EXPECT_EQ(*dir, "/tmp/kiv-" + std::to_string(::geteuid()));
}

TEST_F(LocalSocketTest, DirectoryNotOursOrNotADirectoryIsRefused) {
  const std::string dir = dir_ + "/kiv";
  // The link leads to a real directory of the same user, so a check that followed links would
  // accept it; the link itself has to be examined.
  fs::create_directory(dir_ + "/elsewhere");
  fs::create_directory_symlink(dir_ + "/elsewhere", dir);
  auto link = local_socket_dir();
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().kind, IoKind::PermissionDenied);
  EXPECT_EQ(link.error().message, "local socket directory " + dir + " is a symlink");
  fs::remove(dir);

  std::ofstream(dir).put('x');
  auto file = local_socket_dir();
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message, "local socket directory " + dir + " is not a directory");
  fs::remove(dir);

  // Only root can give a directory away, which is also why the expected message ends in "not 0".
  if (::geteuid() == 0) {
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto foreign = local_socket_dir();
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().message, "local socket directory " + dir + " belongs to uid 65534, not 0");
    fs::remove(dir);
  }

  // A directory of our own with too wide a mode is not refused but narrowed to 0700.
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(local_socket_dir().has_value());
  struct stat st {};
  ::lstat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LocalSocketTest, BadNamesAndOverlongPathsAreClearErrors) {
  // None of these names a file directly inside the socket directory: they are empty, the directory
  // itself, its parent, or a path below it.
  for (const char* name : {"", ".", "..", "a/b"}) {
    auto r = LocalListener::bind(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind, IoKind::InvalidInput) << name;
  }
  // At 120 bytes the name alone overflows `sun_path` (108 bytes on Linux), however short the
  // runtime directory is.
  const std::string name(120, 'n');
  auto bound = LocalListener::bind(name);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().kind, IoKind::InvalidInput);
  EXPECT_TRUE(bound.error().message.starts_with("local socket path too long (")) << bound.error().message;
  auto connected = local_connect(name);
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().kind, IoKind::InvalidInput);
}

TEST_F(LocalSocketTest, SameNameBindsAndConnects) {
  auto listener = LocalListener::bind("kiv-daemon-d5a-4242-1.sock");
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  // Connecting before `accept` does not block this single thread, since the kernel queues the
  // connection on the listening socket.
  auto client = local_connect("kiv-daemon-d5a-4242-1.sock");
  ASSERT_TRUE(client.has_value()) << client.error().message;
  auto server = listener->accept();
  ASSERT_TRUE(server.has_value()) << server.error().message;
  bound_reads(server->native_handle());
  bound_reads(client->native_handle());
  ASSERT_TRUE(client->write_some(as_bytes("ping")).has_value());
  EXPECT_EQ(read_n(*server, 4), "ping");
  ASSERT_TRUE(server->write_some(as_bytes("pong")).has_value());
  EXPECT_EQ(read_n(*client, 4), "pong");
  // Without close-on-exec a program started later would inherit the descriptor and keep the
  // connection open after this process closed its end.
  EXPECT_EQ(::fcntl(server->native_handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(client->native_handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(LocalSocketTest, NoListenerIsNotFound) {
  auto none = local_connect("nobody.sock");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, IoKind::NotFound);

  // A socket file left behind by a listener that died is as good as none.
  auto path = local_socket_path("stale.sock");
  ASSERT_TRUE(path.has_value());
  // bind creates the file and close leaves it there. A connect to it is refused rather than told
  // the file is missing, yet both cases must give the same kind.
  int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path->c_str());
  ASSERT_EQ(::bind(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(raw);
  auto stale = local_connect("stale.sock");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, IoKind::NotFound);

  // Binding over it removes the stale file first.
  auto listener = LocalListener::bind("stale.sock");
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  EXPECT_TRUE(local_connect("stale.sock").has_value());
}

TEST_F(LocalSocketTest, LiveListenerOrOtherFileIsNeverReplaced) {
  auto first = LocalListener::bind("live.sock");
  ASSERT_TRUE(first.has_value());
  auto second = LocalListener::bind("live.sock");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().os_code, EADDRINUSE);
  // The failed second bind must not have unlinked the first listener's file on its way.
  EXPECT_TRUE(local_connect("live.sock").has_value());

  // A plain file cannot be a stale socket, so the bind has to fail and leave it in place.
  auto path = local_socket_path("plain-file");
  std::ofstream(*path).put('x');
  EXPECT_FALSE(LocalListener::bind("plain-file").has_value());
  EXPECT_TRUE(fs::exists(*path));
}

TEST_F(LocalSocketTest, DroppedListenerRemovesItsSocketFile) {
  auto path = local_socket_path("gone.sock");
  {
    auto listener = LocalListener::bind("gone.sock");
    ASSERT_TRUE(listener.has_value());
    EXPECT_TRUE(fs::exists(*path));
  }
  EXPECT_FALSE(fs::exists(*path));
}

TEST_F(LocalSocketTest, HalvesWorkFromTwoThreads) {
  auto pair = local_stream_pair();
  ASSERT_TRUE(pair.has_value());
  auto [a, b] = std::move(*pair);
  bound_reads(a.native_handle());
  bound_reads(b.native_handle());
  auto [recv, send] = std::move(a).split();
  std::string got;
  // The reader cannot finish until `b` writes, and `b` writes only after the send below has
  // arrived. If a waiting read held up the other half, the exchange would stall until the timeout.
  // `got` is looked at only after the join.
  std::thread reader([&] { got = read_n(recv, 6); });
  ASSERT_TRUE(send.write_some(as_bytes("to-b")).has_value());
  EXPECT_EQ(read_n(b, 4), "to-b");
  ASSERT_TRUE(b.write_some(as_bytes("to-a!!")).has_value());
  reader.join();
  EXPECT_EQ(got, "to-a!!");

  // The socket closes when both halves are gone, though the split stream object is still in scope.
  { auto gone = std::move(recv); }
  { auto gone = std::move(send); }
  uint8_t byte = 0;
  auto n = b.read_some(std::span<uint8_t>(&byte, 1));
  // A value of 0 is end of stream; a half still holding the socket would make this read time out
  // with an error instead.
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

TEST_F(LocalSocketTest, WriteToClosedPeerFailsWithoutSignal) {
  auto pair = local_stream_pair();
  ASSERT_TRUE(pair.has_value());
  auto [a, b] = std::move(*pair);
  { auto dropped = std::move(b); }
  // An ordinary write here would raise SIGPIPE and end the whole test process, so reaching the
  // next line is part of the check.
  auto r = a.write_some(as_bytes("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoKind::BrokenPipe);
}

// Whether a user other than the owner may pass through every directory from the root down to `dir`.
bool others_may_enter(const fs::path& dir) {
  fs::path p;
  // Each step tests one longer prefix: /tmp/x is checked as /, /tmp and /tmp/x. One directory
  // without the execute bit for others closes off all below it.
  for (const auto& part : fs::absolute(dir)) {
    p /= part;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

// A fresh directory that uid 65534 can reach: under TMPDIR when others may enter it (a private one, as
// `mktemp -d` makes, is closed to them), else under /tmp. Removed with its contents when the object goes.
class OpenDir {
 public:
  // The first base that works wins; if both fail, `path_` stays empty and the test skips itself.
  OpenDir() {
    const char* tmpdir = ::getenv("TMPDIR");
    for (fs::path base : {fs::path(tmpdir && *tmpdir ? tmpdir : "/tmp"), fs::path("/tmp")}) {
      if (!others_may_enter(base)) continue;
      std::string templ = (base / "kiv-other-uid-XXXXXX").string();
      // mkdtemp makes the directory with mode 0700, so it has to be opened up afterwards for the
      // other uid.
      if (::mkdtemp(templ.data()) == nullptr) continue;
      ::chmod(templ.c_str(), 0755);
      path_ = templ;
      return;
    }
  }
  ~OpenDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still used it.
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;
  // Empty when neither TMPDIR nor /tmp lets another user in.
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A peer of another uid reaches the socket (in a directory opened up for the test) and is closed at once; the
// listener goes on to the next, admitted, peer.
TEST_F(LocalSocketTest, PeerOfAnotherUidIsClosedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
  OpenDir dir;
  if (dir.path().empty()) GTEST_SKIP() << "neither TMPDIR nor /tmp lets uid 65534 reach a socket in it";
  const std::string path = (dir.path() / "s.sock").string();
  // Bound by full path because the usual socket directory is 0700 and the other uid could not
  // enter it. Connecting also needs write permission on the socket file, hence the chmod.
  auto listener = LocalListener::bind_path(path);
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  ::chmod(path.c_str(), 0777);

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the uid is dropped, the process may no longer change its gid.
    // Each exit code from 10 to 13 marks the step that failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(12);
    ssize_t n = ::read(fd, &c, 1);
    ::_exit(n == 0 ? 0 : 13);  // 0: closed by the listener without a byte
  }
  ::close(ready[1]);
  // The child writes its byte only after connecting, so its connection is queued ahead of ours.
  // With the parent's write end closed, a child that dies early also wakes this poll, and its exit
  // status tells why.
  pollfd pfd{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
  ::close(ready[0]);

  auto own = local_connect_path(path);
  ASSERT_TRUE(own.has_value());
  // One `accept` call has to drop the child's connection and return the next; the "me" read below
  // shows that it is ours.
  auto accepted = listener->accept();
  ASSERT_TRUE(accepted.has_value());
  bound_reads(accepted->native_handle());
  ASSERT_TRUE(own->write_some(as_bytes("me")).has_value());
  EXPECT_EQ(read_n(*accepted, 2), "me");

  int status = -1;
  // Ten seconds outlasts the child's own 5 second read timeout, so a child that was never closed
  // normally exits with 13 before it is killed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "child did not finish";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kiv::platform
