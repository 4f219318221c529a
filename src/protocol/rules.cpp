#include "protocol/rules.h"

namespace quorvel::protocol {

namespace {

bool noRecording(const Modes& m) {
    return !m.recorder_open && m.recmode != kRecRecording;
}

}  // namespace

// The modes the commands set count as firmly as the locks the threads take: a
// recording asked for a moment ago holds, before the recorder has noticed it
// and taken its lock, as firmly as one that runs.
bool ruleAllows(Rule rule, const Modes& m) {
    switch (rule) {
        case Rule::kAlways:
            return true;
        case Rule::kNotWhileRecordingPlaysBack:
            return !m.multitrack_holds;
        case Rule::kNotWhileOneInputMonitored:
            return m.rec_listen < 0;
        case Rule::kNotWhileRecording:
            return noRecording(m);
        // A recording starts only with an input armed among those the
        // interface granted (it would keep nothing), and not while an update
        // runs (the new package restarts the service).
        case Rule::kRecordingCanStart:
            return noRecording(m) && m.input_armed && !m.update_under_way;
        case Rule::kOutputsFree:
            return !m.multitrack_holds && !m.file_player_holds && noRecording(m);
        case Rule::kNothingRecordsOrPlays:
            return noRecording(m) && !m.multitrack_holds && !m.file_player_holds &&
                   m.recmode == kRecStopped && !playerHasFile(m.playmode);
    }
    return false;
}

Modes modesOf(const Status& s) {
    Modes m;
    m.recmode = s.recmode;
    m.playmode = s.playmode;
    m.rec_listen = s.rec_listen;
    m.recorder_open = s.recmode == kRecRecording;
    m.multitrack_holds = s.recmode == kRecPlaying;
    m.file_player_holds = s.playmode != kPlayIdle;
    m.input_armed = s.armed != 0;
    return m;
}

std::string ruleReason(Rule rule, const Modes& m) {
    const char* const recording = "a recording is running (rec_stop ends it)";
    switch (rule) {
        case Rule::kAlways:
            return "";
        case Rule::kNotWhileRecordingPlaysBack:
            return m.multitrack_holds
                       ? "a recording is playing back and holds the outputs (rec_stop ends it)"
                       : "";
        case Rule::kNotWhileOneInputMonitored:
            return m.rec_listen >= 0
                       ? "one input is monitored on both sides (rec_listen_-1 turns that off)"
                       : "";
        case Rule::kNotWhileRecording:
            return noRecording(m) ? "" : recording;
        case Rule::kRecordingCanStart:
            return noRecording(m) ? "" : "a recording is already running";
        case Rule::kOutputsFree:
        case Rule::kNothingRecordsOrPlays:
            if (m.recmode == kRecRecording) return recording;
            if (m.recmode == kRecPlaying) return "a recording is playing back (rec_stop ends it)";
            if (m.playmode != kPlayIdle)
                return "the file player holds the outputs (play_stop ends it)";
            return "";
    }
    return "";
}

}  // namespace quorvel::protocol
