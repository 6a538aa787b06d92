"""The figures of a bench's interleaved rounds. Each measure is a file m.NAME in the bench's work
folder, one number a line (one a round), with m.NAME.p99 beside it where latencies were kept:

    python3 - "$WORK" <<'PY'
    import sys; sys.path.insert(0, "bench"); from rounds import Rounds
    r = Rounds(sys.argv[1])
    r.row("service: remember, 1 client", "one", p99=True)
    r.ratio("1 client / SQLite", "one", "sqlite", target="0.9")
    PY
"""
import os
import statistics


class Rounds:
    def __init__(self, work, width=64):
        self.work = work
        self.width = width

    def values(self, name):
        with open(os.path.join(self.work, "m." + name)) as f:
            return [float(line) for line in f if line.strip()]

    def median(self, name):
        return statistics.median(self.values(name))

    def row(self, label, name, p99=False):
        """The median of NAME and its range, with the median p99 if asked."""
        v = self.values(name)
        extra = "   p99 %.2f ms" % self.median(name + ".p99") if p99 else ""
        print("%-*s %9.0f  (%.0f-%.0f)%s" % (self.width, label, statistics.median(v), min(v), max(v), extra))

    def ratio(self, label, a, b, target=None):
        """The ratio of the medians of A and B, and its range over the rounds (each round's own)."""
        r = [x / y for x, y in zip(self.values(a), self.values(b))]
        shown = "   target >= %s" % target if target else ""
        print("%-*s %9.2f  (%.2f-%.2f)%s" % (self.width, label, self.median(a) / self.median(b), min(r), max(r), shown))
