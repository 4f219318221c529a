#!/usr/bin/env python3
"""The whole service on the virtual interface beside arecord and aplay: CPU with
its child processes, per thread, per armed input count, resident memory per
phase and at the height of a stall of the recording disk, the cost of the
durability calls, and a profile, on a machine that other jobs share.

Usage, from the repository root:
    bench/service_cpu.py [BUILD-DIR] [--window S] [--rounds N] [--sweep-rounds N]
                         [--sweeps LIST] [--parts main,sweeps,memory,durability,profile]
                         [--stall-ms MS] [--profile-seconds S] [--cpus LIST]
                         [--no-fault-probes] [--quick]

Everything runs inside tests/e2e/sandbox.sh: the service never sees this
machine's paths, ports or shell.

CPU is counted by the kernel for the service and everything it starts: the
service runs in a cgroup of its own, and a window's CPU is the difference of
the cgroup's CPU across it, in nanoseconds (cgroup v1 cpuacct.usage, else
cgroup v2 cpu.stat usage_usec), so the shells and the sync that the
housekeeping loop starts every 11 s are counted. arecord and aplay get a cgroup
each, counted the same way. Where no cgroup can be made, the report says so
and falls back to the schedstat nanoseconds of every thread plus the CPU of
reaped children from /proc/PID/stat (clock ticks, the only place the kernel
keeps it). Per thread, the service's CPU is the first field of
/proc/PID/task/TID/schedstat; what the cgroup counts beyond its threads is
its child processes.

Parts (--parts chooses):

1. main: 32 inputs armed and recording at 48 kHz, outputs fed silence, in
   alternating windows: service, arecord + aplay at the service's own period
   and buffer (--period-size=2048 --buffer-size=8192), service, arecord +
   aplay at their own defaults, and again for --rounds rounds. The service
   records all the time; the peers run only in their own windows, at once, on
   the same virtual interface (arecord of all 32 channels to a WAV file in
   the sandbox's /tmp, aplay of silence from /dev/zero). A window is a whole
   number of halves of the capture ring (131,072 frames); the default, four
   halves (10.92 s), holds one turn of the housekeeping's sync every 11 s. The
   ratio is the median, over the pairs of adjacent windows, of each peer
   window's CPU against the service window just before it.
2. sweeps: the same at 2, 8 and 16 armed inputs (--sweeps, e.g.
   48000/2,48000/8,48000/16,96000/32), --sweep-rounds rounds each.
3. memory: resident memory per phase. Process 1: idle, recording, after it,
   playing that recording back, after it, recording again, after it; process
   2, fresh: idle, a WAV and an MP3 file from the stick, after each,
   recording, after it; process 3, on a recording disk that holds its writes
   (stallfs, the tests' FUSE passthrough, over /mnt/hdd): idle, recording, a
   stall of --stall-ms (10 s), the seconds after the disk returns, recording
   on, after it. VmRSS at the end of each phase and its range sampled four
   times a second, VmHWM over the phase alone (reset through
   /proc/PID/clear_refs when it begins).
4. durability: the recorder's write, header and fdatasync calls per piece of
   32 blocks, timed by strace -T on the recorder's thread alone, on the
   sandbox's tmpfs and on ext4 over a loop device; with the recorder's CPU per
   piece from schedstat before strace attaches.
5. profile: perf record -e cpu-clock -g of the service recording 32 inputs and
   of arecord + aplay at the same period and buffer, CPU per thread and
   function; strace -c -f of each for the system calls per second.

The virtual interface takes its rate from a control directory, where it also
looks for its fault files (absent, unplug, fail, xrun, xrun_storm) at every
transfer: ten path look-ups that the tests need and no interface has, paid once
per period, as often by the service as by the peers at its period, three times
as often as by the peers at their defaults. --no-fault-probes gives it the rate
in an ALSA configuration of this benchmark's instead (a pcm.!hw in the sandbox's
/tmp) and no control directory, so that nobody pays for the probes.

The report goes to standard output and to BUILD-DIR/service-bench/report.md, the
raw figures of every window to BUILD-DIR/service-bench/windows.json, the
profiles beside them.
"""
import argparse
import errno
import json
import math
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import uuid
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HALF_FRAMES = 131072  # one half of the capture ring: 64 blocks of 2048 frames
BLOCK_FRAMES = 2048
PIECE_FRAMES = 32 * BLOCK_FRAMES  # the recorder's unit of writing
DEVICE = "hw:1,0"
DISK = "/mnt/hdd"
TRACKS = "/mnt/hdd/tracks"
STICK = "/media/usb0"
WORK = "/tmp/service-bench"
VIF_DIR = "/tmp/vif"
VIF_CONF = "/tmp/service-bench-vif.conf"  # with --no-fault-probes
STUB_LOG = "/tmp/quorvel-stubs/calls.log"  # the sandbox's record of every stubbed command
PACKAGES = ["alsa-utils", "gdb", "lame", "util-linux", "iproute2", "procps", "strace",
            "linux-perf", "fuse3", "libfuse3-dev", "e2fsprogs"]
# The peers' two settings: the service's own period and buffer, and their defaults.
PEER_MODES = {
    "same": ["--period-size=2048", "--buffer-size=8192"],
    "default": [],
}
PEER_MODE_TEXT = {
    "same": "at the service's period and buffer (2048/8192)",
    "default": "at their own defaults",
}

# Entry functions of the service's threads, outermost frame first wins.
ENTRIES = {
    "ControlLoop": "control loop (main thread)",
    "Syncloop": "Syncloop (housekeeping)",
    "AudioDeviceRead": "AudioDeviceRead (capture engine)",
    "AudioDeviceWrite": "AudioDeviceWrite (playback engine)",
    "AudioStream": "AudioStream (monitor stream, record meters)",
    "RecFileWrite": "RecFileWrite (track recorder)",
    "PlayFileRead": "PlayFileRead (multitrack player)",
    "PlayFileReadMp3": "PlayFileReadMp3 (file player)",
    "PlayMeterCalc": "PlayMeterCalc (play meters)",
}
DURABILITY_CALLS = "pwritev,pwrite64,fdatasync,fsync,ftruncate"
CHILDREN = "child processes (the shell and sync of the housekeeping)"


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--window", type=float, default=10.9,
                    help="seconds per window, rounded to whole halves of the ring (default 10.9: "
                    "four halves, one turn of the housekeeping's sync)")
    ap.add_argument("--rounds", type=int, default=6,
                    help="rounds of four alternating windows at 32 inputs, 48 kHz (default 6)")
    ap.add_argument("--sweep-rounds", type=int, default=3,
                    help="rounds of four alternating windows per sweep point (default 3)")
    ap.add_argument("--sweeps", default="48000/2,48000/8,48000/16",
                    help="RATE/INPUTS points of the sweeps (default 48000/2,48000/8,48000/16)")
    ap.add_argument("--parts", default="main,sweeps,memory,durability,profile",
                    help="which of main, sweeps, memory, durability and profile to run "
                    "(default all)")
    ap.add_argument("--phase", type=float, default=6.0,
                    help="seconds per memory phase (default 6)")
    ap.add_argument("--stall-ms", type=int, default=10000,
                    help="the recording disk's stall in the memory part (default 10000)")
    ap.add_argument("--durability-seconds", type=float, default=11.0,
                    help="seconds of strace on the recorder per disk (default 11: 8 pieces)")
    ap.add_argument("--profile-seconds", type=float, default=20.0,
                    help="seconds of each profile (default 20)")
    ap.add_argument("--cpus", help="run the service and the peers under taskset -c CPUS")
    ap.add_argument("--no-fault-probes", action="store_true",
                    help="the virtual interface without its control directory: its rate from "
                    "an ALSA configuration, and no fault files looked for at every transfer")
    ap.add_argument("--quick", action="store_true",
                    help="one short pass of everything, to prove that it works (no figures)")
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.quick:
        args.window, args.rounds, args.sweep_rounds, args.phase = 0.1, 1, 1, 1.0
        args.sweeps, args.stall_ms = "96000/2", 1000
        args.durability_seconds, args.profile_seconds = 1.5, 1.0
    return args


