// SPDX-License-Identifier: MIT
// Two versions of one program for the executable-aware patch: 1200 small
// functions that call one another and read a table, so the code holds
// thousands of relative calls and RIP-relative loads. The second version
// grows a few functions spread over the code, so every reference that
// crosses one of them changes, each by its own amount, the way code that
// did not change shifts between two real releases.
#include <cstdio>
#include <cstdlib>

namespace {

unsigned table[1024];

#ifdef PROGRAM_V2
constexpr bool kV2 = true;
#else
constexpr bool kV2 = false;
#endif

[[gnu::noinline]] unsigned Spread(unsigned x, unsigned rounds) {
  for (unsigned i = 0; i < rounds; ++i) x = (x << 5 | x >> 27) ^ table[(x + i) % 1024] ^ i;
  return x;
}

template <int C, int N>
[[gnu::noinline]] unsigned Step(unsigned x) {
  if constexpr (N == 0) {
    return x + C;
  } else {
    if constexpr (kV2 && (N == 60 * (C + 1) || N == 40 * (C + 1) + 7)) x = Spread(x, N);
    if constexpr (N % 8 == 0) x ^= Step<(C + 1) % 4, N / 2>(x);
    return Step<C, N - 1>(x * 3 + table[(N + C) % 1024]) ^ static_cast<unsigned>(N);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (unsigned i = 0; i < 1024; ++i) table[i] = i * 40503u;
  const unsigned seed = argc > 1 ? static_cast<unsigned>(strtoul(argv[1], nullptr, 10)) : 1;
  printf("%s %u\n", kV2 ? "v2" : "v1",
         Step<0, 300>(seed) ^ Step<1, 300>(seed + 1) ^ Step<2, 300>(seed + 2) ^
             Step<3, 300>(seed + 3));
  return 0;
}
