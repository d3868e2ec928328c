// Throughput of each cksum kernel the CPU supports (the slicing-by-8 table and
// the carry-less-multiply folds) on buffers of a few sizes, and of the
// bit-by-bit definition.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "vellum/cksum.h"

namespace {

using vellum::CksumKernel;

// Times checksum code over prefixes of one shared block of 1 MiB, filled once from a fixed seed,
// so that each benchmark reads the same bytes in each run. The entries are registered while the
// program's statics are initialized, before main starts. Supported kernels get their own entries,
// and the dispatched one is labelled with the kernel in use.
const std::string& buffer() {
  static const std::string data = [] {
    std::mt19937 rng(1);
    std::string s(1 << 20, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  }();
  return data;
}

void BM_Kernel(benchmark::State& state, CksumKernel kernel) {
  // substr stops at the end of the block, so a size above 1 << 20 would still read 1 MiB; the byte
  // count therefore comes from data.size(), not from the argument.
  const std::string_view data = std::string_view(buffer()).substr(0, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(vellum::cksumUpdateWith(kernel, 0, data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

void BM_Dispatched(benchmark::State& state) {
  const std::string_view data = std::string_view(buffer()).substr(0, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(vellum::cksumUpdate(0, data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
  state.SetLabel(vellum::cksumKernelName(vellum::cksumKernelInUse()));
}

void BM_Bitwise(benchmark::State& state) {
  // Takes the whole block whatever the argument says, so the Arg given at registration only labels
  // the run and must match the block's size.
  const std::string& data = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(vellum::cksumUpdateBitwise(0, data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {16, 32, 64, 128, 256, 4096, 65536, 1 << 20}) b->Arg(n);
}

const bool registered = [] {
  for (CksumKernel k : {CksumKernel::kTable, CksumKernel::kPclmul, CksumKernel::kVpclmulAvx2,
                        CksumKernel::kVpclmulAvx512}) {
    // An unsupported kernel gets no entry, so the list of results can differ between machines.
    if (!vellum::cksumKernelSupported(k)) continue;
    benchmark::RegisterBenchmark((std::string("cksum/") + vellum::cksumKernelName(k)).c_str(),
                                 BM_Kernel, k)
        ->Apply(sizes);
  }
  benchmark::RegisterBenchmark("cksum/dispatched", BM_Dispatched)->Apply(sizes);
  benchmark::RegisterBenchmark("cksum/bitwise", BM_Bitwise)->Arg(1 << 20);
  return true;
}();

}  // namespace
