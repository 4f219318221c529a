"""What the companion costs and how fast the page follows the service, inside
the sandbox, on the virtual interface with a sine on every input and the
simulated app on the control port (tests/e2e/web/web_rig.py):

  - CPU time of quorvel-web's threads and of the service's (the first field
    of /proc/PID/task/*/schedstat, nanoseconds on a CPU), per second of wall
    time, idle (no page open), with three pages open, and with three pages of
    which one listens to the monitor stream;
  - the pages' update latency, measured in the browser: from a status reply's
    arrival at quorvel-web (the time it stamps on the page's message) to the
    animation frame after the one that drew its meters.

Usage: tests/e2e/sandbox.sh /usr/bin/python3 bench/web_bench.py BUILD_DIR [SECONDS]
"""

import glob
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "e2e", "web"))
import web_rig as rig  # noqa: E402


def cpu_ns(pid):
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError):
            pass  # a thread that ended meanwhile
    return total


def measure(r, seconds):
    """CPU per second of wall time (ms/s) of the companion and the service."""
    web0, svc0, t0 = cpu_ns(r.web.proc.pid), cpu_ns(r.service.proc.pid), time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    web = (cpu_ns(r.web.proc.pid) - web0) / wall / 1e6
    svc = (cpu_ns(r.service.proc.pid) - svc0) / wall / 1e6
    return web, svc


def main():
    rig.require_sandbox()
    build = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    r = rig.Rig(build, os.path.join(build, "bench-web"))
    r.start()
    rows = []
    browsers = []
    try:
        time.sleep(3)
        rows.append(("no page open",) + measure(r, seconds))
        for i in range(3):
            d = rig.browser(f"/tmp/chromium-bench-{i}", 1366, 900)
            d.get(r.url())
            browsers.append(d)
        for d in browsers:
            rig.wait_until(lambda d=d: d.execute_script("return window.quorvelStats.statuses"), 20)
        time.sleep(3)
        for d in browsers:
            d.execute_script("window.quorvelStats.latencies.length = 0")
        rows.append(("three pages open",) + measure(r, seconds))
        latencies = []
        for d in browsers:
            latencies += d.execute_script("return window.quorvelStats.latencies")
        browsers[0].find_element("id", "btn-listen").click()
        time.sleep(2)
        rows.append(("three pages, one listening",) + measure(r, seconds))
        blocks = browsers[0].execute_script("return window.quorvelStats.audioBlocks")
    finally:
        for d in browsers:
            d.quit()
        r.stop()

    print(f"quorvel-web and the service, CPU per second of wall time ({seconds:.0f} s each):")
    print("| State | quorvel-web | service |")
    print("|---|---|---|")
    for name, web, svc in rows:
        print(f"| {name} | {web:.2f} ms/s | {svc:.2f} ms/s |")
    latencies.sort()
    q = statistics.quantiles(latencies, n=100)
    print(f"\nupdate latency over {len(latencies)} status replies in three pages: "
          f"median {statistics.median(latencies):.1f} ms, 95th percentile {q[94]:.1f} ms, "
          f"largest {latencies[-1]:.1f} ms")
    print(f"monitor blocks received by the listening page: {blocks}")
    print(f"app: {r.app.problems() or 'every second at least three replies, paging unbroken'}")


if __name__ == "__main__":
    main()
