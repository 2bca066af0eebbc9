// Whole-vector base64 loops for x86-64 machines with AVX2, after Muła and Lemire, "Faster Base64 Encoding
// and Decoding Using AVX2 Instructions" (ACM TWEB, 2018). Each call handles a prefix of whole blocks and
// reports how far it got; the portable loops finish the rest and own every error message.
#include "kiv/json/base64_wide.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

namespace kiv::json::detail {
namespace {

__attribute__((target("avx2"))) size_t encode_avx2(const uint8_t* in, size_t n, char* out) {
  // Per 128-bit lane: 12 input bytes spread into four 32-bit words of three bytes each.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Offsets from a sextet to its symbol, by the class the index arithmetic below picks.
  const __m256i offsets = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0,  //
                                           71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  size_t i = 0;
  for (; i + 28 <= n; i += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    v = _mm256_shuffle_epi8(v, spread);
    const __m256i t0 = _mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    const __m256i sextets = _mm256_or_si256(t1, t3);
    __m256i cls = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), sextets);
    cls = _mm256_or_si256(cls, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i symbols = _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, cls));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), symbols);
  }
  return i;
}

// Nonzero bytes where v holds anything but a symbol ("=" included): a byte is a symbol when the bit sets its
// low and high nibbles pick do not meet. hi_nibbles gets v's high nibbles, which the decoder needs again.
__attribute__((target("avx2"))) inline __m256i non_symbols(__m256i v, __m256i& hi_nibbles) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A,  //
                                          0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10,  //
                                          0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
  const __m256i lo = _mm256_shuffle_epi8(lut_lo, _mm256_and_si256(v, nibble));
  const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
  return _mm256_and_si256(lo, hi);
}

__attribute__((target("avx2"))) size_t decode_avx2(const uint8_t* in, size_t n, uint8_t* out) {
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                            0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  size_t i = 0;
  // 32 symbols give 24 bytes; the store is 32 wide, so a block only runs with 32 more symbols after it.
  for (; i + 64 <= n; i += 32, out += 24) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i hi_nibbles;
    const __m256i bad = non_symbols(v, hi_nibbles);
    if (!_mm256_testz_si256(bad, bad)) break;
    const __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x2f));
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(slash, hi_nibbles));
    const __m256i sextets = _mm256_add_epi8(v, roll);
    const __m256i pairs = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
  }
  return i;
}

// The decoder's symbol test with "=" let through as well.
__attribute__((target("avx2"))) size_t alphabet_avx2(const uint8_t* in, size_t n, bool& ok) {
  __m256i bad = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i hi_nibbles;
    const __m256i pad = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('='));
    bad = _mm256_or_si256(bad, _mm256_andnot_si256(pad, non_symbols(v, hi_nibbles)));
  }
  ok = _mm256_testz_si256(bad, bad);
  return i;
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

size_t encode_wide(const uint8_t* in, size_t n, char* out) { return have_avx2() ? encode_avx2(in, n, out) : 0; }
size_t decode_wide(const uint8_t* in, size_t n, uint8_t* out) { return have_avx2() ? decode_avx2(in, n, out) : 0; }
size_t alphabet_wide(const uint8_t* in, size_t n, bool& ok) {
  ok = true;
  return have_avx2() ? alphabet_avx2(in, n, ok) : 0;
}

}  // namespace kiv::json::detail

#else

namespace kiv::json::detail {
size_t encode_wide(const uint8_t*, size_t, char*) { return 0; }
size_t decode_wide(const uint8_t*, size_t, uint8_t*) { return 0; }
size_t alphabet_wide(const uint8_t*, size_t, bool& ok) {
  ok = true;
  return 0;
}
}  // namespace kiv::json::detail

#endif
