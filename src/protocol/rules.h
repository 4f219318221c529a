#pragma once

// When the service ignores a command: the rule each command's row names
// (protocol::Rule, in command_words.def), judged on the modes the commands set
// and on who holds the outputs. The service judges its own state (its guards
// and the housekeeping loop's start of the updater); a client judges what a
// status shows, to say why a command it sent had no effect.

#include "protocol/protocol.h"

namespace quorvel::protocol {

// What the rules look at.
struct Modes {
    int recmode = kRecStopped;
    int playmode = kPlayIdle;
    int rec_listen = -1;
    // Held by the threads once they act: the recorder's open files, and which
    // player holds the outputs.
    bool recorder_open = false;
    bool multitrack_holds = false;
    bool file_player_holds = false;
    // An input is armed among those the interface granted.
    bool input_armed = false;
    bool update_under_way = false;
};

// Whether rule lets a command be applied in modes.
bool ruleAllows(Rule rule, const Modes& modes);

// The modes a status shows. A client sees no locks: it takes the recorder as
// open while recording, the multitrack player as holding the outputs while a
// recording plays back, and the file player while its mode is not idle; an
// update under way does not show.
Modes modesOf(const Status& s);

// Why rule refuses a command in modes, in the words a client tells its user;
// empty when it does not.
std::string ruleReason(Rule rule, const Modes& modes);

}  // namespace quorvel::protocol
