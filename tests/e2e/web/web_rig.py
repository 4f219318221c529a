"""What the browser tests and the companion's benchmark share, inside the
sandbox (tests/e2e/sandbox.sh): the service on the virtual interface with a
sine on every input, quorvel-web beside it, a simulated app on the control
port, and headless Chromium driven through chromedriver."""

import os
import re
import socket
import sys
import struct
import subprocess
import threading
import time

CONTROL_PORT = 20333
WEB_PORT = 8080
VIF_DIR = "/tmp/vif"
SINK = VIF_DIR + "/sink.raw"
TRACKS = "/mnt/hdd/tracks"
STICK = "/media/usb0"
STUB_LOG = os.environ.get("QUORVEL_STUB_LOG", "/tmp/quorvel-stubs/calls.log")
PLAY_CHANNELS = 32


def require_sandbox():
    if os.environ.get("QUORVEL_IN_SANDBOX") != "1":
        raise SystemExit("runs only inside tests/e2e/sandbox.sh")


def wait_until(done, timeout, step=0.05):
    """Polls done() until it returns a true value, which is returned; None after timeout s."""
    until = time.monotonic() + timeout
    while True:
        value = done()
        if value:
            return value
        if time.monotonic() > until:
            return None
        time.sleep(step)


class Process:
    """A child process whose output lines are collected (and kept in a log file)."""

    def __init__(self, args, log_path, env=None):
        self.lines = []
        self.errors = []
        self.log = open(log_path, "w", encoding="utf-8", errors="replace")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, text=True, errors="replace")
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.lines),
                                         daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.errors),
                                         daemon=True)]
        for r in self.readers:
            r.start()

    def _read(self, stream, into):
        for line in stream:
            into.append(line.rstrip("\n"))
            self.log.write(line)
            self.log.flush()

    def wait_for_line(self, needle, timeout):
        return wait_until(lambda: any(needle in line for line in self.lines), timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for r in self.readers:
            r.join(2)
        self.log.close()

    def sanitizer_report(self):
        text = "\n".join(self.errors)
        return text if ("Sanitizer" in text or "runtime error:" in text) else ""


class App:
    """The app on the control port, in a process of its own (so that what the
    test does meanwhile cannot delay it): it speaks once and then only
    listens, writing each status reply's arrival time and list counter (byte
    127, as a signed byte) to a file."""

    def __init__(self, path):
        self.path = path
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--app", path])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)

    def replies(self):
        with open(self.path) as f:
            return [(float(t), int(c)) for t, c in (line.split() for line in f if " " in line)]

    def problems(self, since=0.0, until=None):
        """What was wrong with the app's stream between two times: a second
        with fewer than three replies, or a step of the list paging that skips
        (the paging runs -2, -1, 0, 1, ..., L-1, -1, 0, ...; -2 at a restart)."""
        until = min(until or time.monotonic(), time.monotonic())
        got = [r for r in self.replies() if since <= r[0] <= until]
        found = []
        if not got:
            return ["no replies at all"]
        t = got[0][0]
        while t + 1.0 <= until:
            n = sum(1 for r in got if t <= r[0] < t + 1.0)
            if n < 3:
                found.append(f"{n} replies in the second from {t - got[0][0]:.1f} s")
            t += 1.0
        for (_, a), (_, b) in zip(got, got[1:]):
            ok = b == -2 or (a == -2 and b == -1) or (a == -1 and b in (-1, 0)) or \
                (a >= 0 and b in (a + 1, -1))
            if not ok:
                found.append(f"paging step {a} -> {b}")
        return found


def run_app(path):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.sendto(b"status", ("127.0.0.1", CONTROL_PORT))
    with open(path, "w") as out:
        while True:
            data, _ = sock.recvfrom(1024)
            if len(data) == 512 and data[0] == ord("d"):
                counter = data[127] - 256 if data[127] >= 128 else data[127]
                out.write(f"{time.monotonic():.6f} {counter}\n")
                out.flush()


def write_wav(path, seconds, rate, left_amp, right_amp):
    """A 16-bit stereo WAV of two tones that never pass through zero together."""
    import math
    import wave
    frames = int(seconds * rate)
    data = bytearray()
    for f in range(frames):
        l = int(left_amp * 32767 * (0.6 + 0.4 * math.sin(2 * math.pi * 440 * f / rate)))
        r = int(right_amp * 32767 * (0.6 + 0.4 * math.sin(2 * math.pi * 660 * f / rate)))
        data += struct.pack("<hh", l, r)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(data))


