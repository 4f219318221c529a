#!/usr/bin/env python3
"""Runs the benchmark programs and prints each hot path beside its peers as ratios.

Usage, from the repository root after a build:
    bench/ratios.py [build-dir] [--passes P] [--repetitions N] [--cpu C] [--real-time]

Each program runs P times (default 3), every benchmark N times in each (default
4). The repetitions of all the benchmarks of a program are interleaved in random
order, so a burst of other work falls on both sides of a ratio alike instead of
on every repetition of one side. Each pass runs on one CPU: the one whose
CoreProbe (registers only, no memory) runs fastest just before it, since on a
virtual machine a CPU whose physical core another busy thread shares does the
kernels' arithmetic at up to half speed while a memcpy hardly changes. The
table takes each benchmark's fastest repetition over all passes, since other
work only ever makes a run slower, and its time on the CPU (the thread's CPU
time), which leaves out the time another job held the CPU (--real-time takes the
wall-clock time). Ratios compare benchmarks of the same program, never figures
from different builds or machines. Each pass is logged on standard error with
its CPU and its CoreProbe times: a probe well above its best in a pass means
the core was shared during part of it.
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
     "kernel/peer", ("<=", 1.5)),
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


def times(cmd, clock):
    """{benchmark: [ns of each repetition]} of one run of a benchmark program."""
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    found = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        ns = b[clock] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        found.setdefault(b["run_name"], []).append(ns)
    return found


def pinned(cpu, cmd):
    return ["taskset", "-c", str(cpu)] + cmd if cpu is not None and shutil.which("taskset") else cmd


def fastest_core(probe):
    """The CPU whose core does the probe's arithmetic fastest now, and that time."""
    if probe is None or not shutil.which("taskset"):
        return None, None
    best = {}
    for cpu in sorted(os.sched_getaffinity(0)):
        cmd = [probe, "--benchmark_filter=^CoreProbe$", "--benchmark_format=json",
               "--benchmark_repetitions=3", "--benchmark_min_time=0.01"]
        best[cpu] = min(times(pinned(cpu, cmd), "cpu_time")["CoreProbe"])
    cpu = min(best, key=best.get)
    return cpu, best[cpu]


def run(program, passes, repetitions, cpu, clock, probe):
    best = {}
    for n in range(passes):
        chosen, at_choice = (cpu, None) if cpu is not None else fastest_core(probe)
        cmd = [program, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
               "--benchmark_min_time=0.2", "--benchmark_enable_random_interleaving=true"]
        found = times(pinned(chosen, cmd), clock)
        for name, ns in found.items():
            best[name] = min([best.get(name, min(ns))] + ns)
        note = f"({os.path.basename(program)} pass {n + 1}: CPU {chosen}, {clock}"
        if at_choice:
            note += f"; CoreProbe {at_choice / 1e3:.0f} µs when chosen"
        if "CoreProbe" in found:
            p = sorted(found["CoreProbe"])
            note += f", {p[0] / 1e3:.0f} to {p[-1] / 1e3:.0f} µs in the pass"
        print(note + ")", file=sys.stderr)
    return best


def fmt(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--passes", type=int, default=3)
    ap.add_argument("--repetitions", type=int, default=4, help="of every benchmark in a pass")
    ap.add_argument("--cpu", type=int, help="the CPU of every pass (default: chosen by CoreProbe)")
    ap.add_argument("--real-time", action="store_true", help="wall-clock time, not CPU time")
    args = ap.parse_args()
    clock = "real_time" if args.real_time else "cpu_time"
    probe = os.path.join(args.build, "bench", "bench_record")
    probe = probe if os.path.exists(probe) else None
    results = {}
    for program in dict.fromkeys(r[0] for r in ROWS):
        path = os.path.join(args.build, "bench", program)
        if os.path.exists(path):
            results[program] = run(path, args.passes, args.repetitions, args.cpu, clock, probe)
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
