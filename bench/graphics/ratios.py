#!/usr/bin/env python3
"""Runs qz_bench_blend with repetitions and prints the median speed of each
benchmark and the ratio of each of our kernel sets to pixman on the same
buffers, then every mode of ours at opacity 256 against pixman's MULTIPLY.
Usage: ratios.py BENCH_BINARY [extra benchmark arguments]"""
import json
import statistics
import subprocess
import sys


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    args = [sys.argv[1], "--benchmark_format=json", "--benchmark_repetitions=9",
            "--benchmark_enable_random_interleaving=true",
            "--benchmark_filter=^((pixman|scalar|sse2|avx2)/[a-z]+_[a-z]+_[0-9]+/|(sse2|avx2)/mode[0-9]+_opaque_256$)"]
    args += sys.argv[2:]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    runs = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        runs.setdefault(b["run_name"], []).append(b["items_per_second"])
    med = {name: statistics.median(v) for name, v in runs.items()}
    pairs = [n for n in med if "/mode" not in n]
    modes = [n for n in med if "/mode" in n]
    print(f"{'benchmark':40} {'median Mpx/s':>12} {'vs pixman':>10}")
    for name in sorted(pairs, key=lambda n: (n.split("/", 1)[1], n)):
        lib, case = name.split("/", 1)
        base = med.get("pixman/" + case)
        ratio = f"{med[name] / base:9.2f}x" if base and lib != "pixman" else ""
        print(f"{name:40} {med[name] / 1e6:12.0f} {ratio:>10}")
    multiply = med.get("pixman/multiply_opaque_256/random")
    if modes and multiply:
        print(f"\n{'mode at opacity 256':40} {'median Mpx/s':>12} {'vs pixman MULTIPLY':>19}")
        for name in sorted(modes, key=lambda n: (n.split("/")[0], int(n.split("mode")[1].split("_")[0]))):
            print(f"{name:40} {med[name] / 1e6:12.0f} {med[name] / multiply:18.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
