#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Partial and complete updates between versions of a real Debian package
tree with symbolic links and an empty directory (openssh-client: slogin ->
ssh, a man page link, a systemd link climbing one level, the empty
etc/ssh/ssh_config.d), each built by mkupdate, applied by the updater to a
copy of the old tree, and compared with the new tree: contents, modes, links
and their targets, empty directories. Last, `mkupdate release` of the newest
of three versions from the two older ones: its release.json must match the
archives it lists, and each archive must turn its old tree into the new one.
After every update, `updater --rollback` must turn the tree back into the
old one exactly, leaving nothing of the kept previous version behind.

    debian_trees.py --build-dir BUILD [--cache DIR] [--package NAME]

The .deb files are fetched once with `apt-get download` into the cache
(default BUILD/debian-trees) and used from there afterwards, so later runs
work offline. Up to three versions the package index lists are used (with
the ones already cached). After the newest real version comes one derived
from it by derive_tree() below, which changes types the way a real release
might (a link becomes a file, a directory becomes a file or a link, a file
becomes a directory or a link, a link gets a new target, a new empty
directory); the derived versions also fill in when fewer than three real
ones can be had. Updates run forward between neighbours, from the first to
the last, and back from the derived version to the newest real one.

When no version can be had at all (no network and an empty cache) the test
says so and exits with 77, which CTest reports as skipped; the synthetic
trees of the mkupdate and fault tests still exercise links then.
"""

import argparse
import functools
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

SKIP = 77


def snapshot(root):
    """Relative path -> ('d', mode) / ('f', mode, bytes) / ('l', target)."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                entries[rel] = ("l", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                entries[rel] = ("d", stat.S_IMODE(st.st_mode))
            else:
                with open(path, "rb") as f:
                    entries[rel] = ("f", stat.S_IMODE(st.st_mode), f.read())
    return entries


def differences(actual, expected):
    problems = []
    for rel in sorted(set(actual) | set(expected)):
        a, e = actual.get(rel), expected.get(rel)
        if a != e:
            show = lambda x: "nothing" if x is None else (x[0], x[1]) if x[0] != "f" else (x[0], oct(x[1]), len(x[2]))
            problems.append(f"{rel}: {show(a)} instead of {show(e)}")
    return problems


def compare_versions(a, b):
    if a == b:
        return 0
    lt = subprocess.run(["dpkg", "--compare-versions", a, "lt", b]).returncode == 0
    return -1 if lt else 1


def deb_version(path):
    out = subprocess.run(["dpkg-deb", "-f", path, "Version"], capture_output=True, text=True)
    return out.stdout.strip() if out.returncode == 0 else None


def fetch_debs(package, cache):
    """{version: .deb path} for up to three versions: the cached ones, and
    what `apt-get download` brings of those the index lists."""
    os.makedirs(cache, exist_ok=True)
    have = {}
    for name in os.listdir(cache):
        if name.startswith(package + "_") and name.endswith(".deb"):
            version = deb_version(os.path.join(cache, name))
            if version:
                have[version] = os.path.join(cache, name)
    if len(have) < 3:
        listed = subprocess.run(["apt-cache", "madison", package], capture_output=True, text=True)
        versions = []
        for line in listed.stdout.splitlines():
            parts = [p.strip() for p in line.split("|")]
            if len(parts) >= 2 and parts[1] not in versions:
                versions.append(parts[1])
        for version in versions:
            if len(have) >= 3:
                break
            if version in have:
                continue
            try:
                subprocess.run(["apt-get", "download", f"{package}={version}"], cwd=cache,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)
            except subprocess.TimeoutExpired:
                continue
            for name in os.listdir(cache):
                path = os.path.join(cache, name)
                if name.endswith(".deb") and path not in have.values() and deb_version(path) == version:
                    have[version] = path
    ordered = sorted(have, key=functools.cmp_to_key(compare_versions))[-3:]
    return [(v, have[v]) for v in ordered]


def extract(deb, dest):
    subprocess.run(["dpkg-deb", "-x", deb, dest], check=True)
    # The archive's item modes carry permission bits only, so a setuid or
    # setgid helper (ssh-keysign) cannot travel as such: clear those bits.
    for dirpath, dirnames, filenames in os.walk(dest):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            if not stat.S_ISLNK(st.st_mode) and st.st_mode & 0o6000:
                os.chmod(path, stat.S_IMODE(st.st_mode) & 0o1777)


