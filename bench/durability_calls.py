#!/usr/bin/env python3
"""What making a piece durable costs, and what other ways of doing it would, on
ext4 over a loop device: the recorder's writes of one piece of 32 blocks
(32 files, 6,144 bytes per block each, one pwritev per file, the 44-byte
header rewritten) followed by each way of making it durable, in alternating
rounds so that the machine's other work falls on every way alike.

Usage, from the repository root (it runs itself in tests/e2e/sandbox.sh):
    bench/durability_calls.py [--rounds N] [--pieces N]

Ways: "fdatasync each" (every file, every piece: what the recorder does),
"fdatasync each, every 2nd piece" (once per half of the ring), "one syncfs"
(the whole recording disk once per piece), "none" (the writes alone). Per
piece: the wall time of the durability calls, and this process's CPU (user +
system, from getrusage, which reads the scheduler's nanoseconds) for the
writes and the calls; the journal's and the loop device's kernel threads work
outside it and are not counted.
"""
import argparse
import ctypes
import os
import resource
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DISK = "/mnt/hdd"
FILES = 32
BLOCK_BYTES = 2048 * 3
PIECE_BLOCKS = 32
HEADER = b"RIFF" + bytes(40)
libc = ctypes.CDLL(None, use_errno=True)


def cpu_ns():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return (r.ru_utime + r.ru_stime) * 1e9


def run(args):
    image = "/tmp/durability.img"
    with open(image, "wb") as f:
        f.truncate(2048 << 20)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-E",
                    "lazy_itable_init=0,lazy_journal_init=0,nodiscard", image], check=True)
    subprocess.run(["mount", "-o", "loop", image, DISK], check=True)
    try:
        ways = ["fdatasync each", "fdatasync each, every 2nd piece", "one syncfs", "none"]
        fds = {w: [os.open(f"{DISK}/{i}-{w[:3]}{len(w)}.wav", os.O_WRONLY | os.O_CREAT, 0o666)
                   for i in range(FILES)] for w in ways}
        data = [os.urandom(BLOCK_BYTES) for _ in range(PIECE_BLOCKS)]
        results = {w: {"sync_us": [], "cpu_us": []} for w in ways}
        offsets = {w: 44 for w in ways}
        for r in range(args.rounds):
            for w in ways:
                for p in range(args.pieces):
                    c0 = cpu_ns()
                    for fd in fds[w]:
                        os.pwritev(fd, data, offsets[w])
                        os.pwrite(fd, HEADER, 0)
                    offsets[w] += BLOCK_BYTES * PIECE_BLOCKS
                    t0 = time.monotonic_ns()
                    if w == "fdatasync each" or (w.endswith("2nd piece") and p % 2 == 1):
                        for fd in fds[w]:
                            os.fdatasync(fd)
                    elif w == "one syncfs":
                        libc.syncfs(fds[w][0])
                    t1 = time.monotonic_ns()
                    results[w]["sync_us"].append((t1 - t0) / 1e3)
                    results[w]["cpu_us"].append((cpu_ns() - c0) / 1e3)
                    time.sleep(0.05)  # the recorder writes a piece every 1.37 s, not back to back
                # Each round starts small again, so no way writes into a fuller disk.
                for fd in fds[w]:
                    os.ftruncate(fd, 0)
                    os.fdatasync(fd)
                offsets[w] = 44
        print(f"ext4 on a loop device (image in the sandbox's tmpfs), {args.rounds} alternating "
              f"rounds of {args.pieces} pieces per way; medians per piece of 32 files:")
        print()
        print("| way | durability calls, wall µs per piece | CPU µs per piece (writes and calls) |")
        print("|---|---:|---:|")
        for w in ways:
            s, c = results[w]["sync_us"], results[w]["cpu_us"]
            # Every 2nd piece pays for two: the mean is the honest figure for that way.
            if w.endswith("2nd piece"):
                print(f"| {w} | {statistics.mean(s):.0f} (mean) | {statistics.mean(c):.0f} "
                      f"(mean) |")
            else:
                print(f"| {w} | {statistics.median(s):.0f} | {statistics.median(c):.0f} |")
    finally:
        for w in list(locals().get("fds", {})):
            for fd in fds[w]:
                os.close(fd)
        subprocess.run(["umount", DISK])
        os.unlink(image)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--pieces", type=int, default=6)
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if not args.inside:
        os.execv(os.path.join(ROOT, "tests/e2e/sandbox.sh"),
                 [os.path.join(ROOT, "tests/e2e/sandbox.sh"), sys.executable,
                  os.path.abspath(__file__), "--inside", "--rounds", str(args.rounds),
                  "--pieces", str(args.pieces)])
    if os.environ.get("QUORVEL_IN_SANDBOX") != "1":
        sys.exit("durability_calls.py --inside runs only inside tests/e2e/sandbox.sh")
    run(args)


if __name__ == "__main__":
    main()
