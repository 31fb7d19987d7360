// xcp_decode_c.cpp: the C++ side of xcp_decode_bench.sh: the same 13-meter XCP meter block
// decoded (fixed point, IEEE single with NaN and infinities, seconds; rounded as the layer
// rounds) per second. argv: count rounds. Prints "c <blocks per second> <count>".
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

double round_to(double v, int decimals) {
  double f = std::pow(10.0, decimals), r = std::round(std::fabs(v) * f) / f;
  return v < 0 ? -r : r;
}

double decode(const uint8_t* b, uint8_t format) {
  int32_t raw = static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
  if (format == 0xF0) return raw;
  if (format > 0xF0) return round_to(raw / std::pow(2.0, format & 0x0F), 4);
  if (format == 0xE2) return static_cast<uint32_t>(raw);
  float f;
  std::memcpy(&f, b, 4);
  if (std::isnan(f)) f = std::numeric_limits<float>::max();
  if (std::isinf(f)) f = f > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  return round_to(f, 4);
}

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? std::atol(argv[1]) : 20000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const uint8_t formats[] = {0xF8, 0xF0, 0xF0, 0xF4, 0xF4, 0x01, 0xF0, 0xE2, 0xF0, 0x01, 0xF0, 0xF8, 0x01};
  const uint32_t raws[] = {58880, 405, 450, 800, 800, 0x41D9999A, 100, 1800, 30, 0x43668000, 24, 500, 0x43660000};
  std::vector<uint8_t> block;
  for (uint32_t v : raws)
    for (int s = 0; s < 32; s += 8) block.push_back(static_cast<uint8_t>(v >> s));
  double best = 0, sink = 0;
  for (int r = 0; r < rounds; r++) {
    auto t0 = std::chrono::steady_clock::now();
    for (long n = 0; n < count; n++)
      for (size_t m = 0; m < sizeof formats; m++) sink += std::round(decode(&block[4 * m], formats[m]) * 100) / 100;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double rate = count / (s > 0 ? s : 1e-9);
    if (rate > best) best = rate;
  }
  std::printf("c %.0f %ld\n", best, count);
  return sink == 0.123 ? 1 : 0;  // keeps the work
}
