#!/usr/bin/env python3
"""Every relative link of README.md and docs/*.md resolves: the file exists,
and a #fragment names a heading of that file as GitHub spells its anchors.

Usage: check-links.py SOURCE_DIR"""
import pathlib
import re
import sys

LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^\s*(```|~~~)")


def prose_lines(text):
    """The lines outside fenced code, with inline code blanked out."""
    fenced = False
    for line in text.splitlines():
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield re.sub(r"`[^`]*`", lambda m: " " * len(m.group()), line), line


def slug(heading):
    s = heading.strip().lower()
    s = re.sub(r"[^\w\- ]", "", s)
    return s.replace(" ", "-")


def anchors(path):
    seen = {}
    found = set()
    for _, raw in prose_lines(path.read_text(encoding="utf-8")):
        m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", raw)
        if not m:
            continue
        base = slug(m.group(1))
        n = seen.get(base, 0)
        seen[base] = n + 1
        found.add(base if n == 0 else f"{base}-{n}")
    return found


def check(root):
    files = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    faults = []
    for md in files:
        for number, (prose, _) in enumerate(prose_lines(md.read_text(encoding="utf-8")), 1):
            for m in LINK.finditer(prose):
                target = m.group(1)
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                    continue  # http:, mailto: and the like
                name, _, fragment = target.partition("#")
                dest = (md.parent / name).resolve() if name else md
                where = f"{md.relative_to(root)}: ({target})"
                if not dest.exists():
                    faults.append(f"{where}: no file {name}")
                elif fragment and dest.suffix == ".md" and fragment not in anchors(dest):
                    faults.append(f"{where}: no heading #{fragment} in {dest.relative_to(root)}")
    return files, faults


def self_test():
    """The checker itself on a small tree: each kind of fault is found, and
    what is no link (code, an outside address) is left alone."""
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        root = pathlib.Path(d)
        (root / "docs").mkdir()
        (root / "README.md").write_text(
            "# Top\n[ok](docs/a.md#a-bc) [ok](#top) [web](https://example.invalid/x)\n"
            "[gone](docs/none.md) [bad anchor](docs/a.md#nowhere)\n"
            "`[code](docs/none.md)`\n```\n[fenced](docs/none.md)\n```\n")
        (root / "docs" / "a.md").write_text(
            "# A: `b.c`\n## Twice\n## Twice\n[dup](#twice-1) [up](../README.md#top) [miss](#twice-2)\n")
        _, faults = check(root)
        want = ["README.md: (docs/none.md): no file docs/none.md",
                "README.md: (docs/a.md#nowhere): no heading #nowhere in docs/a.md",
                "docs/a.md: (#twice-2): no heading #twice-2 in docs/a.md"]
        assert faults == want, faults


def main():
    self_test()
    root = pathlib.Path(sys.argv[1]).resolve()
    files, faults = check(root)
    for f in faults:
        print("FAIL:", f)
    if faults:
        return 1
    print(f"links ok in {len(files)} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
