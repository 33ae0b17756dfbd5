#!/usr/bin/env python3
"""Checks the component-framework client's linker lists in a built ELF binary (shared object or
executable) that links kelm_client.

    check_error_lists.py <binary> [--readelf PATH] [--nm PATH]

It reads the section headers and relocations with readelf and checks: the seven linker-list
sections exist, lie together after .data in their fixed order, are 4-byte aligned and have the
expected sizes (13 entries in each error list, nothing in the other four); each index entry is the
32-bit FNV-1a hash of its class's own id; each description entry points at the class's id chain
(terminated) with the chain's and the own id's lengths and a zero last word; each handler entry
points into executable code and, when the binary has a symbol table, at the class's own throw
handler. Exits 0 when everything holds, 1 (listing every problem) otherwise.
"""

import argparse
import re
import struct
import subprocess
import sys

PREFIX = "com.tarsel.kelm."
CLASSES = [  # (name, parent or None for BaseError), in list order
    ("AbiBreakError", None),
    ("BadImplCastError", None),
    ("MalformedErrorError", None),
    ("NoSuchInterfaceError", None),
    ("OutOfMemoryError", None),
    ("ForeignError", None),
    ("ForeignInvalidArgumentError", None),
    ("ForeignLogicError", None),
    ("InvalidArgumentError", None),
    ("OutOfBoundsError", "InvalidArgumentError"),
    ("ForeignOutOfBoundsError", "OutOfBoundsError"),
    ("ForeignRuntimeError", None),
    ("RangeError", "InvalidArgumentError"),
]
ORDER = [
    ".kelm_GetCompIndex",
    ".kelm_GetCompReg",
    ".kelm_GetTypeBlobs",
    ".kelm_GetErrorIndex",
    ".kelm_GetErrDesc",
    ".kelm_GetErrHandlers",
    ".kelm_GetTestList",
]
ENTRY = {".kelm_GetErrorIndex": 4, ".kelm_GetErrDesc": 16, ".kelm_GetErrHandlers": 8}
COUNT = len(CLASSES)


def fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def chain_of(name):
    parents = dict(CLASSES)
    ids = []
    while name is not None:
        ids.append(PREFIX + name)
        name = parents.get(name)
    return ",".join(ids)


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def sections(readelf, path):
    out = run([readelf, "-W", "-S", path])
    result = []
    pattern = re.compile(
        r"^\s*\[\s*(\d+)\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+"
        r"([0-9a-f]+)\s+([A-Za-z]*)\s+(\d+)\s+(\d+)\s+(\d+)\s*$")
    for line in out.splitlines():
        m = pattern.match(line)
        if m:
            result.append({
                "index": int(m.group(1)),
                "name": m.group(2),
                "type": m.group(3),
                "addr": int(m.group(4), 16),
                "offset": int(m.group(5), 16),
                "size": int(m.group(6), 16),
                "flags": m.group(8),
                "align": int(m.group(11)),
            })
    return result


def relocations(readelf, path):
    """Address -> addend of the relative relocations that the loader applies."""
    out = run([readelf, "-W", "-r", path])
    result = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[2].endswith("_RELATIVE"):
            try:
                result[int(fields[0], 16)] = int(fields[-1], 16)
            except ValueError:
                pass
    return result


