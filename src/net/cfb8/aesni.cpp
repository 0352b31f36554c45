/*
 * Computes AES-128 and its CFB8 stream mode with AES-NI instructions. ExpandKey turns a key into
 * eleven round keys, which the block and stream functions load into registers and run blocks
 * through. Encipher goes byte by byte, while Decipher takes sixteen bytes at a time and finishes
 * the rest singly. Both read the shift register from reg at the start and write it back at the
 * end, so a stream may be cut into calls of any length. On other architectures the functions are
 * empty and Supported returns false.
 */
#include "net/cfb8/aesni.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// Lets single functions use AES and SSE4.1 intrinsics without building the whole program for them,
// which is why support has to be checked at run time before calling in.
#define CG_AESNI __attribute__((target("aes,sse4.1")))

namespace net::cfb8::aesni {
namespace {

struct Keys {
  __m128i k[11];
};

// The loads are aligned, so rk must lie on a 16-byte boundary or the instruction faults.
CG_AESNI inline Keys load(const uint8_t* rk) {
  Keys ks;
  for (int i = 0; i < 11; i++) ks.k[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(rk + 16 * i));
  return ks;
}

// Rounds 1 to 10 of a block that already had round key 0 added.
CG_AESNI inline __m128i rounds(const Keys& ks, __m128i b) {
  for (int r = 1; r < 10; r++) b = _mm_aesenc_si128(b, ks.k[r]);
  return _mm_aesenclast_si128(b, ks.k[10]);
}

// Derives the next round key. The top word of assist already combines the substituted, rotated
// last key word with the round constant, and the shuffle copies it to all four words. The three
// shift-and-XOR lines turn words (a, b, c, d) into (a, a^b, a^b^c, a^b^c^d).
CG_AESNI inline __m128i expandStep(__m128i key, __m128i assist) {
  assist = _mm_shuffle_epi32(assist, 0xff);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

// The registers of eight consecutive bytes: byte j's register is the last 16
// ciphertext bytes before it, i.e. the 16 bytes starting j bytes into
// (prev, next).
template <int J0>
CG_AESNI inline void keyBytes8(const Keys& ks, __m128i prev, __m128i next, __m128i& out) {
  // The byte offset must be a compile-time constant, hence the template parameter. With J0 = 8, b7
  // uses offset 15: the last byte of prev followed by the first 15 bytes of next.
  __m128i b0 = _mm_xor_si128(_mm_alignr_epi8(next, prev, J0 + 0), ks.k[0]);
  __m128i b1 = _mm_xor_si128(_mm_alignr_epi8(next, prev, J0 + 1), ks.k[0]);
  __m128i b2 = _mm_xor_si128(_mm_alignr_epi8(next, prev, J0 + 2), ks.k[0]);
  __m128i b3 = _mm_xor_si128(_mm_alignr_epi8(next, prev, J0 + 3), ks.k[0]);
  __m128i b4 = _mm_xor_si128(_mm_alignr_epi8(next, prev, J0 + 4), ks.k[0]);
  __m128i b5 = _mm_xor_si128(_mm_alignr_epi8(next, prev, J0 + 5), ks.k[0]);
  __m128i b6 = _mm_xor_si128(_mm_alignr_epi8(next, prev, J0 + 6), ks.k[0]);
  __m128i b7 = _mm_xor_si128(_mm_alignr_epi8(next, prev, J0 + 7), ks.k[0]);
  // The eight blocks do not depend on each other, so their rounds are interleaved to keep the
  // processor's AES pipeline full.
  for (int r = 1; r < 10; r++) {
    const __m128i k = ks.k[r];
    b0 = _mm_aesenc_si128(b0, k);
    b1 = _mm_aesenc_si128(b1, k);
    b2 = _mm_aesenc_si128(b2, k);
    b3 = _mm_aesenc_si128(b3, k);
    b4 = _mm_aesenc_si128(b4, k);
    b5 = _mm_aesenc_si128(b5, k);
    b6 = _mm_aesenc_si128(b6, k);
    b7 = _mm_aesenc_si128(b7, k);
  }
  const __m128i k = ks.k[10];
  b0 = _mm_aesenclast_si128(b0, k);
  b1 = _mm_aesenclast_si128(b1, k);
  b2 = _mm_aesenclast_si128(b2, k);
  b3 = _mm_aesenclast_si128(b3, k);
  b4 = _mm_aesenclast_si128(b4, k);
  b5 = _mm_aesenclast_si128(b5, k);
  b6 = _mm_aesenclast_si128(b6, k);
  b7 = _mm_aesenclast_si128(b7, k);
  // Gather the first byte of each block into bytes 0..7.
  __m128i t0 = _mm_unpacklo_epi8(b0, b1);
  __m128i t1 = _mm_unpacklo_epi8(b2, b3);
  __m128i t2 = _mm_unpacklo_epi8(b4, b5);
  __m128i t3 = _mm_unpacklo_epi8(b6, b7);
  // Only the low eight bytes of out are meaningful; the upper half holds leftovers that the caller
  // must drop.
  out = _mm_unpacklo_epi32(_mm_unpacklo_epi16(t0, t1), _mm_unpacklo_epi16(t2, t3));
}

}  // namespace

bool Supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
}

CG_AESNI void ExpandKey(const uint8_t* key, uint8_t* roundKeys) {
  __m128i k[11];
  k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  k[1] = expandStep(k[0], _mm_aeskeygenassist_si128(k[0], 0x01));
  k[2] = expandStep(k[1], _mm_aeskeygenassist_si128(k[1], 0x02));
  k[3] = expandStep(k[2], _mm_aeskeygenassist_si128(k[2], 0x04));
  k[4] = expandStep(k[3], _mm_aeskeygenassist_si128(k[3], 0x08));
  k[5] = expandStep(k[4], _mm_aeskeygenassist_si128(k[4], 0x10));
  k[6] = expandStep(k[5], _mm_aeskeygenassist_si128(k[5], 0x20));
  k[7] = expandStep(k[6], _mm_aeskeygenassist_si128(k[6], 0x40));
  k[8] = expandStep(k[7], _mm_aeskeygenassist_si128(k[7], 0x80));
  // The round constant doubles at each step in the AES field: 0x80 doubled is 0x100, which reduces
  // by 0x11b to 0x1b. It must be an immediate operand, so the steps are written out instead of
  // looped.
  k[9] = expandStep(k[8], _mm_aeskeygenassist_si128(k[8], 0x1b));
  k[10] = expandStep(k[9], _mm_aeskeygenassist_si128(k[9], 0x36));
  for (int i = 0; i < 11; i++) _mm_store_si128(reinterpret_cast<__m128i*>(roundKeys + 16 * i), k[i]);
}

CG_AESNI void EncryptBlock(const uint8_t* roundKeys, uint8_t* dst, const uint8_t* src) {
  const Keys ks = load(roundKeys);
  // The block is read completely before dst is written, so both may be the same buffer, and
  // neither needs alignment.
  __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), ks.k[0]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), rounds(ks, b));
}

