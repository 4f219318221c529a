#pragma once

#include <cstdint>
#include <memory>

#include "common/context.h"
#include "common/handles.h"
#include "common/page_buffer.h"

namespace quorvel {

// The multitrack player: plays recording number recfilenumber (one track file
// per output channel, all in step) into the play ring while recmode is 1. It
// takes one recplayrequest per block the engine advances, refills the ring a
// half (64 blocks) at a time, follows seeks, keeps rectime, ends the playback
// by itself at the end of the recording and releases the output lock when the
// playback ends. It lists the track directory at every change of transport.
//
// The transport state newrecmode is recfilenumber + 1 while playing, 0 when
// stopped, -2 while recording; a pass lasts while it keeps its value.
class MultitrackPlayer {
  public:
    // newrecmode: while playing, the recording's entry plus kEntryCodeBase, so
    // a change of recording is a change of code; otherwise -recmode (0 stopped,
    // -kRecRecording while recording).
    static constexpr int kEntryCodeBase = 1;
    static constexpr int kStoppedCode = -kRecStopped;
    static constexpr bool isPlayingCode(int code) { return code > 0; }

    explicit MultitrackPlayer(const Context& ctx);
    ~MultitrackPlayer();
    MultitrackPlayer(const MultitrackPlayer&) = delete;
    MultitrackPlayer& operator=(const MultitrackPlayer&) = delete;

    // Thread start: "PlayFileRead start" and the read buffer. False when the
    // buffer cannot be allocated (the message is printed; the player cannot
    // read a track without it).
    bool start();

    // Passes while playrun is 1, then "playrun: %d ". The caller sets playrun
    // to 0 afterwards, as the thread's last act.
    void run();

    // The steps of run(), for tests.
    void beginPass();  // listing, then the start of a playback or the idle set-up
    bool passContinues() const;
    void iterate();   // one block iteration: one request taken
    void idleStep();  // while nothing plays: a few blocks' sleep, then every request waiting
    // Whether nothing is left for it to do until a mode changes: nothing plays
    // or is asked to, no end, seek or hand-back of the ring is pending. run()
    // then rests on EngineState::idle_wake instead of taking idle steps.
    bool resting() const;
    void restWhileIdle();
    void endPass();  // flags cleared towards a playback, files closed

    int bn() const { return bn_; }
    int endcounter() const { return endcounter_; }
    int newrecmode() const { return newrecmode_; }
    std::uint32_t fileLength() const { return file_length_; }

    // The listing of the track directory into recfilelist and reclistlength.
    void listRecordings();

    const PageBuffer& readBuffer() const { return play_channel_buffer_; }

  private:
    void startPlayback();
    void preRoll(int svalue, int taken);
    void takeBlock();  // the block iteration after its request was taken
    void fillHalf();
    // Reads the tracks' next frames into blocks from to 63 of the half that
    // starts at ring block first and widens them into the ring, all but block
    // skip; returns one past the last block that holds audio. At the end of the
    // recording it prints "EOF" and starts the countdown.
    int readHalf(int first, int from, int skip);
    std::uint8_t* partOf(int c);  // channel c's part of the read buffer
    // Widens blocks from to to (all but skip) of the half from the tracks' parts,
    // which begin at block from (null: silence).
    void widenBlocks(const std::uint8_t* const* tracks, int channels, int from, int to, int skip,
                     std::uint8_t* half, const DeviceGeometry& g);
    // Hands the play ring back once the engine is past what the last playback
    // flagged, unless the file player has taken the output meanwhile.
    void handBackRing();
    int engineNext(int taken) const;
    // Takes fd as channel c's track file (closing the one before) and
    // publishes its number in playfile (-1 for none).
    void setTrackFile(int c, UniqueFd fd);
    void closeTrackFiles();
    bool engineMayBeStalled() const;

    Context ctx_;
    // One part of a half of every channel, kPartPitch apart; its pages are
    // handed back when a playback ends.
    PageBuffer play_channel_buffer_;
    // The track files being played, owned here; playfile holds their numbers.
    UniqueFd tracks_[kMaxChannels];

    int bn_ = 0;
    int newrecmode_ = kStoppedCode;
    int oldrecmode_ = kStoppedCode;
    int endcounter_ = -1;
    // recplayrequest's count as this block used it: how far the engine is
    // ahead, which the position and the end countdown make up for.
    int svalue_ = 0;
    std::uint32_t file_length_ = 0;
    std::uint32_t rec_seek_sample_ = 0;
    // The recording's length in frames, that of its longest track file (-1: no
    // track opened), beyond which rectime does not go.
    std::int64_t length_frames_ = -1;
    std::uint64_t next_frame_ = 0;  // the track frame the next half-fill reads first
    int audio_from_ = 0;  // the block of its half at which the next half-fill's audio begins
    int headerread_ = 0;
    // A playback ended and the ring is still to be handed back; the engine's
    // block then.
    bool ring_to_hand_back_ = false;
    int ended_at_ = 0;

    // Blocks whose flag was up when this thread cleared it while the engine was
    // at or about to reach them: the engine may still be sending them, so they
    // are not rewritten while the engine stands on them.
    bool unsure_[kRingBlocks] = {};
};

// Thread entry of the multitrack player, started by the playback engine at its
// first device open; returns after setting playrun to 0.
void PlayFileRead(const Context& ctx);

}  // namespace quorvel
