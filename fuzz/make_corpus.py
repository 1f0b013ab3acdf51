#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpora of the fuzz targets from the project's own tools.

    fuzz/make_corpus.py BUILD_DIR

Archives and patches come from BUILD_DIR/bin/update_kit (the tests' own
archive builder with libbz2 compression, and their ZDELTA10 encoder);
archives of xz and zstd items from BUILD_DIR/bin/kab; texts
are the manifests, INI files and version strings the updater is meant to
read; journals and previous-version records are those a real update (killed
under BUILD_DIR/bin/kill_at) leaves. Run once; the results are committed
under fuzz/corpus/<target>/.
Inputs that once crashed a target are kept there too (named crash-*), so do
not delete the directories before running this.
"""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "faults"))
import harness  # noqa: E402


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def read(path):
    with open(path, "rb") as f:
        return f.read()


def make_archives(kit, scratch):
    files = {
        "manifest": b'type "partial"\nadd "a.txt"\npatch "b.patch" "b.bin"\nremove "old"\n',
        "a.txt": b"hello\n" * 20,
        "empty": b"",
        "bin": bytes(range(256)) * 4,
    }
    for name, data in files.items():
        with open(os.path.join(scratch, name), "wb") as f:
            f.write(data)
    f = lambda name: os.path.join(scratch, name)  # noqa: E731
    archives = {
        "one-item": ("release", "1.0", [f"updatev2.manifest={f('manifest')}"]),
        "several": ("beta", "2.0b1", [f"updatev2.manifest={f('manifest')}",
                                      f"a.txt={f('a.txt')}", f"dir/empty={f('empty')}",
                                      f"dir/sub/bin={f('bin')}"]),
        "same-bucket": ("release", "1.0", [f"a={f('a.txt')}", f"a={f('bin')}"]),
        "long-info": ("c" * 63, "9" * 31, [f"update.manifest={f('manifest')}"]),
    }
    for name, (channel, version, items) in archives.items():
        out = os.path.join(scratch, name + ".kab")
        subprocess.run([kit, "archive", out, channel, version] + items, check=True)
        write("archive", name, read(out))
        write("product_info", name, read(out))


def make_codec_archives(build, scratch):
    """Archives whose items are xz (one with the x86 branch filter) and zstd
    streams, as `kab create --compress` writes them."""
    kab = os.path.join(build, "bin", "kab")
    tree = os.path.join(scratch, "codec-tree")
    os.makedirs(tree, exist_ok=True)
    files = {
        "updatev2.manifest": b'type "complete"\nadd "a.txt"\nadd "bin"\n',
        "a.txt": b"hello\n" * 20,
        "bin": bytes(range(256)) * 4,
        # A minimal x86-64 ELF header and some calls, for the branch filter.
        "prog": b"\x7fELF\x02\x01\x01" + bytes(9) + b"\x02\x00\x3e\x00" + bytes(44)
                + b"\xe8\x10\x00\x00\x00\x90" * 40,
    }
    for name, data in files.items():
        with open(os.path.join(tree, name), "wb") as f:
            f.write(data)
    for codec in ("xz", "zstd"):
        out = os.path.join(scratch, codec + ".kab")
        subprocess.run([kab, "create", "--compress", codec, out] + list(files), cwd=tree,
                       check=True)
        write("archive", codec + "-items", read(out))


def make_patches(kit, scratch):
    pairs = {
        "grow": (b"abcdefgh" * 30, b"abcdXfgh" * 30 + b"tail"),
        "shrink": (bytes(range(200)), bytes(range(100))),
        "from-empty": (b"", b"new file"),
        "to-empty": (b"old file", b""),
    }
    for name, (old, new) in pairs.items():
        paths = [os.path.join(scratch, name + suffix) for suffix in (".old", ".new", ".patch")]
        for path, data in zip(paths, (old, new)):
            with open(path, "wb") as out:
                out.write(data)
        subprocess.run([kit, "patch"] + paths, check=True)
        write("patch", name, read(paths[2]))


def make_delta_pairs():
    """Inputs of the delta round trip: a flags byte (1: compressed patch), the
    old file's length as two little-endian bytes, then old and new back to
    back."""
    program = bytes((i * 7 + i // 256) % 256 for i in range(3000))
    pairs = {
        "edit": (0, b"abcdefgh" * 40, b"abcdXfgh" * 40 + b"tail"),
        "edit-compressed": (1, b"abcdefgh" * 40, b"abcdXfgh" * 40 + b"tail"),
        "shifted-code": (1, program, program[:1000] + b"inserted" + program[1000:2500]),
        "moved-blocks": (0, program, program[2000:] + program[:2000]),
        "from-empty": (0, b"", b"new file"),
        "to-empty": (1, b"old file", b""),
    }
    for name, (flags, old, new) in pairs.items():
        write("delta_roundtrip", name,
              bytes([flags]) + len(old).to_bytes(2, "little") + old + new)


def elf_file(text, data=b"", rela=(), relr=(), bss=0x100):
    """A small x86-64 ELF file: one PT_LOAD of the whole file at 0x400000,
    .text at 0x100, .data, .rela.dyn and .relr.dyn after it, then five
    section headers (as tests/support/elf_builder.cpp lays it out)."""
    import struct
    base, text_at = 0x400000, 0x100
    data_at = (text_at + len(text) + 7) & ~7
    rela_at = (data_at + len(data) + 7) & ~7
    relr_at = rela_at + 24 * len(rela)
    sh_at = relr_at + 8 * len(relr)
    size = sh_at + 5 * 64
    b = bytearray(size)
    b[0:7] = b"\x7fELF\x02\x01\x01"
    struct.pack_into("<HHIQQQIHHHHHH", b, 16, 3, 62, 1, 0, 64, sh_at, 0, 64, 56, 1, 64, 5, 0)
    struct.pack_into("<IIQQQQQQ", b, 64, 1, 7, 0, base, base, size, size + bss, 0x1000)
    b[text_at:text_at + len(text)] = text
    b[data_at:data_at + len(data)] = data
    for i, (address, kind, addend) in enumerate(rela):
        struct.pack_into("<QQQ", b, rela_at + 24 * i, address, kind, addend)
    for i, entry in enumerate(relr):
        struct.pack_into("<Q", b, relr_at + 8 * i, entry)
    for i, (kind, flags, at, length, entsize) in enumerate(
            [(1, 6, text_at, len(text), 0), (1, 3, data_at, len(data), 0),
             (4, 2, rela_at, 24 * len(rela), 24), (19, 2, relr_at, 8 * len(relr), 8)]):
        struct.pack_into("<IIQQQQIIQQ", b, sh_at + 64 * (i + 1), 0, kind, flags, base + at, at,
                         length, 0, 0, 0, entsize)
    return bytes(b)


def calls(count, inserted):
    """Code of `count` calls into functions past them, `inserted` int3 bytes
    in the middle, then the functions."""
    import struct
    functions = 5 * count + inserted + 16
    code = bytearray()
    for i in range(count):
        if i == count // 2:
            code += b"\xcc" * inserted
        code += b"\xe8" + struct.pack("<i", functions + (i % 8) * 16 - (len(code) + 5))
    return bytes(code) + b"\xc3" * 128


def make_exe_inputs():
    """Seeds of the x86-64 decoder, the ELF reader and the ZDELTX10 form of
    the delta round trip (flags bit 1: the two files become ELF code)."""
    code = (b"\xe8\x10\x00\x00\x00" b"\x48\x8d\x05\x20\x00\x00\x00" b"\x0f\x84\x00\x01\x00\x00"
            b"\xc5\xfd\x6f\x05\x00\x10\x00\x00" b"\x62\xf1\x7c\x48\x10\x05\x00\x00\x00\x00"
            b"\x66\x0f\x3a\x0f\xc1\x08" b"\xf3\x0f\x1e\xfa" b"\x48\xb8" + bytes(range(8)) +
            b"\xf6\x05\x00\x00\x00\x00\x01" b"\xa1" + bytes(8) + b"\x90\xc3")
    write("x86_decode", "forms", code)
    write("x86_decode", "calls", calls(64, 0))
    base = 0x400000
    write("elf", "code", elf_file(calls(32, 0) + code))
    write("elf", "relocations",
          elf_file(code, bytes(16), rela=[(base + 0x200, 8, base + 0x100), (base + 0x208, 37, 0)],
                   relr=[base + 0x200, 0b1011]))
    write("delta_roundtrip", "elf-calls",
          bytes([3]) + (5 * 200 + 128).to_bytes(2, "little") + calls(200, 0) + calls(200, 24))
    write("delta_roundtrip", "elf-edit",
          bytes([2]) + len(code).to_bytes(2, "little") + code + code[:20] + b"\x90" * 8 + code[20:])


def make_exe_patches(build, scratch):
    """ZDELTX10 patches of the fuzz target's own program (elf_fixture's 200
    calls), one with a plain diff block and one with runs, as mkupdate
    makes them."""
    kit = os.path.join(build, "bin", "update_kit")
    mkupdate = os.path.join(build, "bin", "mkupdate")
    old, moved, edited = (os.path.join(scratch, n) for n in ("prog.old", "prog.moved", "prog.edit"))
    subprocess.run([kit, "program", "200", "0", old], check=True)
    subprocess.run([kit, "program", "200", "24", moved], check=True)
    program = bytearray(read(old))
    for at in (len(program) // 3, len(program) - 40):
        program[at] ^= 0x5A
    with open(edited, "wb") as f:
        f.write(program)
    for name, new in (("exe-moved", moved), ("exe-edited", edited)):
        out = os.path.join(scratch, name)
        subprocess.run([mkupdate, "diff", "--zdeltx10", old, new, out], check=True)
        write("patch", name, read(out))


def make_signed_archives(build, scratch):
    """Archives signed by mkupdate with the fuzzing key (seed bytes 1..32)."""
    import base64
    mkupdate = os.path.join(build, "bin", "mkupdate")
    key = os.path.join(scratch, "fuzz.key")
    with open(key, "w") as f:
        f.write(base64.b64encode(bytes(range(1, 33))).decode() + "\n")
    other = os.path.join(scratch, "other")
    subprocess.run([mkupdate, "keygen", other], check=True)
    tree = os.path.join(scratch, "signed-tree")
    os.makedirs(tree, exist_ok=True)
    with open(os.path.join(tree, "a.txt"), "w") as f:
        f.write("signed\n" * 10)
    subprocess.run([mkupdate, "precomplete", tree], check=True)
    signers = {"one-key": [key], "two-keys": [other + ".key", key], "unsigned": []}
    for name, keys in signers.items():
        out = os.path.join(scratch, name + ".kab")
        args = [mkupdate, "complete", "--no-verify", "-V", "1.0"]
        for k in keys:
            args += ["--sign", k]
        subprocess.run(args + [tree, out], check=True, stdout=subprocess.DEVNULL)
        write("signature", name, read(out))


def make_texts():
    complete = "\n".join(harness.MANIFEST_LINES) + "\n"
    precomplete = 'remove "dir/a"\nremove "top"\nrmdir "dir/empty/"\nremove-cc "x"\n'
    write("manifest", "complete", complete + "\0" + precomplete)
    write("manifest", "partial-crlf", 'type "partial"\r\nadd "dir/a"\r\n'
          'add-if "top" "dir/new"\r\npatch-if "dir/a" "p.patch" "dir/a"\r\n')
    write("manifest", "rmrfdir", '# walk\nrmrfdir "dir/"\nrmdir "dir/empty/"\nadd-cc "x"\n')
    write("manifest", "quoted", 'remove "dir/with space"\nremove "dir/link"\n')
    write("manifest", "links", 'add-link "dir/l" "../top"\nadd-link "dir/sub/x" "../../dir/./a"\n'
          'add-link "bad" "/abs"\nadd-link "out" "a/../.."\nadd-dir "dir/new/"\nadd-dir "x"\n')

    shipped = read(os.path.join(ROOT, "updater", "progressui", "updater.ini"))
    write("ini", "shipped", shipped)
    write("ini", "sections", b"; comment\r\n[Other]\r\nExtra=x\r\n[Strings]\nTitle=t=1\n"
          b"Info=\n\n[Strings] x\nTitle=no\r[Other]\nInfo=i\nExtra=" + b"v" * 700 + b"\n")

    pairs = [("1.0", "1"), ("1.10", "1.9"), ("1.0b", "1.0beta"), ("1.0b1", "1.0b2"),
             ("2pre", "1+"), ("1.0b2x", "1.0b2"), ("1..2", "1.0.2"), ("*", "2147483646"),
             ("3.0a1-x", "3.0a1+y")]
    for i, (a, b) in enumerate(pairs):
        write("version", f"pair-{i}", a + "\0" + b)


def make_journals_and_records(build, scratch):
    """Journals and previous-version records as the updater itself leaves
    them: a real update is killed (under kill_at) at growing points, and the
    journal found at each is kept, one before and one after its commit mark;
    the record is the one a complete update keeps."""
    updater, kit = harness.tool_paths(build, keep_previous=True)
    kill_at = os.path.join(build, "bin", "kill_at")
    update = harness.build_update(os.path.join(scratch, "journal-update"), kit)
    run_dir = os.path.join(scratch, "journal-run")
    update_dir, install_dir = harness.prepare_run(update, run_dir)
    harness.run_updater(updater, update_dir, install_dir)
    write("previous_record", "complete-update",
          read(os.path.join(install_dir, ".zav-previous", "record")))
    # The first kill point after the commit mark; the same journal without
    # the mark is the one the updater wrote before it.
    for point in range(1, 400):
        update_dir, install_dir = harness.prepare_run(update, run_dir)
        harness.run_updater(updater, update_dir, install_dir, prefix=(kill_at, str(point)))
        journal = os.path.join(install_dir, ".zav-journal")
        text = read(journal) if os.path.exists(journal) else b""
        if text.endswith(b"end\ncommit\n"):
            write("journal", "committed", text)
            write("journal", "open", text[:-len(b"commit\n")])
            break
    write("journal", "escaped", "zav-journal 1\nfile 0 0 0 two\\nlines\nfile 1 2049 7 back\\\\"
          "slash\ntemp back\\\\slash.zav-new\nend\n")
    write("previous_record", "versions", "zav-previous 1\nprevious 1.0\nnew 2.0\\n\nadded "
          "a\\\\b\nrmdir old\nend\n")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    kit = os.path.join(os.path.abspath(sys.argv[1]), "bin", "update_kit")
    with tempfile.TemporaryDirectory() as scratch:
        make_archives(kit, scratch)
        make_codec_archives(os.path.abspath(sys.argv[1]), scratch)
        make_patches(kit, scratch)
        make_exe_patches(os.path.abspath(sys.argv[1]), scratch)
        make_signed_archives(os.path.abspath(sys.argv[1]), scratch)
        make_journals_and_records(os.path.abspath(sys.argv[1]), scratch)
    make_texts()
    make_delta_pairs()
    make_exe_inputs()


if __name__ == "__main__":
    main()
