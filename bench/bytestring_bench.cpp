// bytestring_bench.cpp: throughput of the byte string crossing (rk2::pushBytes / rk2::getBytes)
// for a 1 MB string, plain ASCII and all byte values 0-255, on a plain Duktape heap, and of the
// pure conversions of engine text (bytes, UTF-16 code units).
// Throughput is reported by Google Benchmark as bytes_per_second over the 1 MB of bytes.
//
// usage: bytestring_bench [--benchmark_filter=...] [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>
#include <duktape.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bytestring.h"

namespace {

constexpr size_t kSize = 1024 * 1024;

std::string makeAscii() {
  std::string s(kSize, '\0');
  for (size_t i = 0; i < kSize; i++) s[i] = static_cast<char>(0x20 + (i * 7 + i / 97) % 95);  // printable
  return s;
}

std::string makeAllBytes() {
  std::string s(kSize, '\0');
  for (size_t i = 0; i < kSize; i++) s[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);  // every value 0-255
  return s;
}

const std::string& input(bool allBytes) {
  static const std::string ascii = makeAscii();
  static const std::string all = makeAllBytes();
  return allBytes ? all : ascii;
}

// One heap for the whole run; each iteration leaves the stack as it found it.
duk_context* heap() {
  static duk_context* ctx = [] {
    duk_context* c = duk_create_heap_default();
    if (!c) {
      std::fprintf(stderr, "cannot create a Duktape heap\n");
      std::exit(1);
    }
    return c;
  }();
  return ctx;
}

// Native bytes -> engine string (the string is dropped again each iteration).
void BM_PushBytes(benchmark::State& state) {
  const std::string& data = input(state.range(0) != 0);
  duk_context* ctx = heap();
  for (auto _ : state) {
    rk2::pushBytes(ctx, data);
    duk_pop(ctx);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  state.SetLabel(state.range(0) ? "bytes 0-255" : "ascii");
}

// Engine string -> native bytes.
void BM_GetBytes(benchmark::State& state) {
  const std::string& data = input(state.range(0) != 0);
  duk_context* ctx = heap();
  rk2::pushBytes(ctx, data);
  if (rk2::getBytes(ctx, -1) != data) {
    state.SkipWithError("round trip changed the bytes");
    duk_pop(ctx);
    return;
  }
  for (auto _ : state) {
    std::string out = rk2::getBytes(ctx, -1);
    benchmark::DoNotOptimize(out.data());
  }
  duk_pop(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  state.SetLabel(state.range(0) ? "bytes 0-255" : "ascii");
}

// The pure conversions, without the engine's string interning.
void BM_BytesToInternal(benchmark::State& state) {
  const std::string& data = input(state.range(0) != 0);
  for (auto _ : state) {
    std::string s = rk2::bytesToInternal(data.data(), data.size());
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  state.SetLabel(state.range(0) ? "bytes 0-255" : "ascii");
}

void BM_InternalToBytes(benchmark::State& state) {
  const std::string& data = input(state.range(0) != 0);
  std::string internal = rk2::bytesToInternal(data.data(), data.size());
  for (auto _ : state) {
    std::string s = rk2::internalToBytes(internal.data(), internal.size());
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  state.SetLabel(state.range(0) ? "bytes 0-255" : "ascii");
}

// Engine text <-> UTF-16 code units (the module table's character strings).
void BM_InternalToChars(benchmark::State& state) {
  const std::string& data = input(state.range(0) != 0);
  std::string internal = rk2::bytesToInternal(data.data(), data.size());
  for (auto _ : state) {
    std::vector<uint16_t> chars = rk2::internalToChars(internal.data(), internal.size());
    benchmark::DoNotOptimize(chars.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  state.SetLabel(state.range(0) ? "bytes 0-255" : "ascii");
}

void BM_CharsToInternal(benchmark::State& state) {
  const std::string& data = input(state.range(0) != 0);
  std::vector<uint16_t> chars(data.begin(), data.end());
  for (uint16_t& c : chars) c = static_cast<unsigned char>(c) ? static_cast<unsigned char>(c) : 1;  // no NUL
  chars.push_back(0);
  for (auto _ : state) {
    std::string s = rk2::charsToInternal(chars.data());
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  state.SetLabel(state.range(0) ? "bytes 0-255" : "ascii");
}

BENCHMARK(BM_PushBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BytesToInternal)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InternalToBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InternalToChars)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CharsToInternal)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
