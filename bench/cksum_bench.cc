// Throughput of the table-driven CRC against the bit-by-bit definition.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "vellum/cksum.h"

namespace {

const std::string& buffer() {
  static const std::string data = [] {
    std::mt19937 rng(1);
    std::string s(1 << 20, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  }();
  return data;
}

template <uint32_t (*Update)(uint32_t, std::string_view)>
void BM_Cksum(benchmark::State& state) {
  const std::string& data = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(Update(0, data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

BENCHMARK(BM_Cksum<vellum::cksumUpdate>)->Name("cksumUpdate/1MiB");
BENCHMARK(BM_Cksum<vellum::cksumUpdateBitwise>)->Name("cksumUpdateBitwise/1MiB");

}  // namespace