def derive_tree(source, dest, step):
    """A later version made from `source` by changing types (documented in
    the module text). `step` varies the file contents between derived ones."""
    shutil.copytree(source, dest, symlinks=True)

    def replace_with_file(rel, text):
        path = os.path.join(dest, rel)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.unlink(path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)

    def replace_with_link(rel, target):
        path = os.path.join(dest, rel)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.unlink(path)
        os.symlink(target, path)

    replace_with_file("usr/bin/slogin", f"#!/bin/sh\nexec ssh \"$@\"  # {step}\n")   # link -> file
    replace_with_link("usr/share/man/man1/slogin.1.gz", "scp.1.gz")                 # new target
    replace_with_file("etc/ssh/ssh_config.d", f"# was an empty directory {step}\n")  # empty dir -> file
    replace_with_link("usr/share/doc/openssh-client", "../../lib/openssh")          # dir -> link
    replace_with_link("usr/bin/sftp", "scp")                                         # file -> link
    os.unlink(os.path.join(dest, "usr/bin/ssh-argv0"))                               # file -> dir
    replace_with_file("usr/bin/ssh-argv0/README", f"now a directory {step}\n")
    os.chmod(os.path.join(dest, "usr/bin/ssh-argv0"), 0o755)
    os.makedirs(os.path.join(dest, "var/lib/openssh-client/cache"))                  # new empty dirs
    for rel in ["var", "var/lib", "var/lib/openssh-client", "var/lib/openssh-client/cache"]:
        os.chmod(os.path.join(dest, rel), 0o755)


def run(command, **kwargs):
    proc = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed ({proc.returncode}):\n"
                           f"{proc.stdout}{proc.stderr}")
    return proc.stdout


STORE = ".zav-previous"


def check_update_and_rollback(updater, result, old_tree, new_tree):
    """Problems of an updated tree: it must be new_tree plus the kept
    previous version, and `updater --rollback` must make it old_tree
    again, exactly (the kept version is checked by that round trip)."""
    snap = snapshot(result)
    store = {rel for rel in snap if rel == STORE or rel.startswith(STORE + "/")}
    problems = [] if STORE + "/record" in store else ["no previous version kept"]
    problems += differences({rel: e for rel, e in snap.items() if rel not in store},
                            snapshot(new_tree))
    proc = subprocess.run([updater, "--rollback", result], capture_output=True, text=True)
    if proc.returncode != 0:
        problems.append(f"--rollback failed ({proc.returncode}): {proc.stderr.strip()}")
    problems += ["after --rollback: " + p for p in differences(snapshot(result), snapshot(old_tree))]
    return problems


