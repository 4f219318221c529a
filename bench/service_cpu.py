#!/usr/bin/env python3
"""The whole service on the virtual interface beside arecord and aplay: CPU per
thread and resident memory per phase, on a machine that other jobs share.

Usage, from the repository root:
    bench/service_cpu.py [BUILD-DIR] [--window S] [--rounds N] [--sweep-rounds N]
                         [--parts main,sweeps,memory] [--cpus LIST] [--quick]

Everything runs inside tests/e2e/sandbox.sh: the service never sees this
machine's paths, ports or shell. Three parts (--parts chooses):

1. main: CPU, recording 32 channels at 48 kHz and otherwise idle, in alternating
   windows: service, arecord, service, aplay, service, arecord + aplay, and again
   for --rounds rounds. The service records all the time; the peers run only in
   their own windows, on the same virtual interface (arecord of all 32 channels
   to a WAV file in the sandbox's /tmp, aplay of silence from /dev/zero). CPU is
   the first field of /proc/PID/task/TID/schedstat (nanoseconds on the CPU),
   summed over the threads, as the difference across a window; a window is a
   whole number of halves of the capture ring (131,072 frames), the recorder's
   unit of work, so every service window holds the same work. Prints the medians,
   the ratios and the service's table per thread (named from the thread names
   when the service sets them, else from the entry function in each thread's
   stack, read once with gdb before the first window). A thread's runs are the
   times it was put on a CPU, preemptions included.
2. sweeps: the same at 2, 8, 16 and 32 armed channels at 48 kHz and at 32 channels at
   44.1 and 96 kHz, each service window beside a window of arecord + aplay at
   that rate: CPU per block shows whether the cost stays per block.
3. memory: resident memory per phase. One service process: idle, recording,
   after it, playing that recording back, after it, recording again, after it;
   a second one, fresh: idle, playing a WAV and an MP3 file from the stick,
   after each, recording, after it. VmRSS at the end of the phase and its
   smallest and largest value sampled four times a second, and VmHWM over the
   phase alone (reset through /proc/PID/clear_refs when it begins).

The virtual interface takes its rate from a control directory, where it also
looks for its fault files (absent, unplug, fail, xrun, xrun_storm) at every
transfer: ten path look-ups that the tests need and no interface has, paid once
per period, so 23.4 times a second in each direction by the service's 2048-frame
periods and 7.8 times by arecord's and aplay's 6000-frame ones. --no-fault-probes gives it
the rate in an ALSA configuration of this benchmark's instead (a pcm.!hw in the
sandbox's /tmp) and no control directory, so that nobody pays for the probes.

The report goes to standard output and to BUILD-DIR/service-bench/report.md, the
raw figures of every window to BUILD-DIR/service-bench/windows.json.
"""
import argparse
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
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HALF_FRAMES = 131072  # one half of the capture ring: 64 blocks of 2048 frames
BLOCK_FRAMES = 2048
DEVICE = "hw:1,0"
TRACKS = "/mnt/hdd/tracks"
STICK = "/media/usb0"
WORK = "/tmp/service-bench"
VIF_DIR = "/tmp/vif"
VIF_CONF = "/tmp/service-bench-vif.conf"  # with --no-fault-probes
PACKAGES = ["alsa-utils", "gdb", "lame", "util-linux", "iproute2", "procps"]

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


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--window", type=float, default=5.5,
                    help="seconds per window, rounded to whole halves of the ring (default 5.5)")
    ap.add_argument("--rounds", type=int, default=4,
                    help="rounds of six windows at 32 channels, 48 kHz (default 4)")
    ap.add_argument("--sweep-rounds", type=int, default=3,
                    help="service and peer windows per channel count and rate (default 3)")
    ap.add_argument("--parts", default="main,sweeps,memory",
                    help="which of main, sweeps and memory to run (default all three)")
    ap.add_argument("--phase", type=float, default=6.0,
                    help="seconds per memory phase (default 6)")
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
    os.makedirs(os.path.join(build, "service-bench"), exist_ok=True)
    inner = [os.path.join(ROOT, "tests/e2e/sandbox.sh"), sys.executable, os.path.abspath(__file__),
             "--inside", build, "--window", str(args.window), "--rounds", str(args.rounds),
             "--sweep-rounds", str(args.sweep_rounds), "--phase", str(args.phase)]
    inner += ["--parts", args.parts] + (["--quick"] if args.quick else [])
    inner += ["--cpus", args.cpus] if args.cpus else []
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


