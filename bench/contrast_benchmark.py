"""Benchmark a Sum-coded factor against the same factor in treatment coding.

The formula fits y ~ x + C(g, Sum) and y ~ x + C(g) on the same seeded data
(1,000,000 rows, one numeric column, g of 1,000 levels). The contrast is
fitted treatment-coded and its parameters mapped afterwards
(python/quorvi/_contrasts.py), so its cost over treatment coding is the map
and the coding of its columns; the goal is a ratio of at most 1.2 and a peak
memory within 16 MiB of treatment coding's.

Each fit runs in a fresh child process that makes the data, warms up on a
small frame (formulaic's and scipy's lazy imports are no part of a fit),
returns the heap's free pages to the system (malloc_trim), resets the peak
resident size (/proc/self/clear_refs), fits, and reports the seconds and the
peak extra memory (VmHWM above VmRSS before the fit). The two formulas
alternate, round by round, and the medians are reported: on a shared
machine a single round says little.

On a machine shared with other work, the CPU seconds with one BLAS thread
(OPENBLAS_NUM_THREADS=1) are the steadiest comparison.

    python bench/contrast_benchmark.py                      # 5 rounds at 10^6 rows
    python bench/contrast_benchmark.py --rows 50000 --rounds 3 --contrast Helmert
"""

from __future__ import annotations

import argparse
import ctypes
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np


def make_frame(rows: int, levels: int, seed: int = 7):
    import pandas as pd

    rng = np.random.default_rng(seed)
    g = rng.integers(0, levels, rows)
    x = rng.normal(size=rows)
    eta = 0.5 * x + rng.normal(scale=0.5, size=levels)[g] - 0.2
    y = (rng.random(rows) < 1 / (1 + np.exp(-eta))).astype(np.float64)
    categories = [f"l{k:04d}" for k in range(levels)]
    return pd.DataFrame({"y": y, "x": x, "g": pd.Categorical.from_codes(g.astype(np.int16), categories)})


def rss_bytes(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise RuntimeError(field)


def run_child(formula: str, rows: int, levels: int, out: Path) -> None:
    import quorvi

    quorvi.logit(formula, make_frame(2_000, 20, seed=1))  # imports and caches, not timed
    frame = make_frame(rows, levels)
    ctypes.CDLL(None).malloc_trim(0)
    before = rss_bytes("VmRSS")
    Path("/proc/self/clear_refs").write_text("5")  # the peak is counted from here
    start, cpu = time.perf_counter(), time.process_time()
    quorvi.logit(formula, frame)
    seconds, cpu_seconds = time.perf_counter() - start, time.process_time() - cpu
    peak = rss_bytes("VmHWM")
    out.write_text(
        json.dumps({"seconds": seconds, "cpu_seconds": cpu_seconds, "extra_mib": (peak - before) / 2**20})
    )


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--levels", type=int, default=1_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--contrast", default="Sum")
    parser.add_argument("--child", nargs=2, metavar=("FORMULA", "OUT"))
    args = parser.parse_args()
    if args.child:
        run_child(args.child[0], args.rows, args.levels, Path(args.child[1]))
        return
    formulas = {"treatment": "y ~ x + C(g)", args.contrast: f"y ~ x + C(g, {args.contrast})"}
    runs: dict[str, list[dict[str, float]]] = {kind: [] for kind in formulas}
    with tempfile.TemporaryDirectory() as scratch:
        out = Path(scratch) / "run.json"
        for _ in range(args.rounds):
            for kind, formula in formulas.items():
                command = [sys.executable, __file__, "--rows", str(args.rows), "--levels", str(args.levels)]
                subprocess.run([*command, "--child", formula, str(out)], check=True)
                runs[kind].append(json.loads(out.read_text()))
                print(kind, runs[kind][-1], flush=True)
    medians = {
        kind: {
            field: statistics.median(run[field] for run in results)
            for field in ("seconds", "cpu_seconds", "extra_mib")
        }
        for kind, results in runs.items()
    }
    treatment, contrast = medians["treatment"], medians[args.contrast]
    print(json.dumps(medians, indent=1))
    print(
        f"{args.contrast} / treatment: {contrast['seconds'] / treatment['seconds']:.2f} x time, "
        f"{contrast['cpu_seconds'] / treatment['cpu_seconds']:.2f} x CPU time, "
        f"{contrast['extra_mib'] - treatment['extra_mib']:+.1f} MiB peak (medians of {args.rounds} rounds)"
    )


if __name__ == "__main__":
    main()
