// SPDX-License-Identifier: MIT
// Lengths of x86-64 instructions, and where their 32-bit relative fields
// sit: enough to find the targets of direct calls and jumps and of
// RIP-relative operands in a stream of machine code, not a disassembler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zdelta::exe {

enum class RelativeKind : uint8_t {
  kNone,
  kBranch,  // rel32 of call, jmp or jcc
  kRip,     // disp32 of a RIP-relative memory operand
};

struct Instruction {
  uint8_t length = 0;
  RelativeKind kind = RelativeKind::kNone;
  // Where the 32-bit field starts, from the first byte of the instruction;
  // its value is relative to the end of the instruction.
  uint8_t field_offset = 0;
};

// Decodes the instruction at `code` (at most `available` bytes readable) as
// 64-bit mode does. False for an opcode that is invalid in 64-bit mode or
// not known here, an instruction longer than 15 bytes, or one that runs
// past `available`; nothing past `available` is read.
[[nodiscard]] bool DecodeInstruction(const unsigned char* code, size_t available, Instruction* out);

}  // namespace zdelta::exe
