#!/usr/bin/env python3
"""The mirror of a whole home, as `tolv mirror --all` runs it against a running service.

  mirror_bench.py TOLV SERVICE TOLV_SEED [--files 1000] [--mb 12] [--edits 100] [--deletes 20]

A home tree of memory files from gen_tree.py (memory folders of 20 projects), then:
  1. the first mirror after tolv-seed imported the tree (every section adopted, none added);
  2. the mirror of the unchanged home (a stat per file, nothing sent);
  3. EDITS sections edited and DELETES deleted across the files, tolv-seed run again over the
     changed tree (its new texts stored beside the old ones; not with --no-reimport), then the
     mirror: what it updated in place, retired, added and merged, and whether one live memory per
     section is left.
Prints the time of each and the counts. Talks to 127.0.0.1 only.
"""
import argparse
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


def run(args, env, check=True):
    started = time.monotonic()
    done = subprocess.run(args, env=env, capture_output=True, text=True)
    elapsed = time.monotonic() - started
    if check and done.returncode != 0:
        sys.exit("%s failed (%d): %s%s" % (args[0], done.returncode, done.stdout[-2000:], done.stderr[-2000:]))
    return done, elapsed


def get(url, key):
    request = urllib.request.Request(url, headers={"Authorization": "Bearer " + key})
    with urllib.request.urlopen(request) as answer:
        return json.load(answer)


def live_memories(base, key):
    """Every live memory's (id, content), newest first, page by page."""
    out = []
    before = None
    while True:
        url = base + "/memories?limit=1000" + ("&before_id=%d" % before if before else "")
        page = get(url, key)["memories"]
        if not page:
            return out
        out += [(m["id"], m["content"]) for m in page]
        before = page[-1]["id"]


HEADING = re.compile(r"^#{1,3}[ \t]+\S")


def section_starts(lines):
    return [i for i, line in enumerate(lines) if HEADING.match(line)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tolv")
    parser.add_argument("service")
    parser.add_argument("seed")
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--mb", type=int, default=12)
    parser.add_argument("--edits", type=int, default=100)
    parser.add_argument("--deletes", type=int, default=20)
    parser.add_argument("--no-reimport", action="store_true", help="mirror the edits without tolv-seed run first")
    options = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tolv-mirror-bench-")
    home = os.path.join(work, "home")
    subprocess.run([sys.executable, os.path.join(HERE, "gen_tree.py"), "memory", home, "--files", str(options.files),
                    "--mb", str(options.mb)], check=True)
    key = os.urandom(24).hex()
    key_file = os.path.join(work, "key")
    with open(key_file, "w") as f:
        f.write(key + "\n")
    os.chmod(key_file, 0o600)
    service = subprocess.Popen([options.service, "--listen", "127.0.0.1:0", "--db", os.path.join(work, "m.db"),
                                "--sync", "normal"],
                               env={"TOLV_MEMORY_SERVICE_KEY": key, "PATH": os.environ["PATH"], "HOME": work},
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(service.stdout.readline().strip().rsplit(":", 1)[1])
        url = "http://127.0.0.1:%d" % port
        base = url + "/api/v1/mcp"
        env = {"HOME": home, "PATH": os.environ["PATH"], "TOLV_URL": url, "TOLV_KEY_FILE": key_file}
        seed = [options.seed, "-api", base, "-api-key", key]

        done, imported = run(seed, env)
        sections = int(re.search(r"Imported: (\d+)", done.stdout).group(1))
        done, first = run([options.tolv, "--json", "mirror", "--all"], env)
        report = json.loads(done.stdout)
        print("home: %d files, %d sections; tolv-seed import %.2f s" % (options.files, sections, imported))
        print("first mirror after the import: %.2f s (%d files sent, %d added, %d updated, %d retired)"
              % (first, report["mirrored"], report["added"], report["updated"], report["retired"]))
        done, unchanged = run([options.tolv, "--json", "mirror", "--all"], env)
        report = json.loads(done.stdout)
        print("mirror of the unchanged home: %.3f s (%d of %d files unchanged, %d sent)"
              % (unchanged, report["unchanged"], report["files"], report["mirrored"]))

        # Edits and deletes, each in a file of its own, spread over the tree.
        rng = random.Random(7)
        files = sorted(os.path.join(d, f) for d, _, fs in os.walk(os.path.join(home, ".claude")) for f in fs)
        chosen = rng.sample(files, options.edits + options.deletes)
        for n, path in enumerate(chosen):
            with open(path) as f:
                lines = f.read().split("\n")
            starts = section_starts(lines)
            at = rng.choice(starts)
            end = next((s for s in starts if s > at), len(lines))
            if n < options.edits:
                lines.insert(at + 1, "edited %d: the cache is warmed before the release" % n)
            else:
                del lines[at:end]
            with open(path, "w") as f:
                f.write("\n".join(lines))
        if not options.no_reimport:
            run(seed, env)
        before = {i for i, _ in live_memories(base, key)}
        done, changed = run([options.tolv, "--json", "mirror", "--all"], env)
        report = json.loads(done.stdout)
        live = live_memories(base, key)
        texts = [content for _, content in live]
        done, dry = run([options.seed, "-dry-run"], env)
        sections_now = int(re.search(r"Imported: (\d+)", done.stdout).group(1))
        print("mirror after %d edits and %d deletes%s: %.2f s (%d files sent, %d updated in place,"
              " %d retired, %d added, %d copies of new texts merged)"
              % (options.edits, options.deletes, "" if options.no_reimport else " and a re-import", changed,
                 report["mirrored"], report["updated"], report["retired"],
                 report["added"], report["merged"]))
        print("live memories %d for %d sections now (%d texts held twice); %d live before the mirror"
              % (len(live), sections_now, len(texts) - len(set(texts)), len(before)))
    finally:
        service.terminate()
        service.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
