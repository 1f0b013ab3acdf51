// SPDX-License-Identifier: MIT
// The x86-64 length decoder: hand-assembled instructions of every form it
// tells apart, the inputs it must refuse, and agreement with objdump on
// the code of real programs on this machine.
#include "zdelta/exe/x86_decode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "zdelta/exe/elf_image.h"

namespace {

using zdelta::exe::DecodeInstruction;
using zdelta::exe::Instruction;
using zdelta::exe::RelativeKind;
using Bytes = std::vector<unsigned char>;

// Tests the x86-64 length decoder DecodeInstruction three ways: a parameterized table of
// hand-assembled encodings checked for length, kind of relative field and that field's offset; a
// list of byte strings it must refuse; and a comparison with objdump's disassembly of real
// programs. For the comparison, objdump runs through popen, its listing is parsed into a map keyed
// by address, and each address is turned into a file offset by the ElfImage that ReadElfImage
// builds before decoding there. That test skips when objdump is missing, and it needs at least two
// programs with 1000 or more listed instructions.
struct DecodeCase {
  const char* what;
  Bytes code;
  uint8_t length;
  RelativeKind kind;
  // Offset from the instruction's first byte to its 4-byte relative field, checked only when kind
  // is not kNone; for je rel32 the two opcode bytes 0F 84 put it at 2.
  uint8_t field_offset;
};

constexpr auto kNone = RelativeKind::kNone;
constexpr auto kBranch = RelativeKind::kBranch;
constexpr auto kRip = RelativeKind::kRip;

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, LengthAndRelativeField) {
  const DecodeCase& c = GetParam();
  Instruction insn;
  ASSERT_TRUE(DecodeInstruction(c.code.data(), c.code.size(), &insn)) << c.what;
  EXPECT_EQ(insn.length, c.length) << c.what;
  EXPECT_EQ(insn.kind, c.kind) << c.what;
  if (c.kind != kNone) {
    EXPECT_EQ(insn.field_offset, c.field_offset) << c.what;
  }
  // The whole instruction is all it needs: one byte less is refused.
  EXPECT_FALSE(DecodeInstruction(c.code.data(), c.length - 1u, &insn)) << c.what;
}