def apply_update(updater, archive, old_tree, work):
    """A copy of old_tree updated with archive; returns its path."""
    install = os.path.join(work, "install")
    update_dir = os.path.join(work, "update")
    for path in (install, update_dir):
        if os.path.exists(path):
            shutil.rmtree(path)
    shutil.copytree(old_tree, install, symlinks=True)
    os.makedirs(update_dir)
    shutil.copyfile(archive, os.path.join(update_dir, "update.kab"))
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    subprocess.run([updater, update_dir, install], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with open(os.path.join(update_dir, "update.status")) as f:
        status = f.read()
    if status != "succeeded\n":
        with open(os.path.join(update_dir, "update.log"), errors="replace") as f:
            raise RuntimeError(f"the updater said {status!r}:\n{f.read()}")
    return install


def check_release(mkupdate, updater, trees, work):
    """mkupdate release of the last of `trees` from the others: a complete
    archive and a partial one per older tree, release.json true to the files,
    and every archive turning its old tree into the new one. Each tree gets
    the settings file that names its version, as a shipped tree would."""
    copies = []
    for i, (_, tree) in enumerate(trees):
        copy = os.path.join(work, f"release-v{i + 1}")
        shutil.copytree(tree, copy, symlinks=True)
        with open(os.path.join(copy, "updater.ini"), "w") as f:
            f.write(f"[Update]\nChannels=release\nVersion={i + 1}\n")
        run([mkupdate, "precomplete", copy])
        copies.append(copy)
    out = os.path.join(work, "release")
    run([mkupdate, "release", copies[-1], out] + copies[:-1])
    with open(os.path.join(out, "release.json")) as f:
        release = json.load(f)
    problems = []
    if (release["channel"], release["version"]) != ("release", str(len(copies))):
        problems.append(f"channel and version {release['channel']!r} {release['version']!r}")
    froms = sorted(str(a["from"]) for a in release["archives"])
    expected = sorted(["None"] + [str(i + 1) for i in range(len(copies) - 1)])
    if froms != expected:
        problems.append(f"archives from {froms}, expected {expected}")
    for entry in release["archives"]:
        path = os.path.join(out, entry["file"])
        with open(path, "rb") as f:
            data = f.read()
        if entry["size"] != len(data) or entry["sha256"] != hashlib.sha256(data).hexdigest():
            problems.append(f"{entry['file']}: size or sha256 differ from the file")
        old = copies[int(entry["from"]) - 1] if entry["from"] else copies[0]
        try:
            result = apply_update(updater, path, old, os.path.join(work, "apply"))
            problems += [f"{entry['file']}: {p}" for p in
                         check_update_and_rollback(updater, result, old, copies[-1])[:10]]
        except RuntimeError as e:
            problems.append(f"{entry['file']}: {e}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cache")
    parser.add_argument("--package", default="openssh-client")
    args = parser.parse_args()
    bin_dir = os.path.join(os.path.abspath(args.build_dir), "bin")
    mkupdate, updater = os.path.join(bin_dir, "mkupdate"), os.path.join(bin_dir, "updater")
    cache = args.cache or os.path.join(os.path.abspath(args.build_dir), "debian-trees")

    debs = fetch_debs(args.package, cache)
    if not debs:
        print(f"skipped: no version of {args.package} could be downloaded (no network?) and "
              f"none is cached in {cache}")
        return SKIP
    print("versions: " + ", ".join(v for v, _ in debs) + f" (cached in {cache})")

    old_umask = os.umask(0o022)
    work = tempfile.mkdtemp(prefix="zav-debian-trees-")
    try:
        trees = []
        for i, (version, deb) in enumerate(debs):
            tree = os.path.join(work, f"v{i}")
            extract(deb, tree)
            trees.append((version, tree))
        newest_version, newest = trees[-1]
        for step in range(1, max(2, 5 - len(trees))):
            tree = os.path.join(work, f"derived{step}")
            derive_tree(newest, tree, step)
            trees.append((f"{newest_version}+derived{step}", tree))
        for _, tree in trees:
            run([mkupdate, "precomplete", tree])
        links = sum(1 for e in snapshot(trees[0][1]).values() if e[0] == "l")
        print(f"{len(trees)} trees; the first has {links} links")

        pairs = [(i, i + 1) for i in range(len(trees) - 1)]
        pairs += [(0, len(trees) - 1), (len(trees) - 1, len(trees) - 2)]
        failures = 0
        archive = os.path.join(work, "update.kab")
        for old, new in pairs:
            (old_version, old_tree), (new_version, new_tree) = trees[old], trees[new]
            for kind in ("partial", "complete"):
                name = f"{kind} {old_version} -> {new_version}"
                try:
                    if os.path.exists(archive):
                        os.unlink(archive)
                    command = [mkupdate, kind] + ([old_tree] if kind == "partial" else [])
                    run(command + [new_tree, archive, "-c", "release", "-V", "2.0"])
                    result = apply_update(updater, archive, old_tree, os.path.join(work, "apply"))
                    problems = check_update_and_rollback(updater, result, old_tree, new_tree)
                except RuntimeError as e:
                    problems = [str(e)]
                if problems:
                    failures += 1
                    print(f"FAIL {name}:\n  " + "\n  ".join(problems[:20]))
                else:
                    print(f"ok   {name}")
        total = len(pairs) * 2
        real = [tree for tree in trees if "+derived" not in tree[0]]
        release_trees = (real if len(real) >= 3 else trees)[:3]
        try:
            problems = check_release(mkupdate, updater, release_trees, work)
        except RuntimeError as e:
            problems = [str(e)]
        total += 1
        name = "release of " + " -> ".join(version for version, _ in release_trees)
        if problems:
            failures += 1
            print(f"FAIL {name}:\n  " + "\n  ".join(problems[:20]))
        else:
            print(f"ok   {name}: a complete and {len(release_trees) - 1} partial archives")
        print(f"{total - failures} passed, {failures} failed")
        return 1 if failures else 0
    finally:
        os.umask(old_umask)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
