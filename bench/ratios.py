#!/usr/bin/env python3
"""Runs the benchmark programs and prints each hot path beside its peers as ratios.

Usage, from the repository root after a build:
    bench/ratios.py [build-dir] [--repetitions N] [--cpu C]

Every benchmark runs N times (default 10) in one process per program, all on one
CPU (default 2); the table takes each benchmark's fastest repetition, since other
work on the machine only ever makes a run slower. Ratios compare benchmarks of
the same program run, never figures from different runs.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

# (program, hot path, benchmark, peer benchmark, how the ratio reads, target)
# "peer/kernel" means how many times faster the kernel is than the peer;
# "kernel/peer" how many times the peer's time the kernel takes.
ROWS = [
    ("bench_record", "packing of a half, 32 channels", "PackHalf32ch", "PackHalf32ch/memcpy",
     "kernel/peer", ("<=", 2.0)),
    ("bench_record", "packing of a half, 32 channels", "PackHalf32ch", "PackHalf32ch/reference",
     "peer/kernel", (">=", 3.0)),
    ("bench_playback", "half-fill widening, 32 channels", "WidenHalf32ch", "WidenHalf32ch/memcpy",
     "kernel/peer", ("<=", 2.0)),
    ("bench_playback", "half-fill widening, 32 channels", "WidenHalf32ch",
     "WidenHalf32ch/reference", "peer/kernel", (">=", 3.0)),
    ("bench_record", "record meter pass, one block", "RecordMeterBlock32ch",
     "RecordMeterBlock32ch/reference", "peer/kernel", (">=", 4.0)),
    ("bench_playback", "play meter pass, one block", "PlayMeterBlock32ch",
     "PlayMeterBlock32ch/reference", "peer/kernel", (">=", 4.0)),
]
for case in ("44100Hz16bit", "44100Hz24bit", "96000Hz16bit", "96000Hz24bit", "48000Hz16bit",
             "48000Hz24bit"):
    ROWS.append(("bench_fileplayer", "stereo fill + conversion + routing, one block, " + case,
                 "StereoBlock/" + case, "StereoBlock/" + case + "/float_reference", "peer/kernel",
                 (">=", 1.5)))
ROWS += [
    ("bench_control", "status reply, one", "BM_StatusReply", "BM_CopyReplyBytes", "kernel/peer",
     None),
    ("bench_control", "command dispatch and clamps, one", "BM_DispatchAndClamp",
     "BM_CopyReplyBytes", "kernel/peer", None),
]


def run(program, repetitions, cpu):
    cmd = [program, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
           "--benchmark_min_time=0.2"]
    if cpu is not None and shutil.which("taskset"):
        cmd = ["taskset", "-c", str(cpu)] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    best = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        name = b["run_name"]
        ns = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        best[name] = min(best.get(name, ns), ns)
    return best


def fmt(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--repetitions", type=int, default=10)
    ap.add_argument("--cpu", type=int, default=2)
    args = ap.parse_args()
    results = {}
    for program in dict.fromkeys(r[0] for r in ROWS):
        path = os.path.join(args.build, "bench", program)
        if os.path.exists(path):
            results[program] = run(path, args.repetitions, args.cpu)
        else:
            print(f"({path} not built: its rows are left out)", file=sys.stderr)
    print("| hot path | time | peer | peer's time | ratio | target | met |")
    print("|---|---:|---|---:|---:|---:|:-:|")
    for program, path, name, peer, reads, target in ROWS:
        best = results.get(program)
        if not best or name not in best or peer not in best:
            continue
        t, p = best[name], best[peer]
        if reads == "peer/kernel":
            ratio, shown = p / t, f"{p / t:.2f}× faster"
        else:
            ratio, shown = t / p, f"{t / p:.2f}× its time"
        goal = met = ""
        if target:
            op, value = target
            goal = f"{op.replace('<=', '≤').replace('>=', '≥')} {value:g}×"
            met = "yes" if (ratio <= value if op == "<=" else ratio >= value) else "no"
        peer_name = peer.split("/")[-1] if "/" in peer else peer
        print(f"| {path} | {fmt(t)} | {peer_name} | {fmt(p)} | {shown} | {goal} | {met} |")


if __name__ == "__main__":
    main()
