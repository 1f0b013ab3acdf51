// SPDX-License-Identifier: MIT
// The x86-64 length decoder over arbitrary bytes, swept the way the
// projection sweeps code: every instruction it accepts must lie within the
// bytes it was given and be at most 15 bytes long, with its relative field
// inside it. Under the sanitizers, any read past the input is a crash.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zdelta/exe/x86_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so a read past it is caught.
  const std::vector<unsigned char> code(data, data + size);
  for (size_t at = 0; at < size;) {
    zdelta::exe::Instruction insn;
    if (!zdelta::exe::DecodeInstruction(code.data() + at, size - at, &insn)) {
      if (insn.length != 0) abort();
      ++at;
      continue;
    }
    if (insn.length == 0 || insn.length > 15 || insn.length > size - at) abort();
    if (insn.kind != zdelta::exe::RelativeKind::kNone && insn.field_offset + 4u > insn.length)
      abort();
    at += insn.length;
  }
  return 0;
}