# --- outside the sandbox: packages, build, then the sandbox ----------------

def prepare_and_enter(args):
    os.chdir(ROOT)
    build = os.path.realpath(args.build)
    subprocess.run(["bash", "-c", 'source scripts/packages.sh && install_missing "$@"', "-"] +
                   PACKAGES, check=True)
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ".", "-B", build, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j", "8", "--target", "quorvel", "quorvel-ctl",
                    "quorvel_vif"], check=True, stdout=subprocess.DEVNULL)
    # The stall injector, where the tree has it (it needs libfuse3).
    subprocess.run(["cmake", "--build", build, "-j", "8", "--target", "stallfs"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.makedirs(os.path.join(build, "service-bench"), exist_ok=True)
    inner = [os.path.join(ROOT, "tests/e2e/sandbox.sh"), sys.executable, os.path.abspath(__file__),
             "--inside", build]
    for name in ("window", "rounds", "sweep_rounds", "sweeps", "parts", "phase", "stall_ms",
                 "durability_seconds", "profile_seconds", "cpus"):
        value = getattr(args, name)
        if value is not None:
            inner += ["--" + name.replace("_", "-"), str(value)]
    inner += ["--quick"] if args.quick else []
    inner += ["--no-fault-probes"] if args.no_fault_probes else []
    os.execv(inner[0], inner)


# --- figures from /proc ----------------------------------------------------

def schedstat(pid):
    """{tid: (ns on the CPU, ns waiting on a run queue, times run)} of every thread."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                run, wait, slices = (int(x) for x in f.read().split()[:3])
        except (FileNotFoundError, ProcessLookupError, ValueError):
            continue
        out[int(tid)] = (run, wait, slices)
    return out


def machine_ticks():
    """(busy ticks, all ticks, steal ticks) of the whole machine, for context only."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    idle = v[3] + v[4]
    return sum(v) - idle, sum(v), v[7] if len(v) > 7 else 0


def status_kib(pid, *keys):
    found = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, rest = line.partition(":")
            if k in keys:
                found[k] = int(rest.split()[0])
    return tuple(found.get(k, 0) for k in keys)


def exact_rss_kib(pid):
    """Rss from the page tables: VmRSS is a sum of per-CPU counters, read without them."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Rss:"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    """Resets VmHWM to the current resident size (Linux 4.0 and later)."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def syncs_so_far():
    """The sync commands the service has started, from the sandbox's stub log."""
    try:
        with open(STUB_LOG) as f:
            return sum(1 for line in f if line.split(" ", 1)[0].strip() == "sync")
    except FileNotFoundError:
        return 0


def median(values):
    return statistics.median(values) if values else float("nan")


def spread(values, digits=4):
    return f"{min(values):.{digits}f}–{max(values):.{digits}f}" if values else "-"


def within(seconds, check, pause=0.1):
    """True once check() is, within a deadline of seconds."""
    deadline = time.monotonic() + seconds
    while True:
        if check():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(pause)


# --- CPU of a process and everything it starts -----------------------------

class CpuAccounting:
    """One cgroup per role (service, arecord, aplay) under a folder of this run's,
    counted by the kernel in nanoseconds; removed at the end of the run."""

    def __init__(self):
        self.kind, self.base, self.note = None, None, ""
        tried = []
        name = f"quorvel-bench-{uuid.uuid4().hex[:10]}"
        for kind, root in self._hierarchies():
            base = os.path.join(root, name)
            try:
                os.mkdir(base)
            except OSError as e:
                tried.append(f"{root}: {e.strerror}")
                continue
            self.kind, self.base = kind, base
            break
        if self.kind == "v1":
            self.note = ("the cgroup's cpuacct.usage (cgroup v1, nanoseconds), counting the service "
                         "and every process it starts")
        elif self.kind == "v2":
            self.note = ("the cgroup's cpu.stat usage_usec (cgroup v2, the scheduler's nanoseconds "
                         "in microseconds), counting the service and every process it starts")
        else:
            self.note = ("NO CGROUP could be made (" + ("; ".join(tried) or "no cgroup file "
                         "system") + "): the schedstat nanoseconds of every thread plus the CPU of "
                         "the children each process has reaped, from /proc/PID/stat in clock "
                         "ticks (10 ms), and of live children by their schedstat")
        self.groups = {}

    @staticmethod
    def _hierarchies():
        found = []
        v1 = "/sys/fs/cgroup/cpuacct"
        if os.path.exists(os.path.join(v1, "cpuacct.usage")):
            found.append(("v1", v1))
        mounts = []
        try:
            with open("/proc/self/mounts") as f:
                mounts = [line.split() for line in f]
        except OSError:
            pass
        for m in mounts:
            if len(m) > 2 and m[2] == "cgroup2" and os.path.exists(os.path.join(m[1], "cpu.stat")):
                found.append(("v2", m[1]))
        return found

    def group(self, role):
        if role in self.groups:
            return self.groups[role]
        g = CpuGroup(self, role)
        self.groups[role] = g
        return g

    def close(self):
        if self.base is None:
            return
        # A group empties once its processes have been reaped; the kernel may take a moment.
        for g in list(self.groups.values()) + [None]:
            path = g.path if g else self.base
            if path is None or not os.path.exists(path):
                continue
            within(10, lambda: self._rmdir(path), 0.1)
            if os.path.exists(path):
                print(f"service_cpu.py: could not remove the cgroup {path}", file=sys.stderr)
        self.base = None

    @staticmethod
    def _rmdir(path):
        try:
            os.rmdir(path)
            return True
        except FileNotFoundError:
            return True
        except OSError as e:
            if e.errno != errno.EBUSY:
                raise
            return False


class CpuGroup:
    def __init__(self, accounting, role):
        self.kind = accounting.kind
        self.path = None
        self.pids = []
        if self.kind is not None:
            self.path = os.path.join(accounting.base, role)
            os.mkdir(self.path)

    def wrap(self, cmd):
        """The command, started inside the group (the shell joins it, then becomes cmd)."""
        if self.path is None:
            return cmd
        return ["sh", "-c", 'echo 0 >"$0" && exec "$@"',
                os.path.join(self.path, "cgroup.procs")] + cmd

    def started(self, pid):
        self.pids.append(pid)

    def usage_ns(self):
        if self.kind == "v1":
            with open(os.path.join(self.path, "cpuacct.usage")) as f:
                return int(f.read())
        if self.kind == "v2":
            with open(os.path.join(self.path, "cpu.stat")) as f:
                for line in f:
                    k, v = line.split()
                    if k == "usage_usec":
                        return int(v) * 1000
            return 0
        return sum(tree_ns(pid) for pid in self.pids)


def tree_ns(pid):
    """Fallback: a process's threads, its reaped children (ticks) and its live ones."""
    total = sum(r[0] for r in schedstat(pid).values())
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += (int(fields[13]) + int(fields[14])) * 1_000_000_000 // os.sysconf("SC_CLK_TCK")
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return total
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            continue
        if ppid == pid:
            total += tree_ns(int(entry))
    return total


# --- the service -----------------------------------------------------------

class App:
    """The app: the last client the service answers, about five times a second."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.stopped = False
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()

    def _drain(self):
        while not self.stopped:
            try:
                self.sock.recv(4096)
            except (socket.timeout, OSError):
                pass

    def hello(self):
        self.sock.sendto(b"bench", ("127.0.0.1", 20333))


class Service:
    def __init__(self, build, rate, cpus, app, group, tag=""):
        self.build, self.rate, self.app, self.group = build, rate, app, group
        set_vif_rate(rate)
        self.log_path = os.path.join(WORK, f"service-{rate}{tag}.log")
        self.log = open(self.log_path, "w")
        cmd = [os.path.join(build, "src/quorvel")]
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        # The shell that joins the cgroup and taskset both execute the service
        # in their own process: the pid stays.
        self.proc = subprocess.Popen(group.wrap(cmd), stdout=self.log, stderr=subprocess.STDOUT)
        self.pid = self.proc.pid
        group.started(self.pid)
        text = ""

        def up():
            nonlocal text
            text = open(self.log_path).read()
            return ("Start Record loop" in text and "Play initialized" in text) or \
                self.proc.poll() is not None
        within(15, up)
        if "Start Record loop" not in text or "Play initialized" not in text:
            self.stop()
            sys.exit("the service did not start on the virtual interface:\n" +
                     open(self.log_path).read())
        self.names, self.naming = self.identify()
        self.app.hello()

    def identify(self):
        """{tid: name} from the threads' names, or else from their stacks."""
        tids = sorted(schedstat(self.pid))
        comms = {}
        for tid in tids:
            with open(f"/proc/{self.pid}/task/{tid}/comm") as f:
                comms[tid] = f.read().strip()
        main = comms[self.pid]
        if len(set(comms.values())) == len(comms) and all(
                comms[t] != main for t in tids if t != self.pid):
            # A thread's name holds 15 characters: "AudioDeviceWrit" is AudioDeviceWrite.
            def entry(comm):
                return next((ENTRIES[k] for k in ENTRIES
                             if k == comm or (len(comm) == 15 and k.startswith(comm))), comm)
            names = {tid: entry(comm) for tid, comm in comms.items()}
            names[self.pid] = ENTRIES["ControlLoop"]
            return names, "thread names (pthread_setname_np)"
        if shutil.which("gdb"):
            out = subprocess.run(["gdb", "-p", str(self.pid), "-batch", "-nx", "-ex",
                                  "thread apply all bt"], capture_output=True, text=True).stdout
            names, tid = {}, None
            for line in out.splitlines():
                m = re.match(r"Thread \d+ \(.*LWP (\d+)\)", line)
                if m:
                    tid = int(m.group(1))
                    continue
                # The innermost frame that is an entry function names the thread
                # (outer frames may be a creator's lambda, named after the creator).
                m = re.match(r"#\d+\s+(?:0x[0-9a-f]+ in )?quorvel::(\w+)", line)
                if tid is not None and tid not in names and m and m.group(1) in ENTRIES:
                    names[tid] = ENTRIES[m.group(1)]
            if names:
                for tid in tids:
                    names.setdefault(tid, f"tid {tid} (no entry function in its stack)")
                return names, "entry function in each thread's stack (gdb), read once"
        return ({t: f"thread {i} (tid order)" for i, t in enumerate(tids)},
                "tid order only (no thread names, gdb unavailable)")

    def label(self, tid):
        if tid not in self.names:
            self.names.update(self.identify()[0])
        return self.names.get(tid, f"tid {tid}")

    def tid_of(self, entry):
        return next((t for t, n in self.names.items() if n == ENTRIES[entry]), None)

    def ctl(self, *words):
        # On the app's port, as the app itself: on the local status port every
        # call would stay a client of the service for its 10 s expiry after it
        # has gone, and the windows after it would count the replies sent to it.
        cmd = [os.path.join(self.build, "tools/ctl/quorvel-ctl"), "--timeout", "2000",
               "--port", "20333"]
        out = subprocess.run(cmd + list(words), capture_output=True, text=True)
        self.app.hello()  # the app stays the client that the service answers
        if out.returncode != 0:
            raise RuntimeError(f"quorvel-ctl {' '.join(words)}: {out.stderr.strip()}")
        return out.stdout

    def status(self):
        return json.loads(self.ctl("status", "--json"))

    def send(self, *commands):
        self.ctl("send", *commands)

    def wait_for(self, what, check, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            s = self.status()
            if check(s):
                return s
            time.sleep(0.2)
        raise RuntimeError(f"the service did not reach: {what} (last status {self.status()})")

    def arm(self, channels):
        if self.status()["armed_inputs"]:
            self.send("rec_select")  # disarms all
        if channels == 32:
            self.send("rec_select")
        else:
            self.send(*[f"rec_toggle_{c}" for c in range(channels)])
        armed = self.status()["armed_inputs"]
        if len(armed) != channels:
            raise RuntimeError(f"armed {armed}, wanted {channels} channels")

    def record(self, channels):
        """A fresh recording of that many channels, past its first half."""
        self.stop_recording()
        self.arm(channels)
        self.send("rec_record")
        # rectime passes a half only once the recorder has written its first pieces.
        self.wait_for("recording, first half written",
                      lambda s: s["recmode"] == 2 and s["rectime"] > HALF_FRAMES, 20)

    def log_count(self, text):
        return open(self.log_path).read().count(text)

    def stop_recording(self):
        if self.status()["recmode"] != 0:
            closed = self.log_count("Close Rec File write")
            self.send("rec_stop")
            self.wait_for("stopped", lambda s: s["recmode"] == 0)
            if not within(10, lambda: self.log_count("Close Rec File write") > closed):
                raise RuntimeError("the recorder did not close its files")
        for name in os.listdir(TRACKS):
            os.unlink(os.path.join(TRACKS, name))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.log.close()


def measure(groups, pids, seconds):
    """CPU over a window: the groups' counts, and every thread of pids."""
    g0 = {role: g.usage_ns() for role, g in groups.items()}
    before = {p: schedstat(p) for p in pids}
    m0 = machine_ticks()
    s0 = syncs_so_far()
    t0 = time.monotonic()
    time.sleep(seconds)
    after = {p: schedstat(p) for p in pids}
    g1 = {role: g.usage_ns() for role, g in groups.items()}
    t1 = time.monotonic()
    m1 = machine_ticks()
    threads = {}
    changed = False
    for p in pids:
        if set(before[p]) != set(after[p]):
            changed = True
        for tid, a in after[p].items():
            b = before[p].get(tid, (0, 0, 0))
            threads[(p, tid)] = tuple(x - y for x, y in zip(a, b))
    busy = (m1[0] - m0[0]) / max(1, m1[1] - m0[1]) * os.cpu_count()
    steal = (m1[2] - m0[2]) / max(1, m1[1] - m0[1]) * 100
    return {"span": t1 - t0, "groups": {r: g1[r] - g0[r] for r in groups}, "threads": threads,
            "changed": changed, "busy": busy, "steal": steal, "t0": t0,
            "syncs": syncs_so_far() - s0}


class Peers:
    """arecord and/or aplay on the virtual interface, each in its own cgroup."""

    def __init__(self, which, rate, cpus, mode, groups):
        self.procs = []
        self.which = which
        pre = ["taskset", "-c", cpus] if cpus else []
        common = ["-q", "-D", DEVICE, "-c", "32", "-f", "S32_LE", "-r", str(rate)]
        common += PEER_MODES[mode]
        self.wav = os.path.join(WORK, "arecord.wav")
        # Interrupted at the end, they complain of the interrupted transfer: kept for a failure.
        self.errors = open(os.path.join(WORK, "peers.err"), "w+")
        out = dict(stdout=subprocess.DEVNULL, stderr=self.errors)
        cmds = {"arecord": ["arecord"] + common + ["-t", "wav", self.wav],
                "aplay": ["aplay"] + common + ["-t", "raw", "/dev/zero"]}
        for name in which:
            p = subprocess.Popen(groups[name].wrap(pre + cmds[name]), **out)
            groups[name].started(p.pid)
            self.procs.append(p)

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if os.path.exists(self.wav):
            os.unlink(self.wav)
        self.errors.seek(0)
        errors = self.errors.read()
        self.errors.close()
        bad = [p.args for p in self.procs if p.returncode not in (0, 1, -signal.SIGINT)]
        if bad:
            raise RuntimeError(f"a peer failed: {bad}\n{errors}")


class StallDisk:
    """The recording disk behind stallfs (the tests' FUSE passthrough that holds
    writes on demand), mounted over /mnt/hdd with tracks/ in a backing folder."""

    def __init__(self, binary):
        self.dir = os.path.join(WORK, "stallfs")
        shutil.rmtree(self.dir, ignore_errors=True)
        self.backing = os.path.join(self.dir, "backing")
        os.makedirs(os.path.join(self.backing, "tracks"))
        self.sock = os.path.join(self.dir, "control.sock")
        self.log = os.path.join(self.dir, "stall.log")
        self.err = open(os.path.join(self.dir, "stallfs.err"), "w")
        self.proc = subprocess.Popen([binary, self.backing, DISK, self.sock, self.log],
                                     stdout=self.err, stderr=subprocess.STDOUT)
        if not within(10, lambda: mount_type(DISK).startswith("fuse") and
                      os.path.exists(self.sock) and self.proc.poll() is None):
            self.close()
            raise RuntimeError("stallfs did not come up: " +
                               open(os.path.join(self.dir, "stallfs.err")).read())

    def request(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.sock)
            s.sendall(line.encode() + b"\n")
            return s.makefile().readline().strip()

    def ended(self, i):
        """CLOCK_MONOTONIC seconds at which stall i ended, or None."""
        try:
            ends = [line for line in open(self.log) if line.startswith("end ")]
        except FileNotFoundError:
            return None
        if len(ends) <= i:
            return None
        return float(re.search(r"t=([\d.]+)", ends[i]).group(1))

    def close(self):
        if self.proc.poll() is None:
            try:
                self.request("release")
            except OSError:
                pass
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        while mount_type(DISK).startswith("fuse"):
            if subprocess.run(["umount", "-l", DISK]).returncode != 0:
                break
        self.err.close()
        os.makedirs(TRACKS, exist_ok=True)


class LoopDisk:
    """ext4 on a loop device over an image in the sandbox's /tmp, mounted at /mnt/hdd."""

    def __init__(self, mib=512):
        self.image = os.path.join(WORK, "disk.img")
        with open(self.image, "wb") as f:
            f.truncate(mib << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-E",
                        "lazy_itable_init=0,lazy_journal_init=0,nodiscard", self.image],
                       check=True, capture_output=True)
        subprocess.run(["mount", "-o", "loop", self.image, DISK], check=True, capture_output=True)
        os.makedirs(TRACKS, exist_ok=True)

    def close(self):
        # The loop device is freed with the last unmount (autoclear).
        while mount_type(DISK) == "ext4":
            if subprocess.run(["umount", DISK]).returncode != 0:
                subprocess.run(["umount", "-l", DISK])
                break
        os.unlink(self.image)
        os.makedirs(TRACKS, exist_ok=True)


def mount_type(path):
    """The file system type of the last mount exactly at path, or ''."""
    found = ""
    with open("/proc/self/mounts") as f:
        for line in f:
            parts = line.split()
            if len(parts) > 2 and parts[1] == path:
                found = parts[2]
    return found


def stallfs_binary(build):
    for rel in ("bench/stallfs/stallfs", "tests/e2e/stallfs/stallfs"):
        path = os.path.join(build, rel)
        if os.access(path, os.X_OK):
            return path
    return None


class Bench:
    def __init__(self, args, cpu):
        self.args = args
        self.build = args.build
        self.cpu = cpu
        self.groups = {role: cpu.group(role) for role in ("service", "arecord", "aplay")}
        self.windows = []  # every window's raw figures, for windows.json
        self.lines = []
        self.app = App()
        self.started = time.monotonic()
        self.out_dir = os.path.join(self.build, "service-bench")

    def progress(self, what):
        elapsed = time.monotonic() - self.started
        print(f"  {elapsed:5.0f} s: {what} done", file=sys.stderr, flush=True)

    def say(self, text=""):
        print(text, flush=True)
        self.lines.append(text)

    def service(self, rate, tag=""):
        return Service(self.build, rate, self.args.cpus, self.app, self.groups["service"], tag)

    def window_seconds(self, rate):
        halves = max(1, round(self.args.window * rate / HALF_FRAMES))
        return halves * HALF_FRAMES / rate if not self.args.quick else self.args.window

    def service_window(self, svc, config, seconds):
        m = measure({"service": self.groups["service"]}, [svc.pid], seconds)
        span = m["span"]
        per = {}
        for (_, tid), (run, wait, slices) in m["threads"].items():
            r = per.setdefault(svc.label(tid), [0, 0, 0])
            r[0] += run
            r[1] += wait
            r[2] += slices
        threads_ns = sum(r[0] for r in per.values())
        whole_ns = m["groups"]["service"]
        # What the cgroup counts beyond the threads: the processes the service started.
        children_ns = max(0, whole_ns - threads_ns) if self.cpu.kind else 0
        per[CHILDREN] = [children_ns, 0, 0]
        w = {"kind": "service", "config": config, "rate": svc.rate, "seconds": span,
             "start": m["t0"] - self.started, "cpu": whole_ns / 1e9 / span,
             "threads_cpu": threads_ns / 1e9 / span, "children_cpu": children_ns / 1e9 / span,
             "threads": per, "syncs": m["syncs"], "threads_changed": m["changed"],
             "machine_busy_cpus": m["busy"], "steal_percent": m["steal"]}
        self.windows.append(w)
        return w

    def peer_window(self, which, config, rate, seconds, mode):
        peers = Peers(which, rate, self.args.cpus, mode, self.groups)
        try:
            time.sleep(0.5 if self.args.quick else 1.0)  # past their start-up
            m = measure({n: self.groups[n] for n in which}, [p.pid for p in peers.procs],
                        seconds)
        finally:
            peers.stop()
        span = m["span"]
        per = {n: m["groups"][n] for n in which}
        w = {"kind": "+".join(which) + "@" + mode, "config": config, "rate": rate,
             "seconds": span, "start": m["t0"] - self.started,
             "cpu": sum(per.values()) / 1e9 / span,
             "per_process": {n: v / 1e9 / span for n, v in per.items()},
             "threads_changed": m["changed"], "machine_busy_cpus": m["busy"],
             "steal_percent": m["steal"]}
        self.windows.append(w)
        return w

    def of(self, kind, config):
        return [w for w in self.windows if w["kind"] == kind and w["config"] == config]

    def alternate(self, svc, config, rate, rounds):
        """Rounds of: service, both peers at the same period, service, both at their defaults.
        Returns {mode: [(service window, peer window), ...]} of adjacent pairs."""
        seconds = self.window_seconds(rate)
        pairs = {mode: [] for mode in PEER_MODES}
        for r in range(rounds):
            for mode in PEER_MODES:
                s = self.service_window(svc, config, seconds)
                p = self.peer_window(["arecord", "aplay"], config, rate, seconds, mode)
                pairs[mode].append((s, p))
        return pairs

    @staticmethod
    def ratios(pairs):
        return [s["cpu"] / p["cpu"] for s, p in pairs]

    # --- part 1 -------------------------------------------------------------

    def main_comparison(self):
        rate = 48000
        seconds = self.window_seconds(rate)
        svc = self.service(rate)
        try:
            self.say(f"Threads named by: {svc.naming}. CPU counted by: {self.cpu.note}.")
            self.say()
            lost0 = svc.status()["samples_lost"]
            svc.record(32)
            pairs = {mode: [] for mode in PEER_MODES}
            for r in range(self.args.rounds):
                if r and not self.args.quick and r % 3 == 0:
                    svc.record(32)  # a fresh recording now and then keeps /mnt small
                for mode, got in self.alternate(svc, "main", rate, 1).items():
                    pairs[mode] += got
                self.progress(f"round {r + 1} of {self.args.rounds}")
            lost = svc.status()["samples_lost"] - lost0
            losses = svc.log_count("Rec loss") + svc.log_count("Samples Lost")
            svc.stop_recording()
        finally:
            svc.stop()
        self.main_pairs = pairs
        self.report_main(seconds, pairs, lost, losses)

    def report_main(self, seconds, pairs, lost, losses):
        s = self.of("service", "main")
        cpu = lambda ws: [w["cpu"] for w in ws]
        self.say("## CPU: recording 32 inputs at 48 kHz, outputs fed silence")
        self.say()
        self.say(f"{self.args.rounds} rounds of four alternating windows of {seconds:.2f} s "
                 f"({seconds * 48000 / HALF_FRAMES:.0f} halves of the ring): service, arecord + "
                 "aplay at once at the service's period and buffer (`--period-size=2048 "
                 "--buffer-size=8192`), service, arecord + aplay at once at their defaults. CPU "
                 "seconds per audio second.")
        self.say()
        self.say("| what | median | range | windows |")
        self.say("|---|---:|---:|---:|")
        self.say(f"| service recording 32 inputs, with its child processes | {median(cpu(s)):.4f} | "
                 f"{spread(cpu(s))} | {len(s)} |")
        self.say(f"| of which its threads | {median([w['threads_cpu'] for w in s]):.4f} | "
                 f"{spread([w['threads_cpu'] for w in s])} | |")
        self.say(f"| of which its child processes (sync through the shell; "
                 f"{median([w['syncs'] for w in s]):.0f} per window, median) | "
                 f"{median([w['children_cpu'] for w in s]):.5f} | "
                 f"{spread([w['children_cpu'] for w in s], 5)} | |")
        for mode in PEER_MODES:
            ps = [p for _, p in pairs[mode]]
            for name in ("arecord", "aplay"):
                v = [p["per_process"][name] for p in ps]
                self.say(f"| {name}, beside the other, {PEER_MODE_TEXT[mode]} | {median(v):.4f} | "
                         f"{spread(v)} | {len(v)} |")
            self.say(f"| **arecord + aplay at once, {PEER_MODE_TEXT[mode]}** | "
                     f"{median(cpu(ps)):.4f} | {spread(cpu(ps))} | {len(ps)} |")
        self.say()
        self.say("| ratio: service / (arecord + aplay at once) | median of adjacent pairs | "
                 "pairs' range | ratio of medians | target |")
        self.say("|---|---:|---:|---:|---:|")
        targets = {"same": "≤ 1.0× (aim 0.85×)", "default": "≤ 1.2×"}
        for mode in PEER_MODES:
            r = self.ratios(pairs[mode])
            ps = [p for _, p in pairs[mode]]
            self.say(f"| {PEER_MODE_TEXT[mode]} | **{median(r):.2f}×** | {spread(r, 2)} | "
                     f"{median(cpu(s)) / median(cpu(ps)):.2f}× | {targets[mode]} |")
        self.say()
        for mode in PEER_MODES:
            self.say(f"Pairs {PEER_MODE_TEXT[mode]}: " +
                     ", ".join(f"{x:.2f}" for x in self.ratios(pairs[mode])) + ".")
        self.say()
        mains = [w for w in self.windows if w["config"] == "main"]
        busy = [w["machine_busy_cpus"] for w in mains]
        steal = [w["steal_percent"] for w in mains]
        changed = sum(w["threads_changed"] for w in mains)
        self.say(f"The machine meanwhile: {median(busy):.1f} of {os.cpu_count()} CPUs busy "
                 f"(median; {min(busy):.1f}–{max(busy):.1f}, the service's and the peers' own "
                 f"included), steal {max(steal):.2f} % at most; loss events counted by the "
                 f"service: {lost} (log lines of losses: {losses}); windows in which a thread "
                 f"started or ended: {changed}.")
        self.say()
        self.thread_table(s, 48000)

    def thread_table(self, windows, rate):
        blocks = rate / BLOCK_FRAMES
        names = sorted({n for w in windows for n in w["threads"]},
                       key=lambda n: -median([w["threads"].get(n, [0])[0] / w["seconds"]
                                              for w in windows]))
        self.say("Per thread of the service, medians over its windows:")
        self.say()
        self.say("| thread | CPU s per audio s | CPU µs per block | runs per block | "
                 "µs per run | waiting for a CPU, µs per run | share |")
        self.say("|---|---:|---:|---:|---:|---:|---:|")
        total = median([w["cpu"] for w in windows])
        for name in names:
            cpu = median([w["threads"].get(name, [0, 0, 0])[0] / 1e9 / w["seconds"]
                          for w in windows])
            runs = median([w["threads"].get(name, [0, 0, 0])[2] / w["seconds"] / blocks
                           for w in windows])
            run_ns = sum(w["threads"].get(name, [0, 0, 0])[0] for w in windows)
            wait_ns = sum(w["threads"].get(name, [0, 0, 0])[1] for w in windows)
            count = sum(w["threads"].get(name, [0, 0, 0])[2] for w in windows)
            per_run = f"{run_ns / count / 1e3:.1f}" if count else ""
            wait = f"{wait_ns / count / 1e3:.1f}" if count else ""
            self.say(f"| {name} | {cpu:.5f} | {cpu / blocks * 1e6:.1f} | "
                     f"{runs:.2f} | {per_run} | {wait} | {cpu / total * 100:.0f} % |")
        self.say(f"| whole service (cgroup) | {total:.5f} | {total / blocks * 1e6:.1f} | | | | |")
        self.say()

    # --- part 2 -------------------------------------------------------------

    def sweeps(self):
        configs = [tuple(int(x) for x in item.split("/")) for item in self.args.sweeps.split(",")]
        self.say("## CPU per armed input count and rate")
        self.say()
        self.say(f"Each point: {self.args.sweep_rounds} rounds of four alternating windows "
                 "(service, arecord + aplay at the service's period and buffer, service, arecord "
                 "+ aplay at their defaults), the service with its child processes; the ratios "
                 "are medians of the adjacent pairs, with their range. The interface has 32 "
                 "channels, so the peers always move 32.")
        self.say()
        self.say("| rate | armed | window s | service CPU s per audio s | CPU µs per block | "
                 "peers at 2048/8192 | ratio | peers at their defaults | ratio |")
        self.say("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        self.sweep_rows = []
        svc = None
        try:
            for rate, channels in configs:
                if svc is None or svc.rate != rate:
                    if svc is not None:
                        svc.stop_recording()
                        svc.stop()
                    svc = self.service(rate)
                config = f"{rate}/{channels}"
                svc.record(channels)
                pairs = self.alternate(svc, config, rate, self.args.sweep_rounds)
                self.sweep_rows.append((rate, channels, pairs))
                ms = median([w["cpu"] for w in self.of("service", config)])
                cells = []
                for mode in PEER_MODES:
                    r = self.ratios(pairs[mode])
                    mp = median([p["cpu"] for _, p in pairs[mode]])
                    cells.append(f"{mp:.4f} | {median(r):.2f}× ({spread(r, 2)})")
                self.say(f"| {rate} | {channels} | {self.window_seconds(rate):.2f} | {ms:.4f} | "
                         f"{ms / (rate / BLOCK_FRAMES) * 1e6:.1f} | " + " | ".join(cells) + " |")
                self.progress(f"{rate} Hz, {channels} inputs")
            svc.stop_recording()
        finally:
            if svc is not None:
                svc.stop()
        if hasattr(self, "main_pairs"):
            s = self.of("service", "main")
            ms = median([w["cpu"] for w in s])
            cells = []
            for mode in PEER_MODES:
                r = self.ratios(self.main_pairs[mode])
                mp = median([p["cpu"] for _, p in self.main_pairs[mode]])
                cells.append(f"{mp:.4f} | {median(r):.2f}× ({spread(r, 2)})")
            self.say(f"| 48000 | 32 (main part) | {self.window_seconds(48000):.2f} | {ms:.4f} | "
                     f"{ms / (48000 / BLOCK_FRAMES) * 1e6:.1f} | " + " | ".join(cells) + " |")
        self.say()

    # --- part 3 -------------------------------------------------------------

    def memory(self):
        os.makedirs(STICK, exist_ok=True)
        wav = os.path.join(STICK, "1.wav")
        write_tone(wav, 44100, 44100 * 30)
        mp3 = None
        if shutil.which("lame"):
            mp3 = os.path.join(STICK, "2.mp3")
            subprocess.run(["lame", "--quiet", "-b", "192", wav, mp3], check=True)
        phase = self.args.phase
        rows = []
        recording = lambda s: s["recmode"] == 2
        playing = lambda s: s["recmode"] == 1
        stopped = lambda s: s["recmode"] == 0 and s["playmode"] == 0
        file_playing = lambda s: s["playmode"] == 1

        def run_phase(svc, process, name, seconds, check):
            svc.wait_for(name, check)
            reset_peak(svc.pid)
            low, high = None, 0
            c0 = self.groups["service"].usage_ns()
            t0 = time.monotonic()
            while time.monotonic() - t0 < seconds:
                time.sleep(0.25)
                (rss,) = status_kib(svc.pid, "VmRSS")
                low = rss if low is None else min(low, rss)
                high = max(high, rss)
            span = time.monotonic() - t0
            cpu = (self.groups["service"].usage_ns() - c0) / 1e9 / span
            rss, hwm, anon = status_kib(svc.pid, "VmRSS", "VmHWM", "RssAnon")
            exact = exact_rss_kib(svc.pid)
            low = rss if low is None else low
            state = svc.status()
            if not check(state):
                raise RuntimeError(f"the service left the phase '{name}' early: {state}")
            rows.append((process, name, span, rss, min(low, rss), max(high, rss), hwm, anon,
                         exact, cpu))

        def record(svc, process, name):
            svc.send("rec_record")
            run_phase(svc, process, name, 2 * phase, recording)
            svc.send("rec_stop")
            run_phase(svc, process, "after it", phase, stopped)

        def play_file(svc, process, number, name):
            svc.send(f"play_open_{number}")
            run_phase(svc, process, name, phase, file_playing)
            svc.send("play_stop")
            run_phase(svc, process, "after it", phase, stopped)

        # Each job is seen from a fresh process, and after the others.
        svc = self.service(48000)
        try:
            run_phase(svc, 1, "idle", phase, stopped)
            svc.arm(32)
            record(svc, 1, "recording 32 inputs")
            svc.send("rec_play")
            run_phase(svc, 1, "playing that recording (multitrack)", phase, playing)
            svc.send("rec_stop")
            run_phase(svc, 1, "after it", phase, stopped)
            record(svc, 1, "recording 32 inputs again")
            svc.stop_recording()
        finally:
            svc.stop()
        svc = self.service(48000)
        try:
            run_phase(svc, 2, "idle", phase, stopped)
            play_file(svc, 2, 0, "playing a WAV file (44.1 kHz, 16-bit)")
            if mp3:
                play_file(svc, 2, 1, "playing an MP3 file (44.1 kHz, 192 kbit/s)")
            svc.arm(32)
            record(svc, 2, "recording 32 inputs")
            svc.stop_recording()
        finally:
            svc.stop()
        stall = self.stall_phases(rows, run_phase, recording, stopped)
        mib = lambda k: f"{k / 1024:.1f}"
        self.say("## Resident memory per phase (32 inputs at 48 kHz)")
        self.say()
        self.say("VmRSS at the end of each phase and its range sampled four times a second; "
                 "VmHWM over the phase alone (reset when the phase begins); RssAnon at the end; "
                 "Rss of /proc/PID/smaps_rollup at the end (counted from the page tables, where "
                 "VmRSS may lag by per-CPU batches); CPU of the service with its child processes "
                 "over the phase (one window, not alternated). Process 1 records, plays the "
                 "recording back and records again; process 2, started fresh, plays the files "
                 "and then records; process 3 records on a disk that stalls (below).")
        self.say()
        self.say("| process | phase | s | VmRSS MiB | VmRSS range MiB | VmHWM in the phase MiB | "
                 "RssAnon MiB | smaps Rss MiB | CPU s per audio s |")
        self.say("|---:|---|---:|---:|---:|---:|---:|---:|---:|")
        for process, name, span, rss, low, high, hwm, anon, exact, cpu in rows:
            self.say(f"| {process} | {name} | {span:.1f} | {mib(rss)} | {mib(low)}–{mib(high)} | "
                     f"{mib(hwm)} | {mib(anon)} | {mib(exact)} | {cpu:.4f} |")
        self.say(f"| | peak of all phases | | | | **{mib(max(r[6] for r in rows))}** | | | |")
        self.say()
        if stall:
            self.say(stall)
            self.say()

    def stall_phases(self, rows, run_phase, recording, stopped):
        """Process 3: recording onto stallfs, through a stall of --stall-ms."""
        binary = stallfs_binary(self.build)
        if binary is None:
            return ("Stall of the recording disk: not measured, stallfs is not in this build "
                    "(it needs libfuse3-dev).")
        disk = StallDisk(binary)
        svc = None
        try:
            svc = self.service(48000, "-stall")
            run_phase(svc, 3, "idle (stallfs over /mnt/hdd)", self.args.phase, stopped)
            svc.arm(32)
            svc.send("rec_record")
            run_phase(svc, 3, "recording 32 inputs, before the stall", 2 * self.args.phase,
                      recording)
            before = rows[-1][3]
            lost0 = svc.status()["samples_lost"]
            loss_lines0 = svc.log_count("Rec loss") + svc.log_count("Sample buffer Lost")
            reset_peak(svc.pid)
            samples = []  # (seconds since the stall began, VmRSS KiB)
            if disk.request(f"stall {self.args.stall_ms}") != "ok stalled":
                raise RuntimeError("stallfs refused the stall")
            t0 = time.monotonic()
            stall_s = self.args.stall_ms / 1000
            back_at = None
            while True:
                time.sleep(0.25)
                t = time.monotonic() - t0
                samples.append((t, status_kib(svc.pid, "VmRSS")[0]))
                if back_at is None and disk.ended(0) is not None:
                    back_at = t  # the gate opened; held writes go on now
                if back_at is not None and t > back_at + max(5.0, self.args.phase):
                    break
                if t > stall_s + 30:
                    raise RuntimeError("the stall did not end")
            (hwm,) = status_kib(svc.pid, "VmHWM")
            during = [r for t, r in samples if t <= back_at]
            after = [(t - back_at, r) for t, r in samples if t > back_at]
            state = svc.status()
            if not recording(state):
                raise RuntimeError(f"the recording ended during the stall: {state}")
            lost = state["samples_lost"] - lost0
            loss_lines = svc.log_count("Rec loss") + svc.log_count("Sample buffer Lost") - \
                loss_lines0
            settle = next((t for t, r in after if r <= before + 1024), None)
            run_phase(svc, 3, "recording on, after the stall", 2 * self.args.phase, recording)
            svc.send("rec_stop")
            run_phase(svc, 3, "after it", self.args.phase, stopped)
            svc.stop_recording()
        finally:
            if svc is not None:
                svc.stop()
            disk.close()
        mib = lambda k: k / 1024
        at = lambda s: next((f"{mib(r):.1f}" for t, r in after if t >= s), "-")
        text = [
            f"### At the height of a {stall_s:.0f} s stall of the recording disk",
            "",
            "Process 3: /mnt/hdd on stallfs (the tests' FUSE passthrough, `tests/e2e/stallfs/`, "
            "taken from the fault kit's branch), 32 inputs recording at 48 kHz; `stall "
            f"{self.args.stall_ms}` holds every write, header and fdatasync for that long. VmRSS "
            "sampled four times a second, VmHWM from the stall's start to 5 s after the disk's "
            "return.",
            "",
            "| what | MiB |",
            "|---|---:|",
            f"| recording, just before the stall (VmRSS) | {mib(before):.1f} |",
            f"| largest VmRSS sampled during the stall | {mib(max(during)):.1f} |",
            f"| **height (VmHWM) through the stall and after** | **{mib(hwm):.1f}** |",
            f"| height above the recording figure before (target ≤ 50) | "
            f"**{mib(hwm - before):.1f}** |",
            f"| VmRSS 1 s after the disk returns | {at(1)} |",
            f"| 2 s after | {at(2)} |",
            f"| 3 s after | {at(3)} |",
            f"| 5 s after | {at(5)} |",
            "",
            f"Back within 1 MiB of the recording figure "
            f"{'after ' + format(settle, '.1f') + ' s' if settle is not None else 'not within 5 s'}"
            f" of the disk's return; loss events counted during the stall: {lost}, log lines of "
            f"losses: {loss_lines}.",
        ]
        return "\n".join(text)

    # --- part 4 -------------------------------------------------------------

    def durability(self):
        self.say("## The durability calls per piece (32 inputs at 48 kHz)")
        self.say()
        if not shutil.which("perf"):
            self.say("Not measured: perf is not installed.")
            self.say()
            return
        seconds = self.args.durability_seconds
        pieces = seconds * 48000 / PIECE_FRAMES
        self.say(f"The recorder's thread alone under `perf trace -s -t TID -e {DURABILITY_CALLS}` "
                 f"for {seconds:.0f} s of recording (about {pieces:.0f} pieces of 32 blocks): the "
                 "time between each call's entry and its return, summed per kind and divided by "
                 "the pieces traced (the pwritev calls over the 32 inputs) (on tmpfs that is CPU; a real disk's fdatasync also waits for the device, "
                 "asleep). The recorder's CPU per piece is from its schedstat over as long a span "
                 "just before, with nothing attached.")
        self.say()
        self.say("| disk | calls per piece | pwritev (data) µs | pwrite64 (headers) µs | "
                 "fdatasync µs | fdatasync, µs per call (largest) | recorder CPU µs per piece |")
        self.say("|---|---|---:|---:|---:|---:|---:|")
        for disk_name in ("tmpfs (the sandbox's, as in the CPU windows)",
                          "ext4 on a loop device (image in tmpfs)"):
            disk = None
            try:
                if disk_name.startswith("ext4"):
                    try:
                        disk = LoopDisk()
                    except (subprocess.CalledProcessError, OSError) as e:
                        self.say(f"| {disk_name} | not measured: {e} | | | | | |")
                        continue
                self.say(self.durability_row(disk_name, seconds))
            finally:
                if disk is not None:
                    disk.close()
        self.say()

    def durability_row(self, disk_name, seconds):
        svc = self.service(48000, "-durability")
        try:
            svc.record(32)
            tid = svc.tid_of("RecFileWrite")
            if tid is None:
                return f"| {disk_name} | no recorder thread found | | | | | |"
            a = schedstat(svc.pid).get(tid, (0, 0, 0))[0]
            time.sleep(seconds)
            b = schedstat(svc.pid).get(tid, (0, 0, 0))[0]
            pieces = seconds * 48000 / PIECE_FRAMES
            cpu_per_piece = (b - a) / 1e3 / pieces
            out = os.path.join(self.out_dir, "durability-" + disk_name.split()[0] + ".txt")
            with open(out, "w") as f:
                tr = subprocess.Popen(["perf", "trace", "-s", "-t", str(tid), "-e",
                                       DURABILITY_CALLS], stdout=subprocess.DEVNULL, stderr=f)
                time.sleep(seconds)
                tr.send_signal(signal.SIGINT)
                tr.wait(timeout=20)
            calls = parse_perf_trace(out)
            svc.stop_recording()
        finally:
            svc.stop()
        if not calls:
            return f"| {disk_name} | no calls traced | | | | | {cpu_per_piece:.0f} |"
        # Each piece writes every armed input once: the pieces traced, exactly.
        pieces = calls.get("pwritev", (0, 0, 0))[0] / 32 or pieces
        per = lambda k, i: calls.get(k, (0, 0, 0))[i] / pieces
        counts = ", ".join(f"{per(k, 0):.0f} {k}" for k in DURABILITY_CALLS.split(",")
                           if k in calls)
        fd = calls.get("fdatasync", (0, 0, 0))
        each = f"{fd[1] / fd[0] * 1e3:.1f} ({fd[2] * 1e3:.0f})" if fd[0] else "-"
        return (f"| {disk_name} | {counts} | {per('pwritev', 1) * 1e3:.0f} | "
                f"{per('pwrite64', 1) * 1e3:.0f} | **{per('fdatasync', 1) * 1e3:.0f}** | {each} | "
                f"{cpu_per_piece:.0f} |")

    # --- part 5 -------------------------------------------------------------

    def profile(self):
        self.say("## Where the CPU goes (profile, 32 inputs at 48 kHz)")
        self.say()
        missing = [t for t in ("perf", "strace") if not shutil.which(t)]
        if missing:
            self.say(f"Not profiled: {' and '.join(missing)} not installed.")
            self.say()
            return
        seconds = self.args.profile_seconds
        freq = 4999
        self.say(f"`perf record -e cpu-clock -F {freq} -g -p PIDS -- sleep {seconds:.0f}` of the "
                 "service recording 32 inputs (its threads, and the processes they start "
                 "meanwhile), then of arecord + aplay at once "
                 "at 2048/8192; `strace -c -f -p PIDS` of each for the same time, separately "
                 "(strace slows what it traces; only its counts are used). CPU ms per s from "
                 "the samples, per thread and function (`perf report --no-children --sort "
                 "comm,dso,sym`); files in build/service-bench/.")
        self.say()
        svc = self.service(48000, "-profile")
        try:
            svc.record(32)
            service_perf = self.perf(["-p", str(svc.pid)], "service", seconds, freq)
            service_calls = self.strace_counts([svc.pid], "service", seconds)
            peers = Peers(["arecord", "aplay"], 48000, self.args.cpus, "same", self.groups)
            try:
                time.sleep(0.5 if self.args.quick else 1.0)
                pids = ",".join(str(p.pid) for p in peers.procs)
                peer_perf = self.perf(["-p", pids], "peers", seconds, freq)
                peer_calls = self.strace_counts([p.pid for p in peers.procs], "peers", seconds)
            finally:
                peers.stop()
            svc.stop_recording()
        finally:
            svc.stop()
        for title, prof in (("service", service_perf), ("arecord + aplay at 2048/8192",
                                                        peer_perf)):
            self.say(f"### {title}: CPU ms per s by thread and function")
            self.say()
            self.say("| thread | ms per s | where (ms per s) |")
            self.say("|---|---:|---|")
            for comm, total, syms in prof:
                top = "; ".join(f"{sym} {ms:.2f}" for sym, ms in syms[:8])
                self.say(f"| {comm} | {total:.2f} | {top} |")
            self.say()
        self.say("### System calls per second (strace -c -f)")
        self.say()
        self.say("| who | calls per s | the most frequent (per s) |")
        self.say("|---|---:|---|")
        for title, (total, calls) in (("service", service_calls),
                                      ("arecord + aplay at 2048/8192", peer_calls)):
            top = ", ".join(f"{name} {n:.1f}" for name, n in calls[:10])
            self.say(f"| {title} | {total:.1f} | {top} |")
        self.say()

    def perf(self, target, tag, seconds, freq):
        data = os.path.join(self.out_dir, f"perf-{tag}.data")
        subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", str(freq), "-g", "-o",
                        data] + target + ["--", "sleep", str(seconds)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "-n",
                              "-g", "none", "--sort", "comm,dso,sym", "--percent-limit", "0"],
                             capture_output=True, text=True).stdout
        with open(os.path.join(self.out_dir, f"perf-{tag}.txt"), "w") as f:
            f.write(out)
        per = {}
        for line in out.splitlines():
            m = re.match(r"\s*[\d.]+%\s+(\d+)\s+(\S+)\s+(\S+)\s+\[(.)\]\s+(.+?)\s*$", line)
            if not m:
                continue
            n, comm, dso, _, sym = m.groups()
            ms = int(n) / freq / seconds * 1000
            entry = per.setdefault(comm, {})
            key = f"{sym} ({os.path.basename(dso)})"
            entry[key] = entry.get(key, 0) + ms
        result = []
        for comm, syms in per.items():
            ranked = sorted(syms.items(), key=lambda kv: -kv[1])
            result.append((comm, sum(syms.values()), ranked))
        return sorted(result, key=lambda r: -r[1])

    def strace_counts(self, pids, tag, seconds):
        out = os.path.join(self.out_dir, f"strace-{tag}.txt")
        cmd = ["strace", "-c", "-f", "-o", out]
        for p in pids:
            cmd += ["-p", str(p)]
        st = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        st.send_signal(signal.SIGINT)
        st.wait(timeout=10)
        calls = []
        for line in open(out):
            parts = line.split()
            # % time, seconds, usecs/call, calls, [errors], syscall
            if len(parts) >= 5 and re.match(r"[\d.]+$", parts[0]) and parts[-1] != "total":
                calls.append((parts[-1], int(parts[3]) / seconds))
        calls.sort(key=lambda c: -c[1])
        return sum(n for _, n in calls), calls

    def run(self):
        os.makedirs(self.out_dir, exist_ok=True)
        cpu_model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
                          if l.startswith("model name")), "?")
        wall = subprocess.run(["/usr/bin/date", "-u", "+%Y-%m-%d %H:%M"], capture_output=True,
                              text=True).stdout.strip()  # `date` is a stub in the sandbox
        load = open("/proc/loadavg").read().split()[:3]
        self.say(f"# The service on the virtual interface ({wall} UTC, {os.cpu_count()} CPUs: "
                 f"{cpu_model}, kernel {os.uname().release}"
                 f"{', taskset -c ' + self.args.cpus if self.args.cpus else ''})")
        self.say()
        self.say(f"Load average at the start: {' '.join(load)}. CPU counted by: {self.cpu.note}.")
        self.say()
        if self.args.no_fault_probes:
            self.say("The virtual interface without its control directory: no fault files "
                     "looked for at every transfer (--no-fault-probes).")
            self.say()
        parts = self.args.parts.split(",")
        for part in ("main", "sweeps", "memory", "durability", "profile"):
            if part in parts:
                getattr(self, part if part != "main" else "main_comparison")()
                self.progress(part)
        load = open("/proc/loadavg").read().split()[:3]
        self.say(f"Load average at the end: {' '.join(load)}.")
        if self.args.quick:
            return  # a proof that it runs: its figures go nowhere
        with open(os.path.join(self.out_dir, "report.md"), "w") as f:
            f.write("\n".join(self.lines) + "\n")
        with open(os.path.join(self.out_dir, "windows.json"), "w") as f:
            json.dump(self.windows, f, indent=1)


