"""The control page in a real browser (headless Chromium), inside the sandbox:
the service on the virtual interface with a sine on every input, quorvel-web
beside it, and a simulated app on the control port that must keep getting its
replies, about five a second with its own paging, throughout.

One scenario in order, as a person would go through it: the meters move; two
inputs armed, 5 s recorded and stopped; the recording listed and played back,
the output meters moving; a WAV from the stick played into outputs 3/4 (checked
in what the interface played); the monitor heard in the page; the clock set
and a shutdown confirmed. Screenshots of each view, at a phone's size and a
laptop's, go to the artefacts folder.

Usage (inside tests/e2e/sandbox.sh): page_test.py BUILD_DIR ARTEFACTS_DIR
"""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_rig as rig  # noqa: E402

BUILD = ARTEFACTS = ""


class PageTest(rig.PageSteps, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rig.require_sandbox()
        os.makedirs(os.path.join(rig.STICK, "Set 1"), exist_ok=True)
        rig.write_wav(os.path.join(rig.STICK, "Set 1", "song.wav"), 3, 44100, 0.5, 0.25)
        rig.write_wav(os.path.join(rig.STICK, "intro.wav"), 1, 44100, 0.3, 0.3)
        cls.open_page(BUILD, ARTEFACTS, "/tmp/chromium-profile")

    # -- the scenario ------------------------------------------------------
    def test_1_meters_move_for_the_sine_inputs(self):
        self.wait_text("link", "^connected$")
        levels = self.wait(lambda: (lambda v: v if min(v) > 0.05 else None)(self.levels("#inputs")),
                           "every input meter shows its sine")
        # Each input's sine is 1 dB quieter than the one before.
        self.assertGreater(levels[0], levels[31])
        self.assertEqual(max(self.levels("#outputs")), 0)
        self.screenshots("meters", "meters")

    def test_2_two_inputs_armed_and_5_s_recorded(self):
        meters = self.d.find_elements("css selector", "#inputs .meter")
        meters[0].click()
        meters[1].click()
        self.wait(lambda: self.marked("#inputs", "armed") == [1, 2], "inputs 1 and 2 armed")
        self.wait_text("armed-list", "^1–2$")
        self.click("btn-record")
        self.wait_text("rec-state", "^recording$")
        name = self.wait_text("rec-name", r"^track_\d{4}-\d\d-\d\d_\d{6}_$").group(0)
        self.wait(lambda: rig.seconds(self.text("rec-time")) >= 5, "5 s recorded", 30)
        self.assertRegex(self.text("rec-left"), r"\d+ (min|h)")
        self.screenshots("recording", "recorder")
        self.click("btn-rec-stop")
        self.wait_text("rec-state", "^stopped$")
        for channel in ("01", "02"):
            path = os.path.join(rig.TRACKS, name + channel + ".wav")
            self.wait(lambda p=path: os.path.exists(p) and os.path.getsize(p) > 44 + 5 * 44100 * 3,
                      f"{path} holds 5 s")
        self.assertFalse(os.path.exists(os.path.join(rig.TRACKS, name + "03.wav")))
        PageTest.recording = name

    def test_3_the_recording_plays_into_the_outputs(self):
        self.wait_text("sel-name", "^" + re.escape(PageTest.recording) + "$")
        self.click("btn-rec-play")
        self.wait_text("rec-state", "^playing a recording$")
        self.wait(lambda: (lambda v: min(v[:2]) > 0.05 and max(v[2:]) == 0)(self.levels("#outputs")),
                  "output meters 1 and 2 move, the others stay down")
        # The length is known once the playback has opened the recording.
        self.wait(lambda: rig.seconds(self.text("rec-len")) >= 5, "the recording's length shown")
        self.wait(lambda: rig.seconds(self.text("rec-pos")) >= 1, "the position runs")
        self.screenshots("recordings", "recordings")
        self.click("btn-rec-stop-play")
        self.wait_text("rec-state", "^stopped$")

    def test_4_a_stick_file_plays_into_outputs_3_and_4(self):
        self.wait(lambda: self.entry("Set 1") and self.entry("intro.wav"), "the stick's root listed")
        self.wait(lambda: self.entry_length("intro.wav") == "0:00:01", "the file's length measured")
        self.select("out-left", 3)
        self.select("out-right", 4)
        self.wait(lambda: self.marked("#outputs", "routed") == [3, 4], "outputs 3 and 4 chosen")
        self.entry("Set 1").click()
        self.click("btn-media-open")
        self.wait(lambda: self.entry("song.wav") and not self.entry("Set 1"), "inside Set 1")
        rig.truncate_sink()
        self.entry("song.wav").click()
        self.click("btn-media-open")
        self.wait_text("media-state", "^playing$")
        self.wait(lambda: (lambda v: min(v[2:4]) > 0.05)(self.levels("#outputs")),
                  "output meters 3 and 4 move")
        self.screenshots("stick", "stick")

        def played():
            s = rig.sink_samples()
            left, right = s[2::rig.PLAY_CHANNELS], s[3::rig.PLAY_CHANNELS]
            sounding = sum(1 for v in left if v != 0)
            return (s, left, right) if sounding > 22050 else None
        s, left, right = self.wait(played, "half a second of the file in outputs 3 and 4")
        # From the file's first frame on, nothing else sounds. (Before it, the
        # blocks a stopped multitrack playback had queued may still sound: the
        # engine drops their flags only as it passes them, within one ring.)
        first = next(i for i, v in enumerate(left) if v != 0) * rig.PLAY_CHANNELS
        others = [c + 1 for c in range(rig.PLAY_CHANNELS) if c not in (2, 3) and
                  any(s[first + c::rig.PLAY_CHANNELS])]
        self.assertEqual(others, [], "outputs that sounded besides 3 and 4")
        ratio = max(left) / max(right)
        self.assertTrue(1.6 < ratio < 2.4, f"left/right peak ratio {ratio:.2f}, the file's is 2")
        self.click("btn-media-stop")
        self.wait_text("media-state", "^idle$")
        self.click("btn-media-up")
        self.wait(lambda: self.entry("Set 1"), "back at the stick's root")

    def test_5_monitoring_is_heard_in_the_page(self):
        self.select("mon-one", 1)
        self.click("mon-mono")
        self.wait_text("mon-state", "input 1 on both sides")
        self.click("btn-listen")
        self.wait(lambda: self.stats("audioBlocks") > 20, "monitor blocks reach the page")
        # Input 1's sine is at -6 dBFS.
        self.assertGreater(self.stats("audioPeak"), 0.3)
        self.wait(lambda: self.js("return window.quorvelStats.outputPeak()") > 0.1,
                  "the page's audio graph plays the samples")
        self.wait_text("listen-state", "the stream arrives")
        self.screenshots("monitor", "monitor")
        self.click("btn-listen")
        time.sleep(1)
        stopped = self.stats("audioBlocks")
        time.sleep(1)
        self.assertEqual(self.stats("audioBlocks"), stopped, "the stream stops with listening")

    def test_6_clock_and_a_confirmed_shutdown(self):
        self.click("btn-clock")
        today = time.strftime("%Y%m%d")
        self.wait(lambda: any(c.startswith("date ") and today in c for c in rig.stub_calls()),
                  "the board's clock set to the browser's date")
        self.click("btn-shutdown")
        self.wait(lambda: self.js("return document.getElementById('confirm').open"),
                  "the shutdown asks first")
        self.screenshots("confirm", "board")
        self.click("confirm-cancel")
        time.sleep(1.5)
        self.assertFalse(any(c.startswith("shutdown") for c in rig.stub_calls()))
        self.click("btn-shutdown")
        self.click("confirm-ok")
        self.wait(lambda: "shutdown [now] [-h]" in rig.stub_calls(), "the board shuts down")

    def test_9_the_app_was_never_disturbed(self):
        self.assertEqual(self.rig.app.problems(since=self.since + 1), [])
        self.assertEqual(self.rig.web.sanitizer_report(), "")
        self.assertEqual(self.rig.service.sanitizer_report(), "")
        self.assertGreater(self.stats("statuses"), 100)


if __name__ == "__main__":
    BUILD, ARTEFACTS = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
