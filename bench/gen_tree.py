#!/usr/bin/env python3
"""Generates synthetic trees for the benchmarks.

  gen_tree.py memory  OUT --files N --mb M     HOME-like tree of memory files
  gen_tree.py code    OUT --entries N          code tree with .git, node_modules, deep nesting
  gen_tree.py bigfile OUT --mb M               one large Markdown file
The output is deterministic for the same arguments (fixed seed).
"""
import argparse
import os
import random

WORDS = ("service layer cache request handler deploy build release token index query "
         "schema migration worker queue retry timeout config module package test fixture "
         "logging metrics trace alert review commit branch merge docs note idea draft "
         "the a of to and in for with on by is are was be this that it as from").split()
HEADINGS = ("Overview", "Deploy steps", "Known bug in cache", "Naming conventions",
            "Architecture of the API layer", "Decision: queue backend", "Roadmap",
            "Research notes", "Open questions", "Setup", "Testing", "Release checklist")


def paragraph(rng, size):
    out = []
    n = 0
    while n < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 16)))
        out.append(line)
        n += len(line) + 1
    return "\n".join(out)


def markdown(rng, size):
    parts = []
    n = 0
    while n < size:
        body = paragraph(rng, rng.choice((300, 800, 1500, 3000, 5000)))
        part = "%s %s\n\n%s\n" % ("#" * rng.randint(1, 3), rng.choice(HEADINGS), body)
        parts.append(part)
        n += len(part)
    return "\n".join(parts)


def gen_memory(out, files, mb):
    rng = random.Random(1)
    per_file = mb * 1024 * 1024 // files
    projects = max(1, files // 50)
    for i in range(files):
        folder = os.path.join(out, ".claude", "projects", "-Users-ann-Code-proj%04d" % (i % projects), "memory")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "note-%05d.md" % i), "w") as f:
            f.write(markdown(rng, per_file))


def gen_code(out, entries):
    rng = random.Random(2)
    count = 0
    p = 0
    while count < entries:
        proj = os.path.join(out, "project-%04d" % p)
        p += 1
        for d in ("src/app/core/model/impl/detail", "src/lib/util", "docs/plans", "test/unit/deep/er"):
            os.makedirs(os.path.join(proj, d), exist_ok=True)
            count += d.count("/") + 1
        for i in range(60):
            sub = os.path.join(proj, ".git", "objects", "%02x" % i)
            os.makedirs(sub, exist_ok=True)
            for j in range(6):
                open(os.path.join(sub, "%038x" % rng.getrandbits(152)), "w").close()
            count += 7
        for i in range(40):
            sub = os.path.join(proj, "node_modules", "pkg%02d" % i, "lib")
            os.makedirs(sub, exist_ok=True)
            for j in range(4):
                open(os.path.join(sub, "f%d.js" % j), "w").close()
            count += 6
        for d, files in (("src/app/core/model/impl/detail", 20), ("src/lib/util", 30), ("test/unit/deep/er", 20)):
            for j in range(files):
                open(os.path.join(proj, d, "file%02d.ts" % j), "w").close()
            count += files
        with open(os.path.join(proj, "CLAUDE.md"), "w") as f:
            f.write("# Conventions\n\nUse the house style.\n")
        open(os.path.join(proj, "src", "app", "core", "model", "impl", "detail", "CLAUDE.md"), "w").close()
        count += 2


def gen_bigfile(out, mb):
    rng = random.Random(3)
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    target = mb * 1024 * 1024
    chunk = markdown(rng, 8 * 1024 * 1024)
    with open(out, "w") as f:
        n = 0
        while n < target:
            piece = chunk[: target - n]
            f.write(piece)
            n += len(piece)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=("memory", "code", "bigfile"))
    ap.add_argument("out")
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--mb", type=int, default=100)
    ap.add_argument("--entries", type=int, default=300000)
    a = ap.parse_args()
    if a.kind == "memory":
        gen_memory(a.out, a.files, a.mb)
    elif a.kind == "code":
        gen_code(a.out, a.entries)
    else:
        gen_bigfile(a.out, a.mb)


if __name__ == "__main__":
    main()