def parse_perf_trace(path):
    """{syscall: (calls, total ms, largest ms)} from perf trace -s."""
    calls = {}
    for line in open(path):
        m = re.match(r"\s+(\w+)\s+(\d+)\s+(\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)",
                     line)
        if m:
            name, n, _, total, _, _, largest = m.groups()
            c = calls.get(name, (0, 0.0, 0.0))
            calls[name] = (c[0] + int(n), c[1] + float(total), max(c[2], float(largest)))
    return calls


def write_tone(path, rate, frames):
    """A 16-bit stereo WAV file of two tones that never fall silent."""
    left = [int(8000 * math.sin(2 * math.pi * 440 * i / rate)) for i in range(rate)]
    right = [int(6000 * math.sin(2 * math.pi * 660 * i / rate)) + 1 for i in range(rate)]
    second = b"".join(l.to_bytes(2, "little", signed=True) + r.to_bytes(2, "little", signed=True)
                      for l, r in zip(left, right))
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        for _ in range(frames // rate):
            w.writeframes(second)


def set_vif_rate(rate):
    """The one rate the virtual interface offers to every process that opens it after this."""
    if os.environ.get("QUORVEL_VIF_DIR"):
        with open(os.path.join(VIF_DIR, "rates"), "w") as f:
            f.write(f"{rate}\n")
        return
    with open(VIF_CONF, "w") as f:
        f.write("pcm.!hw {\n"
                "\t@args [ CARD DEV SUBDEV ]\n"
                "\t@args.CARD { type string default 0 }\n"
                "\t@args.DEV { type integer default 0 }\n"
                "\t@args.SUBDEV { type integer default -1 }\n"
                "\ttype quorvel_vif\n\tcard $CARD\n\tdevice $DEV\n\tsubdevice $SUBDEV\n"
                f"\trates [ {rate} ]\n}}\n")


def main():
    args = parse_args(sys.argv[1:])
    if not args.inside:
        prepare_and_enter(args)
    if os.environ.get("QUORVEL_IN_SANDBOX") != "1":
        sys.exit("service_cpu.py --inside runs only inside tests/e2e/sandbox.sh")
    args.build = os.path.realpath(args.build)
    os.environ["ALSA_CONFIG_PATH"] = ("/usr/share/alsa/alsa.conf:" + os.path.join(
        args.build, "tools/virtual_interface/quorvel-vif.conf"))
    if args.no_fault_probes:
        os.environ.pop("QUORVEL_VIF_DIR", None)
        os.environ["ALSA_CONFIG_PATH"] += ":" + VIF_CONF
    else:
        os.environ["QUORVEL_VIF_DIR"] = VIF_DIR
        os.makedirs(VIF_DIR, exist_ok=True)
    os.makedirs(WORK, exist_ok=True)
    cpu = CpuAccounting()
    # The sandbox passes a termination on to this process: the cgroups go all the same.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        Bench(args, cpu).run()
    finally:
        for child in subprocess_children():
            try:
                os.kill(child, signal.SIGKILL)
                os.waitpid(child, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        cpu.close()


def subprocess_children():
    """This process's own children still running (a service or peer left by a failure)."""
    me, found = os.getpid(), []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == me:
                        found.append(int(entry))
            except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
                pass
    return found


if __name__ == "__main__":
    main()
