/*
 * Runs both halves of the password-authenticated key exchange. A start blinds the secret point
 * with the password scalar and keeps scalar, password scalar, own point and ids in a Spake2State;
 * the finish consumes that state with the peer's message, removes the peer's blinding and hashes
 * the transcript into the key. Different passwords are not detected here: each side then simply
 * derives another key, so callers must compare confirmation tags before relying on it.
 */
#include "kiv/pairing/spake2.hpp"

#include <sodium.h>

#include "kiv/base/invariant.hpp"
#include "kiv/crypto/hash.hpp"
#include "kiv/crypto/secret.hpp"

namespace kiv::pairing {

SecretKey32::~SecretKey32() { crypto::wipe(bytes_); }

namespace {

using Point = std::array<uint8_t, 32>;

// RFC 9382 section 4, edwards25519 (seeds "edwards25519 point generation seed (M)" and "(N)").
constexpr Point kM = {0xd0, 0x48, 0x03, 0x2c, 0x6e, 0xa0, 0xb6, 0xd6, 0x97, 0xdd, 0xc2, 0xe8, 0x6b, 0xda, 0x85, 0xa3,
                      0x3a, 0xda, 0xc9, 0x20, 0xf1, 0xbf, 0x18, 0xe1, 0xb0, 0xc6, 0xd1, 0x66, 0xa5, 0xce, 0xcd, 0xaf};
constexpr Point kN = {0xd3, 0xbf, 0xb5, 0x18, 0xf4, 0x4f, 0x34, 0x30, 0xf2, 0x9d, 0x0c, 0x92, 0xaf, 0x50, 0x38, 0x65,
                      0xa1, 0xed, 0x32, 0x81, 0xdc, 0x69, 0xb3, 0x5d, 0xd8, 0x68, 0xba, 0x85, 0xf8, 0x86, 0xc4, 0xab};
constexpr uint8_t kCofactor = 8;

// The static is initialised once, even with concurrent callers, and later calls only read the
// result. sodium_init comes before the other libsodium calls; it returns 1 when already
// initialised, so only a negative value is a failure.
void check_group_constants() {
  static const bool ok = [] {
    if (sodium_init() < 0) broken_invariant("libsodium initialises");
    return crypto_core_ed25519_is_valid_point(kM.data()) == 1 && crypto_core_ed25519_is_valid_point(kN.data()) == 1;
  }();
  if (!ok) broken_invariant("SPAKE2 M and N are main-subgroup points of edwards25519");
}

const Point& own_blind(Spake2Side side) { return side == Spake2Side::A ? kM : kN; }
const Point& peer_blind(Spake2Side side) { return side == Spake2Side::A ? kN : kM; }
uint8_t side_byte(Spake2Side side) { return side == Spake2Side::A ? 'A' : 'B'; }

// The reduction takes the full 64-byte hash and gives a scalar below L. The hash is wiped because
// it determines w.
SecretKey32 password_scalar(std::span<const uint8_t> password) {
  crypto::Sha512Digest h = crypto::sha512(password);
  SecretKey32 w;
  crypto_core_ed25519_scalar_reduce(w.bytes().data(), h.data());
  crypto::wipe(h);
  return w;
}

// The length in front keeps field borders unambiguous: without it the ids "ab", "c" and "a", "bc"
// would give the same transcript. A 32-byte value is preceded by 0x20 and seven zero bytes.
void append_le64_field(std::vector<uint8_t>& out, std::span<const uint8_t> v) {
  uint64_t n = v.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), v.begin(), v.end());
}

}  // namespace

// The friend through which the free functions reach the private members of Spake2State.
struct Spake2Access {
  static Spake2Start start(Spake2Side side, std::span<const uint8_t> password, std::span<const uint8_t> id_a,
                           std::span<const uint8_t> id_b, const SecretKey32& scalar) {
    check_group_constants();
    Spake2State st;
    st.side_ = side;
    st.scalar_ = scalar;
    st.password_ = password_scalar(password);
    st.id_a_.assign(id_a.begin(), id_a.end());
    st.id_b_.assign(id_b.begin(), id_b.end());
    // x*G with the public message gives away w*M, and with it an offline test of every code: both are wiped.
    SecretKey32 x_g, w_m;
    // The noclamp variants use the scalar exactly as given. Clamping would change its bits, and
    // the multiples of M and N would no longer cancel in the finish; the cofactor is multiplied in
    // there instead.
    if (crypto_scalarmult_ed25519_base_noclamp(x_g.bytes().data(), st.scalar_.bytes().data()) != 0) {
      broken_invariant("SPAKE2 secret scalar is not zero");
    }
    // w = 0 would need SHA-512 of the password to be a multiple of L.
    if (crypto_scalarmult_ed25519_noclamp(w_m.bytes().data(), st.password_.bytes().data(), own_blind(side).data()) !=
        0) {
      broken_invariant("SPAKE2 password scalar is not zero");
    }
    if (crypto_core_ed25519_add(st.own_point_.data(), x_g.bytes().data(), w_m.bytes().data()) != 0) {
      broken_invariant("SPAKE2 blinded point is computed from valid points");
    }
    std::vector<uint8_t> msg;
    msg.reserve(kSpake2MsgLen);
    msg.push_back(side_byte(side));
    msg.insert(msg.end(), st.own_point_.begin(), st.own_point_.end());
    return Spake2Start{std::move(st), std::move(msg)};
  }

