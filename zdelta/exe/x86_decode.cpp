// SPDX-License-Identifier: MIT
#include "zdelta/exe/x86_decode.h"

namespace zdelta::exe {
namespace {

// What follows an opcode: a ModRM byte or not, and which immediate.
enum : uint8_t {
  kInvalid = 0,
  kNoOperand = 1,  // nothing follows
  kModRm = 2,      // ModRM (SIB, displacement)
  kImm8 = 4,       // one byte
  kImm16 = 8,      // two bytes
  kImmZ = 16,      // two bytes with 0x66, otherwise four
  kImmV = 32,      // eight with REX.W, two with 0x66, otherwise four
  kRel32 = 64,     // a four-byte branch displacement
  kMoffs = 128,    // an eight-byte address (four with 0x67)
};
constexpr uint8_t M = kModRm, N = kNoOperand, X = kInvalid;
constexpr uint8_t MB = kModRm | kImm8, MZ = kModRm | kImmZ, B = kImm8, Z = kImmZ;

// The one-byte opcode map in 64-bit mode. Prefixes, REX and the escapes
// (0F, VEX, EVEX) are taken apart before this table is consulted; F6 and
// F7 depend on their ModRM and are fixed up in the code.
constexpr uint8_t kOneByte[256] = {
    // 0x00
    M,
    M,
    M,
    M,
    B,
    Z,
    X,
    X,
    M,
    M,
    M,
    M,
    B,
    Z,
    X,
    X,
    // 0x10
    M,
    M,
    M,
    M,
    B,
    Z,
    X,
    X,
    M,
    M,
    M,
    M,
    B,
    Z,
    X,
    X,
    // 0x20
    M,
    M,
    M,
    M,
    B,
    Z,
    X,
    X,
    M,
    M,
    M,
    M,
    B,
    Z,
    X,
    X,
    // 0x30
    M,
    M,
    M,
    M,
    B,
    Z,
    X,
    X,
    M,
    M,
    M,
    M,
    B,
    Z,
    X,
    X,
    // 0x40 (REX, handled before)
    X,
    X,
    X,
    X,
    X,
    X,
    X,
    X,
    X,
    X,
    X,
    X,
    X,
    X,
    X,
    X,
    // 0x50
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    // 0x60: 63 movsxd; 68 push iz; 69 imul iz; 6A push ib; 6B imul ib
    X,
    X,
    X,
    M,
    X,
    X,
    X,
    X,
    Z,
    MZ,
    B,
    MB,
    N,
    N,
    N,
    N,
    // 0x70: jcc rel8
    B,
    B,
    B,
    B,
    B,
    B,
    B,
    B,
    B,
    B,
    B,
    B,
    B,
    B,
    B,
    B,
    // 0x80
    MB,
    MZ,
    X,
    MB,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    // 0x90
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    X,
    N,
    N,
    N,
    N,
    N,
    // 0xA0
    kMoffs,
    kMoffs,
    kMoffs,
    kMoffs,
    N,
    N,
    N,
    N,
    B,
    Z,
    N,
    N,
    N,
    N,
    N,
    N,
    // 0xB0
    B,
    B,
    B,
    B,
    B,
    B,
    B,
    B,
    kImmV,
    kImmV,
    kImmV,
    kImmV,
    kImmV,
    kImmV,
    kImmV,
    kImmV,
    // 0xC0: C2 ret iw; C8 enter iw ib; CA retf iw; CD int ib
    MB,
    MB,
    kImm16,
    N,
    X,
    X,
    MB,
    MZ,
    kImm16 | kImm8,
    N,
    kImm16,
    N,
    N,
    B,
    X,
    N,
    // 0xD0
    M,
    M,
    M,
    M,
    X,
    X,
    X,
    N,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    // 0xE0: loop/jrcxz rel8, in/out ib, call/jmp rel32, jmp rel8
    B,
    B,
    B,
    B,
    B,
    B,
    B,
    B,
    kRel32,
    kRel32,
    X,
    B,
    N,
    N,
    N,
    N,
    // 0xF0
    X,
    N,
    X,
    X,
    N,
    N,
    M,
    M,
    N,
    N,
    N,
    N,
    N,
    N,
    M,
    M,
};

// The 0F map.
constexpr uint8_t kTwoByte[256] = {
    // 0x00: 0D prefetch; 0F 3DNow! (ModRM, then an opcode byte)
    M,
    M,
    M,
    M,
    X,
    N,
    N,
    N,
    N,
    N,
    X,
    N,
    X,
    M,
    N,
    MB,
    // 0x10
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    // 0x20
    M,
    M,
    M,
    M,
    X,
    X,
    X,
    X,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    // 0x30: 38 and 3A are escapes, handled before
    N,
    N,
    N,
    N,
    N,
    N,
    X,
    N,
    X,
    X,
    X,
    X,
    X,
    X,
    X,
    X,
    // 0x40: cmovcc
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    // 0x50
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    // 0x60
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    // 0x70: 70-73 shuffles and shifts by ib; 77 emms
    MB,
    MB,
    MB,
    MB,
    M,
    M,
    M,
    N,
    M,
    M,
    X,
    X,
    M,
    M,
    M,
    M,
    // 0x80: jcc rel32
    kRel32,
    kRel32,
    kRel32,
    kRel32,
    kRel32,
    kRel32,
    kRel32,
    kRel32,
    kRel32,
    kRel32,
    kRel32,
    kRel32,
    kRel32,
    kRel32,
    kRel32,
    kRel32,
    // 0x90: setcc
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    // 0xA0
    N,
    N,
    N,
    M,
    MB,
    M,
    X,
    X,
    N,
    N,
    N,
    M,
    MB,
    M,
    M,
    M,
    // 0xB0
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    MB,
    M,
    M,
    M,
    M,
    M,
    // 0xC0: C2 cmpps; C4 pinsrw; C5 pextrw; C6 shufps; C8-CF bswap
    M,
    M,
    MB,
    M,
    MB,
    MB,
    MB,
    M,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    N,
    // 0xD0
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    // 0xE0
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    // 0xF0
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
    M,
};

// In the 0F map of VEX and EVEX, the opcodes that take an immediate byte.
bool VexMap1HasImm8(unsigned char op) {
  return (op >= 0x70 && op <= 0x73) || op == 0xC2 || op == 0xC4 || op == 0xC5 || op == 0xC6;
}

bool IsLegacyPrefix(unsigned char b) {
  switch (b) {
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case 0xF0:
    case 0xF2:
    case 0xF3:
      return true;
    default:
      return false;
  }
}

constexpr size_t kMaxLength = 15;

// Reads bytes with the bounds of the buffer and of an instruction checked.
class Cursor {
 public:
  Cursor(const unsigned char* code, size_t available)
      : code_(code), limit_(available < kMaxLength ? available : kMaxLength) {}
  bool Next(unsigned char* b) {
    if (pos_ >= limit_) return false;
    *b = code_[pos_++];
    return true;
  }
  bool Peek(unsigned char* b) const {
    if (pos_ >= limit_) return false;
    *b = code_[pos_];
    return true;
  }
  bool Skip(size_t n) {
    if (n > limit_ - pos_) return false;
    pos_ += n;
    return true;
  }
  size_t pos() const { return pos_; }