def median(values):
    return statistics.median(values) if values else float("nan")


def spread(values):
    return f"{min(values):.4f}–{max(values):.4f}" if values else "-"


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
    def __init__(self, build, rate, cpus, app):
        self.build, self.rate, self.app = build, rate, app
        set_vif_rate(rate)
        self.log_path = os.path.join(WORK, f"service-{rate}.log")
        self.log = open(self.log_path, "w")
        cmd = [os.path.join(build, "src/quorvel")]
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        # taskset executes the service in its own process: the pid stays.
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT)
        self.pid = self.proc.pid
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            text = open(self.log_path).read()
            if "Start Record loop" in text and "Play initialized" in text:
                break
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        else:
            text = ""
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
        # rectime passes a half only once the recorder has written its first half.
        self.wait_for("recording, first half written",
                      lambda s: s["recmode"] == 2 and s["rectime"] > HALF_FRAMES, 20)

    def stop_recording(self):
        if self.status()["recmode"] != 0:
            closed = open(self.log_path).read().count("Close Rec File write")
            self.send("rec_stop")
            self.wait_for("stopped", lambda s: s["recmode"] == 0)
            deadline = time.monotonic() + 10
            while open(self.log_path).read().count("Close Rec File write") == closed:
                if time.monotonic() > deadline:
                    raise RuntimeError("the recorder did not close its files")
                time.sleep(0.1)
        for name in os.listdir(TRACKS):
            os.unlink(os.path.join(TRACKS, name))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.log.close()


def measure(pids, seconds):
    """CPU of every thread of pids over a window: (seconds, {(pid, tid): (run, wait, slices)},
    whether threads started or ended, the machine's busy CPUs and steal, start)."""
    before = {p: schedstat(p) for p in pids}
    m0 = machine_ticks()
    t0 = time.monotonic()
    time.sleep(seconds)
    after = {p: schedstat(p) for p in pids}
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
    return t1 - t0, threads, changed, busy, steal, t0