  // Takes the state by value, so one start serves one finish and the secrets are wiped on each
  // return path, refusals included.
  static std::expected<SecretKey32, std::string> finish(Spake2State st, std::span<const uint8_t> inbound) {
    // The length is checked first so that reading inbound[0] is valid even for an empty message.
    if (inbound.size() != kSpake2MsgLen) return std::unexpected("invalid length");
    Spake2Side peer = st.side_ == Spake2Side::A ? Spake2Side::B : Spake2Side::A;
    // Only the opposite side's letter is accepted, so a side's own message sent back to it is
    // refused.
    if (inbound[0] != side_byte(peer)) return std::unexpected("bad side");
    Point q;
    std::copy(inbound.begin() + 1, inbound.end(), q.begin());
    // Canonical, on the curve, in the prime-order subgroup, not of small order (so not the identity).
    if (crypto_core_ed25519_is_valid_point(q.data()) != 1) return std::unexpected("corrupt message");
    // u = y*G, the peer's secret point: with the peer's message it tests codes offline, so it is wiped too.
    SecretKey32 w_peer, u;
    // Side A receives y*G + w*N and subtracts w*N; side B subtracts w*M. With another password the
    // subtraction still succeeds but leaves a different point, and so a different key.
    if (crypto_scalarmult_ed25519_noclamp(w_peer.bytes().data(), st.password_.bytes().data(),
                                          peer_blind(st.side_).data()) != 0) {
      broken_invariant("SPAKE2 password scalar is not zero");
    }
    if (crypto_core_ed25519_sub(u.bytes().data(), q.data(), w_peer.bytes().data()) != 0) {
      broken_invariant("SPAKE2 unblinding is computed from valid points");
    }
    // The peer sent exactly w*blind: nothing of its own secret remains.
    if (crypto_core_ed25519_is_valid_point(u.bytes().data()) != 1) return std::unexpected("corrupt message");
    SecretKey32 h_scalar, cofactor;
    // SecretKey32 starts as zeros, so setting the first byte gives the little-endian scalar 8.
    cofactor.bytes()[0] = kCofactor;
    crypto_core_ed25519_scalar_mul(h_scalar.bytes().data(), st.scalar_.bytes().data(), cofactor.bytes().data());
    SecretKey32 k;
    if (crypto_scalarmult_ed25519_noclamp(k.bytes().data(), h_scalar.bytes().data(), u.bytes().data()) != 0) {
      return std::unexpected("corrupt message");
    }
    // Ordered by side and not by own and peer, so that both parties hash identical bytes.
    const Point& p_a = st.side_ == Spake2Side::A ? st.own_point_ : q;
    const Point& p_b = st.side_ == Spake2Side::A ? q : st.own_point_;
    std::vector<uint8_t> tt;
    // Six length prefixes, the two ids and four 32-byte values: 176 bytes plus the ids. The exact
    // size matters, because growing the vector would free a buffer still holding K without wiping
    // it.
    tt.reserve(6 * 8 + st.id_a_.size() + st.id_b_.size() + 4 * 32);
    append_le64_field(tt, st.id_a_);
    append_le64_field(tt, st.id_b_);
    append_le64_field(tt, p_a);
    append_le64_field(tt, p_b);
    append_le64_field(tt, k.bytes());
    append_le64_field(tt, st.password_.bytes());
    crypto::Sha256Digest digest = crypto::sha256(tt);
    crypto::wipe(tt);
    SecretKey32 key(digest);
    crypto::wipe(digest);
    return key;
  }
};

SecretKey32 spake2_random_scalar() {
  // Needed here too, since a start asks for its scalar before its own check runs, and libsodium
  // must be initialised first.
  check_group_constants();
  SecretKey32 scalar;
  crypto_core_ed25519_scalar_random(scalar.bytes().data());
  return scalar;
}

Spake2Start spake2_start(Spake2Side side, std::span<const uint8_t> password, std::span<const uint8_t> id_a,
                         std::span<const uint8_t> id_b, const Spake2ScalarSource& scalar) {
  return Spake2Access::start(side, password, id_a, id_b, scalar());
}

std::expected<SecretKey32, std::string> spake2_finish(Spake2State state, std::span<const uint8_t> inbound) {
  return Spake2Access::finish(std::move(state), inbound);
}

}  // namespace kiv::pairing