// Each encoding is exactly as long as its expected length.
INSTANTIATE_TEST_SUITE_P(
    Forms, DecodeTest,
    testing::Values(
        DecodeCase{"nop", {0x90}, 1, kNone, 0},
        DecodeCase{"mov rbp,rsp", {0x48, 0x89, 0xE5}, 3, kNone, 0},
        DecodeCase{"mov rax,imm64", {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10, kNone, 0},
        DecodeCase{"mov eax,imm32", {0xB8, 1, 2, 3, 4}, 5, kNone, 0},
        DecodeCase{"mov ax,imm16", {0x66, 0xB8, 1, 2}, 4, kNone, 0},
        DecodeCase{"call rel32", {0xE8, 1, 2, 3, 4}, 5, kBranch, 1},
        DecodeCase{"jmp rel32", {0xE9, 1, 2, 3, 4}, 5, kBranch, 1},
        DecodeCase{"je rel32", {0x0F, 0x84, 1, 2, 3, 4}, 6, kBranch, 2},
        DecodeCase{"jmp rel8", {0xEB, 5}, 2, kNone, 0},
        DecodeCase{"lea rax,[rip+d]", {0x48, 0x8D, 0x05, 1, 2, 3, 4}, 7, kRip, 3},
        DecodeCase{"cmp dword [rip+d],imm8", {0x83, 0x3D, 1, 2, 3, 4, 5}, 7, kRip, 2},
        DecodeCase{"mov dword [rip+d],imm32", {0xC7, 0x05, 1, 2, 3, 4, 5, 6, 7, 8}, 10, kRip, 2},
        DecodeCase{"mov word [rip+d],imm16", {0x66, 0xC7, 0x05, 1, 2, 3, 4, 5, 6}, 9, kRip, 3},
        DecodeCase{"test byte [rip+d],imm8", {0xF6, 0x05, 1, 2, 3, 4, 1}, 7, kRip, 2},
        DecodeCase{"neg eax (F7 without immediate)", {0xF7, 0xD8}, 2, kNone, 0},
        DecodeCase{"test eax,imm32", {0xF7, 0xC0, 1, 2, 3, 4}, 6, kNone, 0},
        DecodeCase{"mov eax,[rsp] (SIB)", {0x8B, 0x04, 0x24}, 3, kNone, 0},
        DecodeCase{"mov eax,[abs32] (SIB, no base)", {0x8B, 0x04, 0x25, 1, 2, 3, 4}, 7, kNone, 0},
        DecodeCase{"mov eax,[rsp+8]", {0x8B, 0x44, 0x24, 8}, 4, kNone, 0},
        DecodeCase{"mov eax,[rax+disp32]", {0x8B, 0x80, 1, 2, 3, 4}, 6, kNone, 0},
        DecodeCase{"mov eax,moffs64", {0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, 9, kNone, 0},
        DecodeCase{"mov eax,moffs32", {0x67, 0xA1, 1, 2, 3, 4}, 6, kNone, 0},
        DecodeCase{"ret imm16", {0xC2, 8, 0}, 3, kNone, 0},
        DecodeCase{"enter", {0xC8, 0x10, 0, 0}, 4, kNone, 0},
        DecodeCase{"endbr64", {0xF3, 0x0F, 0x1E, 0xFA}, 4, kNone, 0},
        DecodeCase{"nopw", {0x66, 0x0F, 0x1F, 0x84, 0, 0, 0, 0, 0}, 9, kNone, 0},
        DecodeCase{"bt eax,imm8", {0x0F, 0xBA, 0xE0, 3}, 4, kNone, 0},
        DecodeCase{
            "lock cmpxchg [rip+d],rcx", {0xF0, 0x48, 0x0F, 0xB1, 0x0D, 1, 2, 3, 4}, 9, kRip, 5},
        DecodeCase{"pshufb (0F 38)", {0x66, 0x0F, 0x38, 0x00, 0xC1}, 5, kNone, 0},
        DecodeCase{"palignr (0F 3A, imm8)", {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 8}, 6, kNone, 0},
        DecodeCase{"vzeroupper (no ModRM)", {0xC5, 0xF8, 0x77}, 3, kNone, 0},
        DecodeCase{"vmovdqa ymm0,[rip+d]", {0xC5, 0xFD, 0x6F, 0x05, 1, 2, 3, 4}, 8, kRip, 4},
        DecodeCase{"vpshufd (VEX 0F, imm8)", {0xC5, 0xF9, 0x70, 0xC1, 0x1B}, 5, kNone, 0},
        DecodeCase{"vinsertf128 (VEX 0F3A)", {0xC4, 0xE3, 0x7D, 0x18, 0xC1, 1}, 6, kNone, 0},
        DecodeCase{"vmovups zmm0,[rip+d] (EVEX)",
                   {0x62, 0xF1, 0x7C, 0x48, 0x10, 0x05, 1, 2, 3, 4},
                   10,
                   kRip,
                   6},
        DecodeCase{"fourteen prefixes",
                   Bytes{0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                         0x66, 0x66, 0x90},
                   15, kNone, 0}));

// Besides returning false, each refusal must leave insn.length at 0, so a caller cannot use a
// stale length from a failed decode.
TEST(DecodeRefusal, InvalidOrIncompleteInstructions) {
  const struct {
    const char* what;
    Bytes code;
  } cases[] = {
      {"push es, invalid in 64-bit mode", {0x06}},
      {"prefix after REX", {0x48, 0x66, 0x90}},
      {"truncated rel32", {0xE8, 1, 2, 3}},
      {"sixteen bytes",
       [] {
         // Fifteen operand-size prefixes and a nop make 16 bytes, one past the 15 the "fourteen
         // prefixes" case reaches and is accepted at.
         Bytes b(15, 0x66);
         b.push_back(0x90);
         return b;
       }()},
      {"XOP", {0x8F, 0xC8, 0x78, 0xC2, 0xC1, 1}},
      {"VEX map 0", {0xC4, 0xE0, 0x7D, 0x18, 0xC1, 1}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    Instruction insn;
    EXPECT_FALSE(DecodeInstruction(c.code.data(), c.code.size(), &insn)) << c.what;
    EXPECT_EQ(insn.length, 0) << c.what;
  }
}

Bytes ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A path that cannot be opened yields empty bytes rather than an error.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Returns the command's standard output only; if popen fails the result is empty, which the
// objdump check reads as "not installed".
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// objdump's reading of a program's .text: per instruction address, its
// length, whether objdump could decode it, and the target objdump prints
// for a branch or RIP-relative operand.
struct Listed {
  // Number of encoded bytes objdump printed for the instruction.
  uint64_t length = 0;
  bool bad = false;
  bool rip = false;
  std::string text;
};

std::map<uint64_t, Listed> ObjdumpText(const std::string& path) {
  const std::string listing =
      RunCommand("objdump -d -j .text --insn-width=16 '" + path + "' 2>/dev/null");
  std::map<uint64_t, Listed> insns;
  // Captures the hex address, the byte list (each byte followed by one space) and the rest of the
  // line; --insn-width=16 keeps every byte of an instruction on its one line.
  static const std::regex line(R"(^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t?(.*)$)");
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::smatch m;
    const std::string text = listing.substr(start, end - start);
    if (std::regex_match(text, m, line)) {
      Listed l;
      // Each byte is printed as "xx ", three characters, so "e8 01 02 03 04 " (15 characters)
      // gives a length of 5.
      l.length = m[2].str().size() / 3;
      l.text = m[3].str();
      l.bad = l.text.find("(bad)") != std::string::npos;
      l.rip = l.text.find("(%rip)") != std::string::npos;
      // A later line with the same address replaces the earlier entry.
      insns[std::stoull(m[1].str(), nullptr, 16)] = l;
    }
    start = end + 1;
  }
  return insns;
}

// The decoder agrees with objdump on every instruction objdump decodes in
// the .text of a few real programs: its length, and a RIP-relative operand
// wherever objdump shows one.
TEST(DecodeAgainstObjdump, RealPrograms) {
  if (RunCommand("command -v objdump").empty()) GTEST_SKIP() << "objdump is not installed";
  int programs = 0;
  for (const char* path : {"/usr/bin/objdump", "/usr/bin/bash", "/proc/self/exe"}) {
    // readlink resolves the test binary's own path so that objdump, a separate process, opens the
    // same file that ReadWhole reads; -n drops the trailing newline.
    const std::string file =
        path == std::string("/proc/self/exe") ? RunCommand("readlink -n /proc/self/exe") : path;
    const Bytes bytes = ReadWhole(file);
    zdelta::exe::ElfImage image;
    // Files that are not readable as an ELF image, or that list fewer than 1000 instructions, are
    // skipped and not counted.
    if (!zdelta::exe::ReadElfImage(bytes, &image)) continue;
    const std::map<uint64_t, Listed> listed = ObjdumpText(file);
    if (listed.size() < 1000) continue;
    ++programs;
    size_t compared = 0, mismatches = 0;
    for (const auto& [address, l] : listed) {
      // Bytes objdump marks "(bad)" are not compared, so the decoder's verdict on them is untested
      // here.
      if (l.bad) continue;
      const std::optional<uint64_t> offset = image.OffsetOf(address);
      // Every address objdump lists in .text must map to a file offset in the image.
      ASSERT_TRUE(offset) << std::hex << address;
      Instruction insn;
      const bool ok = DecodeInstruction(bytes.data() + *offset, bytes.size() - *offset, &insn);
      ++compared;
      // A rel32 branch is a call or a jump to objdump too.
      const bool branch_listed = l.text.rfind("call", 0) == 0 || l.text.rfind("j", 0) == 0 ||
                                 l.text.rfind("bnd j", 0) == 0 || l.text.rfind("notrack j", 0) == 0;
      // A mismatch is a failed decode, a length difference, disagreement about a RIP-relative
      // operand either way, or a branch that objdump does not list as a call or jump.
      if (!ok || insn.length != l.length || (insn.kind == kRip) != l.rip ||
          (insn.kind == kBranch && !branch_listed)) {
        // All mismatches are counted, but only the first ten per program are printed.
        if (++mismatches <= 10) {
          ADD_FAILURE() << file << " at 0x" << std::hex << address << ": objdump " << std::dec
                        << l.length << " bytes '" << l.text << "', decoder "
                        << (ok ? int(insn.length) : -1) << " kind " << int(insn.kind);
        }
      }
    }
    EXPECT_EQ(mismatches, 0u) << file << ": of " << compared;
    EXPECT_GT(compared, 1000u) << file;
  }
  // Of the three candidates, at least two must have been usable and compared.
  EXPECT_GE(programs, 2);
}

}  // namespace
