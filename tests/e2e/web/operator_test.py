"""The control page as an operator uses it on an evening, in a real browser
(headless Chromium), inside the sandbox: the service on the virtual interface,
quorvel-web beside it and a simulated app on the control port.

One scenario in order: every control explains its command word; a tap the
board ignores says why, in quorvel-ctl's words; every take on the disk is
listed with the one just recorded chosen, and each plays, seeks and downloads
(a track as its WAV file, the whole take as a tar archive); Cue takes the
entry chosen in the list; and a board gone silent greys out within 1.5 s and
comes back by itself. Screenshots at a phone's size and a laptop's go to the
artefacts folder.

Usage (inside tests/e2e/sandbox.sh): operator_test.py BUILD_DIR ARTEFACTS_DIR
"""

import io
import os
import signal
import sys
import tarfile
import time
import unittest
import urllib.error
import urllib.request
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_rig as rig  # noqa: E402

BUILD = ARTEFACTS = ""
OLD_TAKE = "track_2020-01-01_000000_"


def write_track(path, seconds, rate=48000):
    """A mono 24-bit WAV track file as the recorder leaves it."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(3)
        w.setframerate(rate)
        w.writeframes(b"\x00\x10\x20" * (rate * seconds))


def fetch(path):
    """The body of GET path from quorvel-web, or the HTTP status of a refusal."""
    try:
        with urllib.request.urlopen(rig.Rig.url(None, path), timeout=20) as r:
            return r.read()
    except urllib.error.HTTPError as e:
        return e.code


class OperatorTest(rig.PageSteps, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rig.require_sandbox()
        rig.write_wav(os.path.join(rig.STICK, "a.wav"), 6, 44100, 0.5, 0.5)
        rig.write_wav(os.path.join(rig.STICK, "b.wav"), 3, 44100, 0.4, 0.4)
        for channel in ("01", "02"):
            write_track(os.path.join(rig.TRACKS, OLD_TAKE + channel + ".wav"), 1)
        cls.open_page(BUILD, ARTEFACTS, "/tmp/chromium-profile-operator")

    def title(self, css):
        return self.d.find_element("css selector", css).get_attribute("title")

    def said(self, pattern):
        return self.wait_text("toast", pattern, 10)

    def take_row(self, name):
        return self.d.find_element("css selector", f'#takes li[data-name="{name}"]')

    def test_1_every_control_explains_its_command_word(self):
        self.wait_text("link", "^connected$")
        self.wait(lambda: self.title("#btn-record"), "the tooltips are set")
        self.assertEqual(self.title("#btn-record"),
                         "rec_record: starts recording every armed input to a WAV file of its own")
        self.assertTrue(self.title("#btn-media-cue").startswith("play_cue: cues the chosen file"))
        self.assertTrue(self.title("#inputs .meter").startswith(
            "Input 1: rec_toggle_0: arms or disarms input N+1"))
        self.assertEqual(self.title("#btn-shutdown"),
                         "system_quorvel-shutdown: shuts the board down (not while recording or "
                         "playing)")
        # The take's lost audio beside the lost counter.
        self.wait_text("fact-lost", r"^0 lost · lost 0 s$")
        self.assertEqual(self.text("lost-time"), "lost 0 s")

    def test_2_a_tap_the_board_ignores_says_why(self):
        meters = self.d.find_elements("css selector", "#inputs .meter")
        meters[0].click()
        meters[1].click()
        self.wait(lambda: self.marked("#inputs", "armed") == [1, 2], "inputs 1 and 2 armed")
        self.click("btn-record")
        self.wait_text("rec-state", "^recording$")
        OperatorTest.take = self.wait_text("rec-name", r"^track_\d{4}-\d\d-\d\d_\d{6}_$").group(0)
        meters[2].click()
        self.said(r"^Ignored: rec_toggle_2: inputs cannot be armed or disarmed while a recording "
                  r"is running \(rec_stop ends it\)$")
        self.screenshots("ignored", "meters")
        self.wait(lambda: rig.seconds(self.text("rec-time")) >= 3, "3 s recorded", 30)
        self.click("btn-rec-stop")
        self.wait_text("rec-state", "^stopped$")

    def test_3_every_take_is_listed_and_the_one_just_recorded_chosen(self):
        take = OperatorTest.take
        self.wait_text("sel-name", "^" + take + "$")
        self.wait_text("sel-number", "^take 1 of 2$")
        rows = [li.get_attribute("data-name")
                for li in self.d.find_elements("css selector", "#takes li")]
        self.assertEqual(rows, [take, OLD_TAKE], "the newest first")
        self.assertIn("chosen", self.take_row(take).get_attribute("class"))
        facts = self.take_row(OLD_TAKE).text
        self.assertIn("2020-01-01 00:00:00", facts)
        self.assertIn("0:00:01 · inputs 1–2 · 288 kB", facts)
        self.wait_text("takes-count", "^2 takes$")
        self.screenshots("takes", "recordings")

    def test_4_a_take_downloads_whole_and_each_track_as_its_file(self):
        take = OperatorTest.take
        archive = self.d.find_element("id", "take-archive").get_attribute("href")
        self.assertTrue(archive.endswith("/takes/" + take[:-1] + ".tar"), archive)
        body = fetch("/takes/" + take[:-1] + ".tar")
        self.assertIsInstance(body, bytes)
        with tarfile.open(fileobj=io.BytesIO(body)) as tar:
            names = tar.getnames()
            self.assertEqual(names, [take + "01.wav", take + "02.wav"])
            for name in names:
                with open(os.path.join(rig.TRACKS, name), "rb") as f:
                    self.assertEqual(tar.extractfile(name).read(), f.read(), name)
        links = [a.get_attribute("href")
                 for a in self.d.find_elements("css selector", "#take-tracks a")]
        self.assertEqual([link.rsplit("/", 1)[1] for link in links],
                         [take + "01.wav", take + "02.wav"])
        with open(os.path.join(rig.TRACKS, take + "02.wav"), "rb") as f:
            self.assertEqual(fetch("/takes/" + take + "02.wav"), f.read())
        # Only the folder's own track files: no other name, no track it lacks.
        for path in ("/takes/" + take + "03.wav", "/takes/..%2f..%2fetc%2fpasswd",
                     "/takes/track_2021-01-01_000000.tar"):
            self.assertEqual(fetch(path), 404, path)

    def test_5_the_chosen_take_plays_and_seeks(self):
        self.take_row(OLD_TAKE).click()
        self.wait_text("sel-number", "^take 2 of 2$")
        self.click("btn-rec-play")
        self.wait_text("rec-state", "^playing a recording$")
        self.wait(lambda: "current" in self.take_row(OLD_TAKE).get_attribute("class"),
                  "the old take plays")
        # Seeking another take plays it from there.
        self.take_row(OperatorTest.take).click()
        self.js("""const s = document.getElementById('seek'); s.value = '2';
                   s.dispatchEvent(new Event('change'));""")
        self.wait(lambda: "current" in self.take_row(OperatorTest.take).get_attribute("class"),
                  "the new take plays")
        self.wait(lambda: rig.seconds(self.text("rec-pos")) >= 2, "from 2 s on")
        self.screenshots("take-playing", "recordings")
        self.click("btn-rec-stop-play")
        self.wait_text("rec-state", "^stopped$")

    def test_6_cue_takes_the_entry_chosen_in_the_list(self):
        self.wait(lambda: self.entry("a.wav") and self.entry("b.wav"), "the stick listed")
        self.entry("a.wav").click()
        self.click("btn-media-open")
        self.wait_text("media-state", "^playing$")
        # A recording cannot play while the file player holds the outputs.
        self.click("btn-rec-play")
        self.said(r"^Ignored: rec_play: the file player holds the outputs \(play_stop ends it\)$")
        self.click("btn-media-stop")
        self.wait_text("media-state", "^idle$")
        self.entry("b.wav").click()
        self.click("btn-media-cue")
        self.wait_text("media-state", "^cue point found$")
        self.wait(lambda: "current" in self.entry("b.wav").get_attribute("class"),
                  "b.wav is the file cued, not a.wav played last")
        self.screenshots("cued", "stick")
        self.click("btn-media-stop")
        self.wait_text("media-state", "^idle$")

    def test_7_a_silent_board_greys_out_and_comes_back(self):
        stale = "return document.body.classList.contains('stale')"
        self.assertFalse(self.js(stale))
        pid = self.rig.service.proc.pid
        os.kill(pid, signal.SIGSTOP)
        try:
            stopped = time.monotonic()
            self.wait(lambda: self.js(stale), "the page greys out", 5)
            self.assertLess(time.monotonic() - stopped, 1.5, "greyed out within 1.5 s")
            self.assertTrue(self.d.find_element("id", "stale").is_displayed())
            self.wait_text("link", "^the service does not answer$", 5)
            self.click("btn-record")
            self.said(r"^Refused: no answer from 127\.0\.0\.1:20335 within 1\.0 s$")
            self.screenshots("stale", "meters")
        finally:
            os.kill(pid, signal.SIGCONT)
        self.wait(lambda: not self.js(stale), "the page comes back by itself", 10)
        self.wait_text("link", "^connected$", 10)
        self.assertFalse(self.d.find_element("id", "stale").is_displayed())

    def test_9_no_sanitizer_report(self):
        self.assertEqual(self.rig.web.sanitizer_report(), "")
        self.assertEqual(self.rig.service.sanitizer_report(), "")


if __name__ == "__main__":
    BUILD, ARTEFACTS = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