def sink_samples():
    """What the virtual interface played: interleaved 32-bit samples of
    PLAY_CHANNELS channels (channel c is samples[c::PLAY_CHANNELS])."""
    import array
    samples = array.array("i")
    with open(SINK, "rb") as f:
        raw = f.read()
    samples.frombytes(raw[:len(raw) // (4 * PLAY_CHANNELS) * 4 * PLAY_CHANNELS])
    return samples


def truncate_sink():
    # The interface appends to the sink, so an emptied file fills from here on.
    with open(SINK, "wb"):
        pass


class Rig:
    """The service, the companion and the app, started in that order."""

    def __init__(self, build, artefacts):
        self.build = build
        self.artefacts = artefacts
        os.makedirs(artefacts, exist_ok=True)
        self.service = None
        self.web = None
        self.app = None

    def start(self, web_args=()):
        os.makedirs(VIF_DIR, exist_ok=True)
        for name, value in (("source", "sine"), ("playback.sink", SINK)):
            with open(os.path.join(VIF_DIR, name), "w") as f:
                f.write(value)
        env = dict(os.environ)
        env["QUORVEL_VIF_DIR"] = VIF_DIR
        env["ALSA_CONFIG_PATH"] = "/usr/share/alsa/alsa.conf:" + os.path.join(
            self.build, "tools/virtual_interface/quorvel-vif.conf")
        self.service = Process([os.path.join(self.build, "src/quorvel")],
                               os.path.join(self.artefacts, "service.log"), env)
        if not self.service.wait_for_line("Server-Waiting and listening...", 30):
            raise RuntimeError("the service did not start")
        self.app = App(os.path.join(self.artefacts, "app-replies.txt"))
        self.web = Process([os.path.join(self.build, "tools/web/quorvel-web"),
                            "--listen", "127.0.0.1", "--port", str(WEB_PORT), *web_args],
                           os.path.join(self.artefacts, "quorvel-web.log"))
        if not wait_until(self._web_listens, 20):
            raise RuntimeError("quorvel-web did not start: " + "\n".join(self.web.errors))

    def _web_listens(self):
        try:
            with socket.create_connection(("127.0.0.1", WEB_PORT), 0.5):
                return True
        except OSError:
            return False

    def stop(self):
        for part in (self.web, self.service):
            if part:
                part.stop()
        if self.app:
            self.app.stop()

    def url(self, path="/"):
        return f"http://127.0.0.1:{WEB_PORT}{path}"


SIZES = (("phone", 390, 844, True), ("laptop", 1366, 900, False))

LEVELS = """return [...document.querySelectorAll(arguments[0] + ' .meter .cover')].map(e => {
  const m = /scaleY\\(([\\d.]+)\\)/.exec(e.style.transform);
  return m ? 1 - parseFloat(m[1]) : 0; });"""
MARKED = """return [...document.querySelectorAll(arguments[0] + ' .meter')]
  .map((e, i) => e.classList.contains(arguments[1]) ? i + 1 : 0).filter(Boolean);"""


def seconds(clock_text):
    h, m, s = (int(x) for x in clock_text.split(":"))
    return h * 3600 + m * 60 + s


class PageSteps:
    """What a browser test does with the page: the class has the browser in
    self.d and the screenshots' folder in self.artefacts."""

    @classmethod
    def open_page(cls, build, artefacts, profile_dir):
        """Starts the rig (the service, quorvel-web and the app; cls.since is
        the moment it stood) and a browser on its page."""
        cls.rig = Rig(build, artefacts)
        cls.rig.start()
        cls.since = time.monotonic()
        cls.d = browser(profile_dir)
        cls.d.get(cls.rig.url())
        cls.artefacts = artefacts

    @classmethod
    def tearDownClass(cls):
        cls.d.quit()
        cls.rig.stop()

    # -- the page as it shows itself --------------------------------------
    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent", element_id)

    def click(self, element_id):
        self.d.find_element("id", element_id).click()

    def levels(self, bank):
        return self.js(LEVELS, bank)

    def marked(self, bank, mark):
        return self.js(MARKED, bank, mark)

    def stats(self, key):
        return self.js("return window.quorvelStats[arguments[0]]", key)

    def wait(self, done, what, timeout=20):
        value = wait_until(done, timeout)
        self.assertTrue(value, what)
        return value

    def wait_text(self, element_id, pattern, timeout=20):
        return self.wait(lambda: re.search(pattern, self.text(element_id)),
                         f"#{element_id} shows /{pattern}/ (it shows '{self.text(element_id)}')",
                         timeout)

    def select(self, element_id, value):
        from selenium.webdriver.support.ui import Select
        Select(self.d.find_element("id", element_id)).select_by_value(str(value))

    def entry(self, name):
        return self.js("""return [...document.querySelectorAll('#media-list li')].find(li => {
            const n = li.querySelector('.file-name');
            return n && n.textContent.replace(/\\/$/, '') === arguments[0]; }) || null""", name)

    def entry_length(self, name):
        e = self.entry(name)
        return e.find_element("css selector", ".len").get_attribute("textContent") if e else None

    def screenshots(self, name, section):
        """The view at a phone's size and at a laptop's, in the artefacts folder."""
        for size, width, height, mobile in SIZES:
            self.d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})
            self.js("document.getElementById(arguments[0]).scrollIntoView()", section)
            time.sleep(0.6)  # a few status replies: the view as it stands
            self.d.save_screenshot(os.path.join(self.artefacts, f"{name}-{size}.png"))
        self.d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def stub_calls():
    try:
        with open(STUB_LOG) as f:
            return [line.rstrip("\n") for line in f]
    except FileNotFoundError:
        return []


def browser(profile_dir, width=1366, height=900):
    """Debian's Chromium, headless, with a fresh profile, nothing fetched from
    the network, and the sandbox switched off only when running as root."""
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-dev-shm-usage", "--user-data-dir=" + profile_dir,
                f"--window-size={width},{height}"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


if __name__ == "__main__" and sys.argv[1:2] == ["--app"]:
    run_app(sys.argv[2])
