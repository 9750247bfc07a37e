// Payload paths against their bare libraries: the stream cipher against raw
// mbedtls CTR, inflation into an evbuffer against zlib's uncompress.
#include <benchmark/benchmark.h>

#include "Ratios.h"
#include <event2/buffer.h>
#include <mbedtls/aes.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app_interface/utils_cipher.h"
#include "framework/Util.h"

namespace {

// The 1048576 bytes of kTotal make 748 full pieces and a last one of 1376 bytes, hence the
// std::min in both cipher loops.
constexpr size_t kPiece = 1400;  // one datagram's worth, as the relay sees it
constexpr size_t kTotal = 1 << 20;

void StreamCipher(benchmark::State& state) {
  std::vector<uint8_t> buf(kTotal, 0x5a);
  // Set up once outside the timed loop, so only the updates are measured, as with the key schedule
  // in RawMbedtlsCtr.
  utils_stream_cipher_t* ctx = utils_stream_cipher_init("PPCS-017843-TKRNL", "1734579600123");
  for (auto _ : state) {
    for (size_t at = 0; at < kTotal; at += kPiece) {
      size_t n = std::min(kPiece, kTotal - at);
      utils_stream_cipher_update(ctx, n, buf.data() + at, buf.data() + at);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  utils_stream_cipher_stop(ctx);
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void RawMbedtlsCtr(benchmark::State& state) {
  std::vector<uint8_t> buf(kTotal, 0x5a);
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  // Fifteen characters and the terminating zero fill the 16 bytes that a 128-bit key needs.
  const uint8_t key[16] = "66e5816235c2fa5";
  mbedtls_aes_setkey_enc(&aes, key, 128);
  uint8_t counter[16] = {0}, block[16];
  // off, counter and block carry the keystream position between calls and must stay together. A
  // 1400-byte piece is 87 blocks and 8 bytes, so the next call starts with the 8 bytes left in
  // block.
  size_t off = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < kTotal; at += kPiece) {
      size_t n = std::min(kPiece, kTotal - at);
      mbedtls_aes_crypt_ctr(&aes, n, &off, counter, block, buf.data() + at, buf.data() + at);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  mbedtls_aes_free(&aes);
  state.SetBytesProcessed(state.iterations() * kTotal);
}

// wbits selects the wrapper: both callers pass 15, which yields a zlib stream, the format
// uncompress expects.
std::string gzipBody(int wbits) {
  std::string plain;
  for (size_t i = 0; plain.size() < kTotal; ++i) plain += "{\"seq\":" + std::to_string(i) + ",\"v\":\"abcdef\"},";
  // The loop stops at or past kTotal, so this cuts the text to the exact size, possibly in the
  // middle of a record.
  plain.resize(kTotal);
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, wbits, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case lets a single deflate call with Z_FINISH complete the stream; the
  // resize below trims it to the real length.
  std::string out(deflateBound(&zs, plain.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(&plain[0]);
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void Inflate(benchmark::State& state) {
  std::string body = gzipBody(15);
  evbuffer* in = evbuffer_new();
  evbuffer_add(in, body.data(), body.size());
  for (auto _ : state) {
    // A new output buffer for each pass puts its allocation and release inside the timing, whereas
    // RawUncompress reuses one vector.
    evbuffer* out = evbuffer_new();
    int rc = p2p::compress::inflate(in, out);
    benchmark::DoNotOptimize(rc);
    evbuffer_free(out);
  }
  evbuffer_free(in);
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void RawUncompress(benchmark::State& state) {
  std::string body = gzipBody(15);
  std::vector<Bytef> out(kTotal);
  for (auto _ : state) {
    // uncompress reads the capacity from len and overwrites it with the size produced, so it is
    // set again on each pass.
    uLongf len = out.size();
    int rc = uncompress(out.data(), &len, reinterpret_cast<const Bytef*>(body.data()), body.size());
    benchmark::DoNotOptimize(rc);
  }
  // Counts plain bytes rather than compressed ones, as Inflate does, so the two rates compare
  // directly.
  state.SetBytesProcessed(state.iterations() * kTotal);
}

BENCHMARK(StreamCipher);
BENCHMARK(RawMbedtlsCtr);
BENCHMARK(Inflate);
BENCHMARK(RawUncompress);


}  // namespace

// The names must equal the registered function names; a pair with a side that did not run, for
// example under a filter, prints no ratio.
int main(int argc, char** argv) { return bench::runWithRatios(argc, argv, {{"StreamCipher", "RawMbedtlsCtr"}, {"Inflate", "RawUncompress"}}); }
