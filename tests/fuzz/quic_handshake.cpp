// An accepting endpoint against whatever a stranger's handshakes carry: the input becomes the ClientHellos of
// one to three connections (their versions, transport parameters, ALPN lists and other extensions, removed,
// renamed or added) inside correctly protected Initials, fed to the endpoint's datagram intake whole,
// one by one, repeated or out of order, with the endpoint's answers played back for a few rounds. Nothing may
// end the process; each input ends with a real handshake on the same endpoint, which must still succeed.
#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "kiv/crypto/random.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/quic/testing/hello_forger.hpp"
#include "kiv/quic/testing/intake.hpp"
#include "kiv/runtime/runtime.hpp"

using namespace kiv;
using namespace kiv::quic;
using namespace kiv::quic::testing;

namespace {

// Reads the input from the front; past its end every read is zero.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
  uint32_t u32() { return uint32_t{u16()} << 16 | u16(); }
  std::vector<uint8_t> bytes(size_t n) {
    n = std::min(n, static_cast<size_t>(end_ - p_));
    std::vector<uint8_t> v(p_, p_ + n);
    p_ += n;
    return v;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

constexpr const char* kAlpn = "kiv-core/net/0";

HelloEdit decode_edit(Input& in) {
  HelloEdit e;
  static const uint32_t versions[] = {1, 1, 1, 1, 0xff00001d, 0xff00001e, 0xff00001f, 0xff000020, 0x709a50c4, 0x6b3343cf, 0};
  uint8_t v = in.byte();
  e.version = v < sizeof versions / sizeof versions[0] ? versions[v] : (v == 0xff ? in.u32() : 1);
  switch (in.byte() % 4) {
    case 1: e.transport_params_ext = 0xffa5; break;
    case 2: e.transport_params_ext.reset(); break;
    case 3: e.transport_params = in.bytes(in.byte()); break;
    default: break;
  }
  switch (in.byte() % 4) {
    case 1: e.alpns.reset(); break;
    case 2:
      e.alpns = std::vector<std::string>{};
      for (int n = in.byte() % 4; n > 0; --n) {
        auto name = in.bytes(in.byte() % 32);
        e.alpns->emplace_back(name.begin(), name.end());
      }
      e.alpns->push_back(kAlpn);
      break;
    case 3: e.alpn_raw = in.bytes(in.byte()); break;
    default: break;
  }
  // Extensions GnuTLS writes into a TLS 1.3 ClientHello, for removal.
  static const uint16_t common[] = {0, 10, 11, 13, 22, 23, 43, 45, 51};
  for (int n = in.byte() % 3; n > 0; --n) e.drop.push_back(common[in.byte() % (sizeof common / sizeof common[0])]);
  for (int n = in.byte() % 3; n > 0; --n) {
    uint16_t type = in.u16();
    size_t len = in.u16() % 3000;
    auto body = in.bytes(len);
    body.resize(len, 0x5a);  // large bodies spread the ClientHello over several Initials
    e.extra.emplace_back(type, std::move(body));
  }
  return e;
}

struct World {
  std::shared_ptr<runtime::Runtime> rt;
  Endpoint server;
  Endpoint client;
  int fd = -1;
  SocketAddr from;
  SocketAddr target;
};

template <class T>
T run(World& w, std::function<Task<T>()> f) {
  auto r = runtime::block_on<T>(*w.rt, std::chrono::seconds(30), [f](runtime::Abandon) { return f(); });
  FUZZ_CHECK(r.has_value());
  return std::move(*r);
}

World& world() {
  static World* w = [] {
    auto* w = new World;
    auto rt = runtime::Runtime::start(2, "fuzz-quic");
    FUZZ_CHECK(rt.has_value());
    w->rt = *rt;
    auto bind = [&](std::vector<std::string> alpns) {
      BindOptions o;
      o.secret_key = crypto::random_array<32>();
      o.relay = RelayChoice::disabled();
      o.alpns = std::move(alpns);
      o.no_mdns = true;
      o.bind_mode = BindMode::loopback();
      auto ex = w->rt->executor();
      auto ep = run<Result<Endpoint>>(*w, [=]() { return Endpoint::bind(ex, o, TransportConfig{}); });
      FUZZ_CHECK(ep.has_value());
      return *ep;
    };
    w->server = bind({kAlpn, "kiv-core/pair/0"});
    w->client = bind({});
    for (const auto& a : w->server.addr().addrs) {
      if (a.address().is_v4()) w->target = a;
    }
    // The endpoint's answers go to a socket of ours, read back without waiting.
    w->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    FUZZ_CHECK(::bind(w->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0);
    FUZZ_CHECK(::getsockname(w->fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0);
    w->from = SocketAddr(asio::ip::make_address("127.0.0.1"), ntohs(sa.sin_port));
    return w;
  }();
  return *w;
}

std::vector<Datagram> answers(World& w) {
  std::vector<Datagram> out;
  Datagram buf(65536);
  for (;;) {
    ssize_t n = ::recv(w.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) break;
    out.emplace_back(buf.begin(), buf.begin() + n);
  }
  return out;
}

Task<bool> feed_task(Endpoint ep, SocketAddr from, std::vector<Datagram> ds) {
  co_await feed_datagrams(ep, from, std::move(ds));
  co_return true;
}

void feed(World& w, std::vector<Datagram> ds) {
  run<bool>(w, [&w, &ds] { return feed_task(w.server, w.from, std::move(ds)); });
}

// How a flight reaches the endpoint: whole, one datagram at a time, repeated, or last first.
std::vector<std::vector<Datagram>> shape(Input& in, std::vector<Datagram> flight) {
  switch (in.byte() % 4) {
    case 1: {
      std::vector<std::vector<Datagram>> one_by_one;
      for (auto& d : flight) one_by_one.push_back({std::move(d)});
      return one_by_one;
    }
    case 2: return {flight, flight};
    case 3: std::reverse(flight.begin(), flight.end()); return {flight};
    default: return {flight};
  }
}

Task<bool> real_handshake(World& w) {
  EndpointAddr to = w.server.addr();
  to.addrs = {w.target};
  auto c = co_await w.client.connect(to, kAlpn);
  if (!c) co_return false;
  auto inc = co_await w.server.accept();
  if (!inc) co_return false;
  auto s = co_await inc->accept();
  c->close(0, "");
  co_return static_cast<bool>(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  Input in(data, size);
  std::vector<std::unique_ptr<HelloForger>> forgers;
  for (int n = 1 + in.byte() % 3; n > 0; --n) {
    auto f = HelloForger::create(w.from, w.target, decode_edit(in));
    FUZZ_CHECK(f != nullptr);
    forgers.push_back(std::move(f));
  }
  for (auto& f : forgers) {
    for (auto& batch : shape(in, f->datagrams())) feed(w, std::move(batch));
  }
  // Each round hands every answer to every forger (those not meant for it are dropped there) and feeds back
  // what they then send.
  for (int round = in.byte() % 4; round > 0; --round) {
    auto back = answers(w);
    std::vector<Datagram> next;
    for (auto& f : forgers) {
      for (const auto& d : back) f->receive(d.data(), d.size());
      for (auto& d : f->datagrams()) next.push_back(std::move(d));
    }
    if (next.empty()) break;
    feed(w, std::move(next));
  }
  answers(w);
  // The endpoint still takes a real handshake.
  bool ok = run<bool>(w, [&w] { return real_handshake(w); });
  FUZZ_CHECK(ok);
  return 0;
}
