#!/usr/bin/env python3
"""Reads resources back from a built Windows PE file, so tests can check
what the linker really put in, not what the resource script asked for.

    peresources.py FILE manifest   -> the application manifest (type 24, id 1)
    peresources.py FILE version    -> the version strings, "Key=Value" per line,
                                      then FILEVERSION/PRODUCTVERSION numbers
    peresources.py FILE icons      -> the sizes of the icon images, one a line
    peresources.py FILE sections   -> the section names, one a line
"""
import struct
import sys


class PE:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ file")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        nsect = struct.unpack_from("<H", data, pe + 6)[0]
        opt_size = struct.unpack_from("<H", data, pe + 20)[0]
        opt = pe + 24
        magic = struct.unpack_from("<H", data, opt)[0]
        dirs = opt + (112 if magic == 0x20B else 96)
        self.rsrc_rva = struct.unpack_from("<I", data, dirs + 2 * 8)[0]
        self.sections = []
        for i in range(nsect):
            off = opt + opt_size + 40 * i
            name = data[off:off + 8].rstrip(b"\0")
            vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", data, off + 8)
            if name.startswith(b"/"):  # a long name, kept in the string table
                symtab, nsyms = struct.unpack_from("<II", data, pe + 12)
                strtab = symtab + 18 * nsyms
                start = strtab + int(name[1:])
                name = data[start:data.index(b"\0", start)]
            self.sections.append((name.decode(), va, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for _, va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("address 0x%x outside every section" % rva)

    def resources(self):
        """Yields (type, name, data) for every resource; ids as numbers."""
        if self.rsrc_rva == 0:
            return
        base = self.offset(self.rsrc_rva)

        def entries(off):
            named, ids = struct.unpack_from("<HH", self.data, off + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, off + 16 + 8 * i)
                yield (name if not name & 0x80000000 else "named"), target

        for rtype, t in entries(base):
            for rname, n in entries(base + (t & 0x7FFFFFFF)):
                for _, leaf in entries(base + (n & 0x7FFFFFFF)):
                    rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    start = self.offset(rva)
                    yield rtype, rname, self.data[start:start + size]


def version_strings(block):
    """Walks a VS_VERSIONINFO block: the String entries and the fixed numbers."""
    out = []

    def walk(off, end):
        while off + 6 <= end:
            length, value_len, kind = struct.unpack_from("<HHH", block, off)
            if length == 0:
                break
            key_start = off + 6
            key_end = key_start
            while block[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = block[key_start:key_end].decode("utf-16-le")
            value = (key_end + 2 + 3) & ~3
            if key == "VS_VERSION_INFO":
                sig, _, fv_ms, fv_ls, pv_ms, pv_ls = struct.unpack_from("<IIIIII", block, value)
                if sig != 0xFEEF04BD:
                    raise ValueError("bad fixed version signature")

                def quad(ms, ls):
                    return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

                out.append("FILEVERSION=" + quad(fv_ms, fv_ls))
                out.append("PRODUCTVERSION=" + quad(pv_ms, pv_ls))
                walk((value + value_len + 3) & ~3, off + length)
            elif key in ("StringFileInfo", "VarFileInfo") or (len(key) == 8 and kind == 1 and value_len == 0):
                walk(value, off + length)
            elif kind == 1:
                text = block[value:value + 2 * value_len].decode("utf-16-le").rstrip("\0")
                out.append(key + "=" + text)
            off = (off + length + 3) & ~3

    walk(0, len(block))
    return out


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(sys.argv[1], "rb") as f:
        pe = PE(f.read())
    what = sys.argv[2]
    if what == "sections":
        print("\n".join(name for name, _, _, _ in pe.sections))
        return 0
    res = list(pe.resources())
    if what == "manifest":
        found = [d for t, n, d in res if t == 24 and n == 1]
        if not found:
            sys.stderr.write("no manifest resource\n")
            return 1
        sys.stdout.write(found[0].decode("utf-8"))
    elif what == "version":
        found = [d for t, _, d in res if t == 16]
        if not found:
            sys.stderr.write("no version resource\n")
            return 1
        print("\n".join(version_strings(found[0])))
    elif what == "icons":
        images = [d for t, _, d in res if t == 3]
        if not images:
            sys.stderr.write("no icon resource\n")
            return 1
        for d in images:
            if d[:8] == b"\x89PNG\r\n\x1a\n":
                print(struct.unpack_from(">I", d, 16)[0])
            else:
                print(struct.unpack_from("<i", d, 4)[0])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
