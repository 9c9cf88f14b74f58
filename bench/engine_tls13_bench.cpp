// The TLS 1.3 record layer on one core, both ways (seal as the client, open as the server would),
// for each suite this client runs: the per-byte cost of every stream through the VLESS outbound,
// which after its first padded writes adds no framing of its own to a TCP flow. The second group
// adds the Vision framing of a padded write for comparison.

#include <benchmark/benchmark.h>

#include <vector>

#include "engine/tls13/client.hpp"
#include "engine/tls13/crypto.hpp"
#include "engine/vless/vision.hpp"

namespace {

using namespace ovrim::engine;

void seal_open(benchmark::State& state, std::uint16_t suite_id, bool vision) {
  const auto* suite = tls13::find_suite(suite_id);
  const std::vector<std::uint8_t> secret(suite->hash_size, 0x42);
  tls13::RecordCipher sealer(*suite, secret);
  tls13::RecordCipher opener(*suite, secret);
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> data(size, 0x61);
  std::vector<std::uint8_t> record;
  std::vector<std::uint8_t> framed;
  for (auto _ : state) {
    record.clear();
    std::span<const std::uint8_t> content(data);
    if (vision) {
      framed.clear();
      vless::append_vision_frame(framed, nullptr, vless::VisionCommand::kContinue,
                                 content.first(std::min(content.size(), vless::kVisionMaxContent)),
                                 64);
      content = framed;
    }
    sealer.seal(tls13::kApplicationData,
                content.first(std::min<std::size_t>(content.size(), 16384)), record);
    std::size_t length = 0;
    std::uint8_t type = 0;
    const bool ok = opener.open(std::span<const std::uint8_t>(record).first(5),
                                std::span<std::uint8_t>(record).subspan(5), length, type);
    if (!ok) state.SkipWithError("a record did not open");
    benchmark::DoNotOptimize(length);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::min<std::size_t>(size, 16384)));
}

void BM_Aes128Gcm(benchmark::State& s) { seal_open(s, tls13::kAes128GcmSha256, false); }
void BM_Chacha20Poly1305(benchmark::State& s) {
  seal_open(s, tls13::kChacha20Poly1305Sha256, false);
}
void BM_Aes128GcmVisionFrame(benchmark::State& s) { seal_open(s, tls13::kAes128GcmSha256, true); }
void BM_Chacha20Poly1305VisionFrame(benchmark::State& s) {
  seal_open(s, tls13::kChacha20Poly1305Sha256, true);
}

BENCHMARK(BM_Aes128Gcm)->Arg(1400)->Arg(8000)->Arg(16384);
BENCHMARK(BM_Chacha20Poly1305)->Arg(1400)->Arg(8000)->Arg(16384);
BENCHMARK(BM_Aes128GcmVisionFrame)->Arg(1400)->Arg(8000);
BENCHMARK(BM_Chacha20Poly1305VisionFrame)->Arg(1400)->Arg(8000);

}  // namespace

BENCHMARK_MAIN();