def symbols(nm, path):
    """Address -> demangled names of defined function symbols (empty when stripped)."""
    try:
        out = run([nm, "-C", "--defined-only", path])
    except (subprocess.CalledProcessError, FileNotFoundError):
        return {}
    result = {}
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in ("t", "T", "W", "w"):
            result.setdefault(int(parts[0], 16), []).append(parts[2])
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--nm", default="nm")
    args = parser.parse_args()

    problems = []
    secs = sections(args.readelf, args.binary)
    by_name = {s["name"]: s for s in secs}
    with open(args.binary, "rb") as f:
        image = f.read()

    missing = [n for n in ORDER if n not in by_name]
    if missing:
        print("missing sections: " + ", ".join(missing))
        return 1

    lists = [by_name[n] for n in ORDER]
    if [s["index"] for s in lists] != list(range(lists[0]["index"], lists[0]["index"] + 7)):
        problems.append("the seven sections are not together in their order: " +
                        ", ".join("%s [%d]" % (s["name"], s["index"]) for s in lists))
    data = by_name.get(".data")
    if data is None or data["index"] >= lists[0]["index"]:
        problems.append("the sections do not follow .data")
    end = None
    for s in lists:
        if s["align"] != 4:
            problems.append("%s is %d-byte aligned, not 4" % (s["name"], s["align"]))
        want = ENTRY.get(s["name"], 0) * COUNT
        if s["size"] != want:
            problems.append("%s holds %d bytes, not %d" % (s["name"], s["size"], want))
        if end is not None and s["addr"] != end:
            problems.append("%s starts at %#x, not right after the previous list (%#x)" %
                            (s["name"], s["addr"], end))
        end = s["addr"] + s["size"]
    if "W" in by_name[".kelm_GetErrorIndex"]["flags"]:
        problems.append(".kelm_GetErrorIndex is writable")
    for n in (".kelm_GetErrDesc", ".kelm_GetErrHandlers"):
        if "W" not in by_name[n]["flags"]:
            problems.append("%s is not writable data" % n)
    if problems:
        print("\n".join(problems))
        return 1

    relocs = relocations(args.readelf, args.binary)

    def file_offset(addr):
        for s in secs:
            if s["type"] != "NOBITS" and s["addr"] and s["addr"] <= addr < s["addr"] + s["size"]:
                return s["offset"] + addr - s["addr"]
        return None

    def pointer_at(addr):
        """The value the loader leaves in the 8-byte slot at addr."""
        if addr in relocs:
            return relocs[addr]
        off = file_offset(addr)
        return struct.unpack_from("<Q", image, off)[0] if off is not None else 0

    def executable(addr):
        return any("X" in s["flags"] and s["addr"] <= addr < s["addr"] + s["size"] for s in secs)

    index = by_name[".kelm_GetErrorIndex"]
    desc = by_name[".kelm_GetErrDesc"]
    handlers = by_name[".kelm_GetErrHandlers"]
    syms = symbols(args.nm, args.binary)

    for p, (name, _) in enumerate(CLASSES, start=1):
        own = PREFIX + name
        chain = chain_of(name)
        (h,) = struct.unpack_from("<I", image, index["offset"] + 4 * (p - 1))
        if h != fnv1a(own.encode()):
            problems.append("index entry %d is %#010x, not the FNV-1a of %s (%#010x)" %
                            (p, h, own, fnv1a(own.encode())))

        entry = desc["addr"] + 16 * (p - 1)
        chain_len, own_len, zero = struct.unpack_from("<HHI", image, desc["offset"] + 16 * (p - 1) + 8)
        target = pointer_at(entry)
        off = file_offset(target) if target else None
        if off is None:
            problems.append("description entry %d does not point into the binary (%#x)" %
                            (p, target))
        else:
            text = image[off:off + len(chain) + 1]
            if text != chain.encode() + b"\0":
                problems.append("description entry %d points at %r, not %r" %
                                (p, text, chain + "\0"))
        if chain_len != len(chain) or own_len != len(own):
            problems.append("description entry %d has lengths %d/%d, not %d/%d" %
                            (p, chain_len, own_len, len(chain), len(own)))
        if zero != 0:
            problems.append("description entry %d has a non-zero last word" % p)

        fn = pointer_at(handlers["addr"] + 8 * (p - 1))
        if not executable(fn):
            problems.append("handler entry %d (%#x) does not point into code" % (p, fn))
        elif syms:
            names = syms.get(fn, [])
            pattern = re.compile(r"ErrorThrowHandler<[^>]*::%s<void>\s*>" % name)
            if not any(pattern.search(n) for n in names):
                problems.append("handler entry %d points at %s, not %s's handler" %
                                (p, names or "no symbol", name))

    if problems:
        print("\n".join(problems))
        return 1
    print("%s: the linker lists hold the %d classes as expected" % (args.binary, COUNT))
    return 0


if __name__ == "__main__":
    sys.exit(main())
