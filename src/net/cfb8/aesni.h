// The AES-NI code of the cipher. Call only when HasAESNI() is true.
#pragma once

#include <cstddef>
#include <cstdint>

namespace net::cfb8::aesni {

bool Supported();
// AES-128 key schedule: 11 round keys, 176 bytes, 16-byte aligned.
void ExpandKey(const uint8_t* key, uint8_t* roundKeys);
void EncryptBlock(const uint8_t* roundKeys, uint8_t* dst, const uint8_t* src);
// CFB8 over n bytes; reg is the 16-byte shift register, updated in place.
void Encipher(const uint8_t* roundKeys, uint8_t* reg, uint8_t* dst, const uint8_t* src, size_t n);
void Decipher(const uint8_t* roundKeys, uint8_t* reg, uint8_t* dst, const uint8_t* src, size_t n);

}  // namespace net::cfb8::aesni