class Peers:
    """arecord and/or aplay on the virtual interface, started before a window."""

    def __init__(self, which, rate, cpus):
        self.procs = []
        pre = ["taskset", "-c", cpus] if cpus else []
        common = ["-q", "-D", DEVICE, "-c", "32", "-f", "S32_LE", "-r", str(rate)]
        self.wav = os.path.join(WORK, "arecord.wav")
        # Interrupted at the end, they complain of the interrupted transfer: kept for a failure.
        self.errors = open(os.path.join(WORK, "peers.err"), "w+")
        out = dict(stdout=subprocess.DEVNULL, stderr=self.errors)
        if "arecord" in which:
            self.procs.append(
                subprocess.Popen(pre + ["arecord"] + common + ["-t", "wav", self.wav], **out))
        if "aplay" in which:
            self.procs.append(
                subprocess.Popen(pre + ["aplay"] + common + ["-t", "raw", "/dev/zero"], **out))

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


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = args.build
        self.windows = []  # every window's raw figures, for windows.json
        self.lines = []
        self.app = App()
        self.started = time.monotonic()

    def progress(self, what):
        elapsed = time.monotonic() - self.started
        print(f"  {elapsed:5.0f} s: {what} done", file=sys.stderr, flush=True)

    def say(self, text=""):
        print(text, flush=True)
        self.lines.append(text)

    def window_seconds(self, rate):
        halves = max(1, round(self.args.window * rate / HALF_FRAMES))
        return halves * HALF_FRAMES / rate if not self.args.quick else self.args.window

    def service_window(self, svc, config, seconds):
        span, threads, changed, busy, steal, t0 = measure([svc.pid], seconds)
        per = {}
        for (_, tid), (run, wait, slices) in threads.items():
            name = svc.label(tid)
            r = per.setdefault(name, [0, 0, 0])
            r[0] += run
            r[1] += wait
            r[2] += slices
        w = {"kind": "service", "config": config, "rate": svc.rate, "seconds": span,
             "start": t0 - self.started,
             "cpu": sum(r[0] for r in per.values()) / 1e9 / span, "threads": per,
             "threads_changed": changed, "machine_busy_cpus": busy, "steal_percent": steal}
        self.windows.append(w)
        return w

    def peer_window(self, which, config, rate, seconds):
        peers = Peers(which, rate, self.args.cpus)
        try:
            time.sleep(0.5 if self.args.quick else 1.0)  # past their start-up
            span, threads, changed, busy, steal, t0 = measure([p.pid for p in peers.procs],
                                                              seconds)
        finally:
            peers.stop()
        per = {}
        for (pid, _), (run, _, _) in threads.items():
            name = next(n for n, p in zip(which, peers.procs) if p.pid == pid)
            per[name] = per.get(name, 0) + run
        w = {"kind": "+".join(which), "config": config, "rate": rate, "seconds": span,
             "start": t0 - self.started,
             "cpu": sum(per.values()) / 1e9 / span, "per_process": per,
             "threads_changed": changed, "machine_busy_cpus": busy, "steal_percent": steal}
        self.windows.append(w)
        return w

    # --- part 1 -------------------------------------------------------------

    def main_comparison(self):
        rate = 48000
        seconds = self.window_seconds(rate)
        svc = Service(self.build, rate, self.args.cpus, self.app)
        try:
            self.say(f"Threads named by: {svc.naming}.")
            self.say()
            lost0 = svc.status()["samples_lost"]
            for r in range(self.args.rounds):
                svc.record(32)  # a fresh recording each round keeps /mnt small
                self.service_window(svc, "main", seconds)
                self.peer_window(["arecord"], "main", rate, seconds)
                self.service_window(svc, "main", seconds)
                self.peer_window(["aplay"], "main", rate, seconds)
                self.service_window(svc, "main", seconds)
                self.peer_window(["arecord", "aplay"], "main", rate, seconds)
                self.progress(f"round {r + 1} of {self.args.rounds}")
            lost = svc.status()["samples_lost"] - lost0
            svc.stop_recording()
        finally:
            svc.stop()
        self.report_main(seconds, lost)

    def of(self, kind, config):
        return [w for w in self.windows if w["kind"] == kind and w["config"] == config]

    def report_main(self, seconds, lost):
        s = self.of("service", "main")
        rec, play, both = (self.of(k, "main") for k in ("arecord", "aplay", "arecord+aplay"))
        cpu = lambda ws: [w["cpu"] for w in ws]
        ms, mr, mp, mb = (median(cpu(x)) for x in (s, rec, play, both))
        # Each window of both peers beside the service window just before it.
        pairs = [svc["cpu"] / b["cpu"] for svc, b in zip(s[2::3], both)]
        n = len(s)
        self.say("## CPU: recording 32 channels at 48 kHz, otherwise idle")
        self.say()
        self.say(f"{self.args.rounds} rounds of six alternating windows of {seconds:.2f} s "
                 f"({seconds * 48000 / HALF_FRAMES:.0f} halves of the ring): service, arecord, "
                 "service, aplay, service, arecord + aplay. CPU seconds per audio second, from "
                 "the schedstat nanoseconds of every thread.")
        self.say()
        self.say("| what | median | range | windows |")
        self.say("|---|---:|---:|---:|")
        self.say(f"| service recording 32 channels | {ms:.4f} | {spread(cpu(s))} | {n} |")
        self.say(f"| arecord of 32 channels to a WAV file | {mr:.4f} | {spread(cpu(rec))} | "
                 f"{len(rec)} |")
        self.say(f"| aplay of silence to 32 channels | {mp:.4f} | {spread(cpu(play))} | "
                 f"{len(play)} |")
        self.say(f"| arecord + aplay at once | {mb:.4f} | {spread(cpu(both))} | {len(both)} |")
        self.say()
        self.say("| ratio | value |")
        self.say("|---|---:|")
        self.say(f"| **service / (arecord + aplay at once)**, medians | **{ms / mb:.2f}×** |")
        if pairs:
            self.say(f"| same, median of the {len(pairs)} pairs of adjacent windows (range) | "
                     f"{median(pairs):.2f}× ({min(pairs):.2f}–{max(pairs):.2f}) |")
        self.say(f"| service / (arecord alone + aplay alone), medians | {ms / (mr + mp):.2f}× |")
        self.say(f"| service / arecord alone, medians | {ms / mr:.2f}× |")
        self.say()
        busy = [w["machine_busy_cpus"] for w in self.windows if w["config"] == "main"]
        steal = [w["steal_percent"] for w in self.windows if w["config"] == "main"]
        changed = sum(w["threads_changed"] for w in self.windows if w["config"] == "main")
        self.say(f"The machine meanwhile: {median(busy):.1f} of {os.cpu_count()} CPUs busy "
                 f"(median; {min(busy):.1f}–{max(busy):.1f}), steal {max(steal):.2f} % at most; "
                 f"samples lost by the service: {lost}; windows in which a thread started or "
                 f"ended: {changed}.")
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
            per_run = run_ns / count / 1e3 if count else 0
            wait = wait_ns / count / 1e3 if count else 0
            self.say(f"| {name} | {cpu:.5f} | {cpu / blocks * 1e6:.1f} | {runs:.2f} | "
                     f"{per_run:.1f} | {wait:.1f} | {cpu / total * 100:.0f} % |")
        self.say(f"| whole process | {total:.5f} | {total / blocks * 1e6:.1f} | | | | |")
        self.say()

    # --- part 2 -------------------------------------------------------------

    def sweeps(self):
        self.say("## CPU per armed channel count and rate")
        self.say()
        self.say(f"Each: {self.args.sweep_rounds} service windows alternating with "
                 f"{self.args.sweep_rounds} windows of arecord + aplay at once at the same rate "
                 "(the interface has 32 channels, so the peers always move 32).")
        self.say()
        self.say("| rate | armed | window s | service CPU s per audio s | CPU µs per block | "
                 "arecord + aplay | ratio |")
        self.say("|---:|---:|---:|---:|---:|---:|---:|")
        configs = [(48000, c) for c in (2, 8, 16, 32)] + [(44100, 32), (96000, 32)]
        if self.args.quick:
            configs = [(96000, 2)]
        svc = None
        try:
            for rate, channels in configs:
                if svc is None or svc.rate != rate:
                    if svc is not None:
                        svc.stop_recording()
                        svc.stop()
                    svc = Service(self.build, rate, self.args.cpus, self.app)
                seconds = self.window_seconds(rate)
                config = f"{rate}/{channels}"
                svc.record(channels)
                for _ in range(self.args.sweep_rounds):
                    self.service_window(svc, config, seconds)
                    self.peer_window(["arecord", "aplay"], config, rate, seconds)
                ms = median([w["cpu"] for w in self.of("service", config)])
                mb = median([w["cpu"] for w in self.of("arecord+aplay", config)])
                self.say(f"| {rate} | {channels} | {seconds:.2f} | {ms:.4f} | "
                         f"{ms / (rate / BLOCK_FRAMES) * 1e6:.1f} | {mb:.4f} | {ms / mb:.2f}× |")
                self.progress(f"{rate} Hz, {channels} channels")
            svc.stop_recording()
        finally:
            if svc is not None:
                svc.stop()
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
            c0 = sum(r[0] for r in schedstat(svc.pid).values())
            t0 = time.monotonic()
            while time.monotonic() - t0 < seconds:
                time.sleep(0.25)
                (rss,) = status_kib(svc.pid, "VmRSS")
                low = rss if low is None else min(low, rss)
                high = max(high, rss)
            span = time.monotonic() - t0
            cpu = (sum(r[0] for r in schedstat(svc.pid).values()) - c0) / 1e9 / span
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
        svc = Service(self.build, 48000, self.args.cpus, self.app)
        try:
            run_phase(svc, 1, "idle", phase, stopped)
            svc.arm(32)
            record(svc, 1, "recording 32 channels")
            svc.send("rec_play")
            run_phase(svc, 1, "playing that recording (multitrack)", phase, playing)
            svc.send("rec_stop")
            run_phase(svc, 1, "after it", phase, stopped)
            record(svc, 1, "recording 32 channels again")
            svc.stop_recording()
        finally:
            svc.stop()
        svc = Service(self.build, 48000, self.args.cpus, self.app)
        try:
            run_phase(svc, 2, "idle", phase, stopped)
            play_file(svc, 2, 0, "playing a WAV file (44.1 kHz, 16-bit)")
            if mp3:
                play_file(svc, 2, 1, "playing an MP3 file (44.1 kHz, 192 kbit/s)")
            svc.arm(32)
            record(svc, 2, "recording 32 channels")
            svc.stop_recording()
        finally:
            svc.stop()
        mib = lambda k: f"{k / 1024:.1f}"
        self.say("## Resident memory per phase (32 channels at 48 kHz)")
        self.say()
        self.say("VmRSS at the end of each phase and its range sampled four times a second; "
                 "VmHWM over the phase alone (reset when the phase begins); RssAnon at the end; "
                 "Rss of /proc/PID/smaps_rollup at the end (counted from the page tables, where "
                 "VmRSS may lag by per-CPU batches); CPU of the whole process over the phase "
                 "(one window, not alternated). Process 1 records, plays the recording back and "
                 "records again; process 2, started fresh, plays the files and then records.")
        self.say()
        self.say("| process | phase | s | VmRSS MiB | VmRSS range MiB | VmHWM in the phase MiB | "
                 "RssAnon MiB | smaps Rss MiB | CPU s per audio s |")
        self.say("|---:|---|---:|---:|---:|---:|---:|---:|---:|")
        for process, name, span, rss, low, high, hwm, anon, exact, cpu in rows:
            self.say(f"| {process} | {name} | {span:.1f} | {mib(rss)} | {mib(low)}–{mib(high)} | "
                     f"{mib(hwm)} | {mib(anon)} | {mib(exact)} | {cpu:.4f} |")
        self.say(f"| | peak of all phases | | | | **{mib(max(r[6] for r in rows))}** | | | |")
        self.say()

    def run(self):
        out_dir = os.path.join(self.build, "service-bench")
        os.makedirs(out_dir, exist_ok=True)
        cpu_model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
                          if l.startswith("model name")), "?")
        wall = subprocess.run(["/usr/bin/date", "-u", "+%Y-%m-%d %H:%M"], capture_output=True,
                              text=True).stdout.strip()  # `date` is a stub in the sandbox
        self.say(f"# The service on the virtual interface ({wall} UTC, {os.cpu_count()} CPUs: "
                 f"{cpu_model}{', taskset -c ' + self.args.cpus if self.args.cpus else ''})")
        self.say()
        if self.args.no_fault_probes:
            self.say("The virtual interface without its control directory: no fault files "
                     "looked for at every transfer (--no-fault-probes).")
            self.say()
        parts = self.args.parts.split(",")
        if "main" in parts:
            self.main_comparison()
        if "sweeps" in parts:
            self.sweeps()
        if "memory" in parts:
            self.memory()
        if self.args.quick:
            return  # a proof that it runs: its figures go nowhere
        with open(os.path.join(out_dir, "report.md"), "w") as f:
            f.write("\n".join(self.lines) + "\n")
        with open(os.path.join(out_dir, "windows.json"), "w") as f:
            json.dump(self.windows, f, indent=1)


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
    Bench(args).run()


if __name__ == "__main__":
    main()
