#!/usr/bin/env python3
"""Measures the demo's published budgets with the built qzrun.

    python3 scripts/budgets.py [--runs N] [--qzrun build/bin/qzrun]

1. Start to first presented frame, headless: from the moment before the
   process is started to the first present (the state dump's
   `timing.first_present_clock_ms`, on the same monotonic clock), the
   dump's `timing.first_present_ms` (from the start of the run, after the
   program has been loaded) and the whole process of
   `qzrun --headless --frames 1` (start to exit), medians of N runs.
2. The same under Xvfb with the SDL2 window (`xvfb-run`), when installed.
3. Frame work of the demo's busiest part (the park scene: two characters
   sliding in and fading while text types over the music), headless:
   mean and worst of the frame function's real time per frame over the
   first 1,200 frames of a play-through driven by clicks.
4. Peak resident memory of that run beside the layer surfaces it holds.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run(cmd):
    """Runs cmd; returns its wall time in ms and its own peak resident set
    in KiB (of the process started, not of its children)."""
    global last_spawn_clock_ms
    last_spawn_clock_ms = time.clock_gettime_ns(time.CLOCK_MONOTONIC) / 1e6
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _pid, status, usage = os.wait4(p.pid, 0)
    wall = (time.perf_counter() - t0) * 1000.0
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise SystemExit("%s ended with status %d" % (" ".join(cmd), p.returncode))
    return wall, usage.ru_maxrss


# The monotonic clock just before the last process was started (qzrun's
# steady clock is the same clock).
last_spawn_clock_ms = 0.0


def timing(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def surfaces_bytes(dump):
    total = 0
    for layer in dump.get("layers", []):
        w, h = layer.get("width", 0), layer.get("height", 0)
        if w > 0 and h > 0:
            total += w * h * 4
    return total


def playthrough_input():
    lines = ["120 mouse move 640 420", "160 click left 640 420", "170 mouse move 640 300"]
    lines += ["%d click left 640 300" % f for f in range(400, 2400, 60)]
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=11)
    ap.add_argument("--qzrun", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin", "qzrun"))
    ap.add_argument("--game", default=None, help="a game folder instead of the bundled demo")
    a = ap.parse_args()
    qz = os.path.abspath(a.qzrun)
    game = [os.path.abspath(a.game)] if a.game else []
    tmp = tempfile.mkdtemp(prefix="qz-budgets-")
    dump = os.path.join(tmp, "state.json")

    walls, firsts, from_start = [], [], []
    for _ in range(a.runs):
        wall, _peak = run([qz] + game + ["--headless", "--frames", "1", "--dump-state", dump])
        walls.append(wall)
        t = timing(dump)["timing"]
        firsts.append(t["first_present_ms"])
        from_start.append(t["first_present_clock_ms"] - last_spawn_clock_ms)
    loads = [run([qz, "--version"])[0] for _ in range(a.runs)]
    baseline = [run(["/bin/true"])[0] for _ in range(a.runs)]
    print("first frame, headless: process start to first present %.1f ms (of which starting any process "
          "from here, /bin/true start to exit, takes %.1f ms); run start to first present %.1f ms; "
          "qzrun --version start to exit %.1f ms; one-frame run start to exit %.1f ms (medians of %d)"
          % (statistics.median(from_start), statistics.median(baseline), statistics.median(firsts),
             statistics.median(loads), statistics.median(walls), a.runs))

    if shutil.which("xvfb-run"):
        firsts = []
        for _ in range(max(3, a.runs // 2)):
            run(["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", qz] + game + ["--frames", "1", "--dump-state", dump])
            firsts.append(timing(dump)["timing"]["first_present_ms"])
        print("first frame, Xvfb window: run start to first present %.1f ms (median of %d)"
              % (statistics.median(firsts), len(firsts)))
    else:
        print("first frame, Xvfb window: xvfb-run is not installed")

    inp = os.path.join(tmp, "input.txt")
    with open(inp, "w") as f:
        f.write(playthrough_input())
    means, worsts, peaks = [], [], []
    for _ in range(max(3, a.runs // 3)):
        _wall, peak = run([qz] + game + ["--headless", "--frames", "1200", "--input", inp, "--dump-state", dump])
        d = timing(dump)
        means.append(d["timing"]["frame_work_mean_ms"])
        worsts.append(d["timing"]["frame_work_worst_ms"])
        if peak:
            peaks.append(peak)
    surf = surfaces_bytes(d) / (1024 * 1024)
    print("busiest scene (frames 1-1200 of a play-through, headless): frame work mean %.3f ms, worst %.2f ms "
          "(medians of %d runs)" % (statistics.median(means), statistics.median(worsts), len(means)))
    peak_mib = max(peaks) / 1024.0
    print("peak resident memory: %.1f MiB; layer surfaces at frame 1200: %.1f MiB; difference %.1f MiB"
          % (peak_mib, surf, peak_mib - surf))
    shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
