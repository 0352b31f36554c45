/*
 * Runs AES-128 CFB8 byte streams on either the AES-NI code or OpenSSL. NewCipher checks the key
 * and settles the implementation; a stream then holds its own copy of that cipher and a 16-byte
 * shift register. XORKeyStream checks the buffers and passes the work on, and both paths advance
 * the same register, so consecutive calls continue one stream. Key errors are returned, while a
 * wrong IV length or bad buffers abort the program.
 */
#include "net/cfb8/cfb8.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

#include "net/cfb8/aesni.h"

namespace net::cfb8 {

namespace {

[[noreturn]] void die(const char* msg) {
  std::fprintf(stderr, "%s\n", msg);
  std::abort();
}

}  // namespace

// The processor is probed on the first call only; initialisation of the static is thread-safe.
bool HasAESNI() {
  static const bool has = aesni::Supported();
  return has;
}

struct AES::EVPContext {
  // Allocation may fail and leave null, which init checks for and the free call accepts.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~EVPContext() { EVP_CIPHER_CTX_free(ctx); }
};

base::Error AES::init(std::span<const uint8_t> key, Impl impl) {
  if (key.size() != 16) return base::errorf("crypto/aes: invalid key size {}", key.size());
  // Auto is resolved before it is stored, so later code only has to tell AESNI from Portable.
  if (impl == Impl::Auto) impl = HasAESNI() ? Impl::AESNI : Impl::Portable;
  if (impl == Impl::AESNI && !HasAESNI()) return base::Error("crypto/aes: AES instructions not available");
  impl_ = impl;
  // The raw key is kept because copying a cipher runs init again from it.
  std::memcpy(key_, key.data(), 16);
  if (impl_ == Impl::AESNI) {
    aesni::ExpandKey(key_, roundKeys_);
    evp_.reset();
    return {};
  }
  evp_ = std::make_unique<EVPContext>();
  if (!evp_->ctx || EVP_EncryptInit_ex(evp_->ctx, EVP_aes_128_ecb(), nullptr, key_, nullptr) != 1) {
    return base::Error("crypto/aes: cannot set up the block cipher");
  }
  EVP_CIPHER_CTX_set_padding(evp_->ctx, 0);
  return {};
}

base::Result<AES> NewCipher(std::span<const uint8_t> key, Impl impl) {
  AES a;
  if (auto err = a.init(key, impl); !err.ok()) return err;
  return a;
}

AES::AES(const AES& other) { *this = other; }

AES& AES::operator=(const AES& other) {
  if (this == &other) return *this;
  // A fresh OpenSSL context per copy: the two directions of a connection run
  // on different tasks.
  if (auto err = init(other.key_, other.impl_); !err.ok()) die(err.text().c_str());
  return *this;
}

// Defaulted here, where EVPContext is complete, because unique_ptr needs its destructor. A
// moved-from portable cipher has no context left and must be assigned anew before encrypting.
AES::AES(AES&& other) noexcept = default;
AES& AES::operator=(AES&& other) noexcept = default;
AES::~AES() = default;

void AES::Encrypt(uint8_t* dst, const uint8_t* src) {
  if (impl_ == Impl::AESNI) {
    aesni::EncryptBlock(roundKeys_, dst, src);
  } else {
    encryptBlocks(dst, src, 1);
  }
}

void AES::encryptBlocks(uint8_t* dst, const uint8_t* src, size_t n) {
  int outl = 0;
  if (EVP_EncryptUpdate(evp_->ctx, dst, &outl, src, static_cast<int>(n * 16)) != 1 ||
      outl != static_cast<int>(n * 16)) {
    die("crypto/aes: block encryption failed");
  }
}

CFB8::CFB8(const AES& block, std::span<const uint8_t> iv_, bool decrypt)
    : c(block), blockSize(block.BlockSize()), de(decrypt) {
  if (iv_.size() != static_cast<size_t>(blockSize)) {
    die("cipher.NewCFB8: IV length must equal block size");
  }
  std::memcpy(iv, iv_.data(), 16);
  std::memset(tmp, 0, sizeof tmp);
}

CFB8 NewCFB8Encrypt(const AES& block, std::span<const uint8_t> iv) { return CFB8(block, iv, false); }
CFB8 NewCFB8Decrypt(const AES& block, std::span<const uint8_t> iv) { return CFB8(block, iv, true); }

void CFB8::XORKeyStream(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  if (dst.size() < src.size()) die("crypto/cipher: output smaller than input");
  XORKeyStream(dst.data(), src.data(), src.size());
}

void CFB8::XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n == 0) return;
  // Equal pointers pass, and so do adjacent buffers. With n = 8, dst = src + 4 aborts, but dst =
  // src + 8 is accepted.
  if (dst != src && dst < src + n && src < dst + n) die("crypto/cipher: invalid buffer overlap");
  if (c.impl_ == Impl::AESNI) {
    if (de) {
      aesni::Decipher(c.roundKeys_, iv, dst, src, n);
    } else {
      aesni::Encipher(c.roundKeys_, iv, dst, src, n);
    }
    return;
  }
  portable(dst, src, n);
}

void CFB8::portable(uint8_t* dst, const uint8_t* src, size_t n) {
  if (!de) {
    for (size_t i = 0; i < n; i++) {
      // Encrypt overwrites iv with the keystream block, so the old register is saved first; its
      // bytes 1 to 15 then move down and the new ciphertext byte goes in last.
      std::memcpy(tmp, iv, 16);
      c.Encrypt(iv, iv);
      const uint8_t out = src[i] ^ iv[0];
      std::memmove(iv, tmp + 1, 15);
      iv[15] = out;
      dst[i] = out;
    }
    return;
  }
  // Deciphering: the registers of a run of bytes are all known from the
  // ciphertext, so one call encrypts a whole run of them.
  constexpr size_t kRun = 64;
  uint8_t window[16 + kRun];
  uint8_t regs[kRun * 16];
  uint8_t keys[kRun * 16];
  while (n > 0) {
    const size_t m = std::min(n, kRun);
    std::memcpy(window, iv, 16);
    std::memcpy(window + 16, src, m);  // copied first: dst may be src
    // Byte j's register is the 16 window bytes just before its own ciphertext at window[16 + j];
    // for j = 0 that is the old iv.
    for (size_t j = 0; j < m; j++) std::memcpy(regs + 16 * j, window + j, 16);
    c.encryptBlocks(keys, regs, m);
    for (size_t j = 0; j < m; j++) dst[j] = window[16 + j] ^ keys[16 * j];
    // The next register is the last 16 bytes of the window's used part. With m = 3 it is iv bytes
    // 3 to 15 followed by the three new ciphertext bytes.
    std::memcpy(iv, window + m, 16);
    src += m;
    dst += m;
    n -= m;
  }
}

}  // namespace net::cfb8
