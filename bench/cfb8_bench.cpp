// AES-128-CFB8: ours (AES-NI and portable paths) against OpenSSL's own
// EVP_aes_128_cfb8, enciphering and deciphering 64 KiB buffers.
#include <openssl/evp.h>

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "net/cfb8/cfb8.h"

namespace {

constexpr size_t kSize = 64 * 1024;

// Equal seeds give equal bytes, so ours() and openssl() both start from the same key (seed 1) and
// the same buffer (seed 2).
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

void ours(benchmark::State& state, net::cfb8::Impl impl, bool decrypt) {
  // Checked before the cipher is built, and the return comes before the timing loop, so a machine
  // without AES-NI reports a skipped run.
  if (impl == net::cfb8::Impl::AESNI && !net::cfb8::HasAESNI()) {
    state.SkipWithError("no AES-NI");
    return;
  }
  const auto key = randomBytes(16, 1);
  auto block = net::cfb8::NewCipher(key, impl);
  auto s = decrypt ? net::cfb8::NewCFB8Decrypt(*block, key) : net::cfb8::NewCFB8Encrypt(*block, key);
  auto buf = randomBytes(kSize, 2);
  for (auto _ : state) {
    // Works in place, so each pass takes the previous pass's output as its input. Cipher and
    // stream are made once above, which keeps key set-up out of the timing.
    s.XORKeyStream(buf, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void openssl(benchmark::State& state, bool decrypt) {
  const auto key = randomBytes(16, 1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The 16 key bytes serve as the IV too, just as ours() passes key twice.
  EVP_CipherInit_ex(ctx, EVP_aes_128_cfb8(), nullptr, key.data(), key.data(), decrypt ? 0 : 1);
  auto buf = randomBytes(kSize, 2);
  for (auto _ : state) {
    int n = 0;
    // CFB8 is a stream mode without padding, so n equals the input length and no final call is
    // needed.
    EVP_CipherUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK_CAPTURE(ours, Decipher_AESNI, net::cfb8::Impl::AESNI, true);
BENCHMARK_CAPTURE(ours, Decipher_Portable, net::cfb8::Impl::Portable, true);
BENCHMARK_CAPTURE(openssl, Decipher_OpenSSL, true);
BENCHMARK_CAPTURE(ours, Encipher_AESNI, net::cfb8::Impl::AESNI, false);
BENCHMARK_CAPTURE(ours, Encipher_Portable, net::cfb8::Impl::Portable, false);
BENCHMARK_CAPTURE(openssl, Encipher_OpenSSL, false);

}  // namespace

BENCHMARK_MAIN();