 private:
  const unsigned char* code_;
  size_t limit_;
  size_t pos_ = 0;
};

// The ModRM byte and what it brings (SIB, displacement); notes a
// RIP-relative displacement in `out`.
bool ReadModRm(Cursor* c, Instruction* out, unsigned char* modrm_out) {
  unsigned char modrm;
  if (!c->Next(&modrm)) return false;
  *modrm_out = modrm;
  const unsigned mod = modrm >> 6, rm = modrm & 7;
  if (mod == 3) return true;
  size_t displacement = mod == 1 ? 1 : mod == 2 ? 4 : 0;
  if (rm == 4) {
    unsigned char sib;
    if (!c->Next(&sib)) return false;
    if (mod == 0 && (sib & 7) == 5) displacement = 4;
  } else if (mod == 0 && rm == 5) {
    out->kind = RelativeKind::kRip;
    out->field_offset = static_cast<uint8_t>(c->pos());
    displacement = 4;
  }
  return c->Skip(displacement);
}

// ModRM plus `imm` immediate bytes, the rest of a VEX or EVEX instruction.
bool FinishVectorInstruction(Cursor* c, unsigned map, Instruction* out) {
  unsigned char op, modrm;
  if (!c->Next(&op)) return false;
  // vzeroupper and vzeroall have no ModRM.
  if (map == 1 && op == 0x77) return true;
  if (!ReadModRm(c, out, &modrm)) return false;
  const bool imm8 = map == 3 || (map == 1 && VexMap1HasImm8(op));
  return c->Skip(imm8 ? 1 : 0);
}

bool Decode(Cursor* c, Instruction* out) {
  bool operand16 = false, address32 = false, rex_w = false;
  unsigned char b;
  if (!c->Next(&b)) return false;
  while (IsLegacyPrefix(b)) {
    operand16 |= b == 0x66;
    address32 |= b == 0x67;
    if (!c->Next(&b)) return false;
  }
  if ((b & 0xF0) == 0x40) {
    rex_w = (b & 8) != 0;
    if (!c->Next(&b)) return false;
    // A REX prefix must come last; prefixes after it make it void.
    if (IsLegacyPrefix(b) || (b & 0xF0) == 0x40) return false;
  }

  if (b == 0xC5) {  // two-byte VEX, 0F map
    return c->Skip(1) && FinishVectorInstruction(c, 1, out);
  }
  if (b == 0xC4) {  // three-byte VEX
    unsigned char p0;
    if (!c->Next(&p0) || !c->Skip(1)) return false;
    const unsigned map = p0 & 0x1F;
    if (map < 1 || map > 3) return false;
    return FinishVectorInstruction(c, map, out);
  }
  if (b == 0x62) {  // EVEX
    unsigned char p0;
    if (!c->Next(&p0) || !c->Skip(2)) return false;
    const unsigned map = p0 & 7;
    if (map == 0 || map == 4 || map == 7) return false;
    return FinishVectorInstruction(c, map, out);
  }
  if (b == 0x8F) {  // POP r/m, unless the ModRM reg field says XOP
    unsigned char next;
    if (!c->Peek(&next) || (next & 0x38) != 0) return false;
  }

  uint8_t form;
  unsigned char modrm = 0;
  if (b == 0x0F) {
    if (!c->Next(&b)) return false;
    if (b == 0x38 || b == 0x3A) {
      const bool imm8 = b == 0x3A;
      if (!c->Next(&b) || !ReadModRm(c, out, &modrm)) return false;
      return c->Skip(imm8 ? 1 : 0);
    }
    form = kTwoByte[b];
  } else {
    form = kOneByte[b];
    // TEST r/m, imm is the only member of its group with an immediate.
    if (b == 0xF6 || b == 0xF7) {
      unsigned char next;
      if (!c->Peek(&next)) return false;
      if (((next >> 3) & 7) < 2) form |= b == 0xF6 ? kImm8 : kImmZ;
    }
  }
  if (form == kInvalid) return false;
  if ((form & kModRm) && !ReadModRm(c, out, &modrm)) return false;
  if (form & kRel32) {
    out->kind = RelativeKind::kBranch;
    out->field_offset = static_cast<uint8_t>(c->pos());
    return c->Skip(4);
  }
  size_t immediate = 0;
  if (form & kImm8) immediate += 1;
  if (form & kImm16) immediate += 2;
  if (form & kImmZ) immediate += operand16 ? 2 : 4;
  if (form & kImmV) immediate += rex_w ? 8 : operand16 ? 2 : 4;
  if (form & kMoffs) immediate += address32 ? 4 : 8;
  return c->Skip(immediate);
}

}  // namespace

bool DecodeInstruction(const unsigned char* code, size_t available, Instruction* out) {
  *out = Instruction{};
  Cursor c(code, available);
  if (!Decode(&c, out)) {
    *out = Instruction{};
    return false;
  }
  out->length = static_cast<uint8_t>(c.pos());
  return true;
}

}  // namespace zdelta::exe