// Serial by nature: each register needs the previous ciphertext byte. The
// loop-carried path is the ten rounds, one XOR and one byte shift.
CG_AESNI void Encipher(const uint8_t* roundKeys, uint8_t* reg, uint8_t* dst, const uint8_t* src,
                       size_t n) {
  const Keys ks = load(roundKeys);
  __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reg));
  for (size_t i = 0; i < n; i++) {
    const __m128i in = _mm_cvtsi32_si128(src[i]);
    const __m128i e = rounds(ks, _mm_xor_si128(r, ks.k[0]));
    const __m128i c = _mm_xor_si128(e, in);  // ciphertext byte in byte 0
    // Drops the oldest byte of the register, moves the other fifteen down and puts byte 0 of c on
    // top. The remaining bytes of c are unused keystream and never enter the register.
    r = _mm_alignr_epi8(c, r, 1);
    dst[i] = static_cast<uint8_t>(_mm_cvtsi128_si32(c));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(reg), r);
}

// Deciphering knows every ciphertext byte up front, so the block encryptions
// of sixteen bytes run side by side.
CG_AESNI void Decipher(const uint8_t* roundKeys, uint8_t* reg, uint8_t* dst, const uint8_t* src,
                       size_t n) {
  const Keys ks = load(roundKeys);
  __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reg));
  size_t i = 0;
  // With n = 40 this loop handles two batches of 16, and the loop below takes the last 8 bytes.
  for (; i + 16 <= n; i += 16) {
    // Load before store: dst may be src.
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i lo, hi;
    keyBytes8<0>(ks, prev, c, lo);
    keyBytes8<8>(ks, prev, c, hi);
    const __m128i keys = _mm_unpacklo_epi64(lo, hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(keys, c));
    // After sixteen bytes the register consists entirely of the ciphertext just read.
    prev = c;
  }
  __m128i r = prev;
  for (; i < n; i++) {
    const __m128i c = _mm_cvtsi32_si128(src[i]);
    const __m128i e = rounds(ks, _mm_xor_si128(r, ks.k[0]));
    dst[i] = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_xor_si128(e, c)));
    // The input byte is shifted in, not the output, because the register is fed with ciphertext in
    // both directions.
    r = _mm_alignr_epi8(c, r, 1);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(reg), r);
}

}  // namespace net::cfb8::aesni

#else  // no AES-NI on this architecture: only the portable path runs

namespace net::cfb8::aesni {
// With this answer fixed to false, callers that check first never reach the empty functions below,
// which leave their outputs untouched.
bool Supported() { return false; }
void ExpandKey(const uint8_t*, uint8_t*) {}
void EncryptBlock(const uint8_t*, uint8_t*, const uint8_t*) {}
void Encipher(const uint8_t*, uint8_t*, uint8_t*, const uint8_t*, size_t) {}
void Decipher(const uint8_t*, uint8_t*, uint8_t*, const uint8_t*, size_t) {}
}  // namespace net::cfb8::aesni

#endif
