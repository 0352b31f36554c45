// AES-128 in CFB mode with an 8-bit segment (NIST SP 800-38A, s = 8), the
// stream cipher of an encrypted game connection. Each direction of a
// connection has its own stream; a stream is used by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/result.h"

namespace net::cfb8 {

// How the block cipher is computed. Auto picks AES-NI when the processor has
// it and the OpenSSL-backed portable code otherwise.
enum class Impl { Auto, Portable, AESNI };

// True when this processor offers the AES and SSE4.1 instructions.
bool HasAESNI();

// The AES-128 block cipher, encryption direction only (CFB uses it for both
// directions). Copies are independent and may be used by different tasks.
class AES {
 public:
  static constexpr int kBlockSize = 16;

  AES(const AES& other);
  AES& operator=(const AES& other);
  AES(AES&& other) noexcept;
  AES& operator=(AES&& other) noexcept;
  ~AES();

  int BlockSize() const { return kBlockSize; }
  Impl impl() const { return impl_; }
  // Encrypts one 16-byte block; dst and src may be the same.
  void Encrypt(uint8_t* dst, const uint8_t* src);

 private:
  friend base::Result<AES> NewCipher(std::span<const uint8_t> key, Impl impl);
  friend class CFB8;
  AES() = default;
  base::Error init(std::span<const uint8_t> key, Impl impl);
  // Encrypts n consecutive blocks (ECB), for the portable deciphering path.
  void encryptBlocks(uint8_t* dst, const uint8_t* src, size_t n);

  struct EVPContext;
  alignas(16) uint8_t roundKeys_[11 * 16] = {};
  uint8_t key_[16] = {};
  Impl impl_ = Impl::Portable;
  std::unique_ptr<EVPContext> evp_;  // portable path only
};

// An AES-128 block cipher for a 16-byte key; any other key length fails with
// "crypto/aes: invalid key size N". Impl::AESNI fails on a processor
// without the instructions.
base::Result<AES> NewCipher(std::span<const uint8_t> key, Impl impl = Impl::Auto);

class CFB8 {
 public:
  // Enciphers (or deciphers) src into dst. Both have the same length; they may
  // be the same buffer but must not overlap otherwise.
  void XORKeyStream(std::span<uint8_t> dst, std::span<const uint8_t> src);
  void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n);

  bool decrypting() const { return de; }

 private:
  friend CFB8 NewCFB8Encrypt(const AES& block, std::span<const uint8_t> iv);
  friend CFB8 NewCFB8Decrypt(const AES& block, std::span<const uint8_t> iv);
  CFB8(const AES& block, std::span<const uint8_t> iv, bool decrypt);
  void portable(uint8_t* dst, const uint8_t* src, size_t n);

  AES c;
  int blockSize;
  alignas(16) uint8_t iv[16];  // the shift register
  uint8_t tmp[16];
  bool de;
};

// Streams over the block cipher, each with its own copy of the block cipher
// and of iv. An iv whose length is not the block size stops the program.
CFB8 NewCFB8Encrypt(const AES& block, std::span<const uint8_t> iv);
CFB8 NewCFB8Decrypt(const AES& block, std::span<const uint8_t> iv);

}  // namespace net::cfb8
