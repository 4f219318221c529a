#pragma once

#include <mpg123.h>

#include <memory>

#include "common/context.h"
#include "common/decoder.h"
#include "fileplayer/media_browser.h"
#include "fileplayer/stereo_player.h"

namespace quorvel {

// Thread entry of the file player: a producer of the play ring, started by the
// playback engine at its first device open with mp3run at 1. It takes one
// mp3playrequest per block the engine advances and sets mp3run to 0 as its last
// act once the engine has set it to 2.
void PlayFileReadMp3(const Context& ctx);

// The file player thread: browses the media list and plays one file of it at a
// time into the play ring, steered by playmode, cuemode and playfilenumber.
//
// Its life is a series of outer passes. A pass acts on the mode code the last
// block left (serves a browser request or opens the selected file), then runs
// the block loop for as long as the code stays the same, then tears down what
// it opened. Tests drive beginPass(), blockStep() and endPass() directly.
class FilePlayer {
  public:
    // The mode code (newplaymode): while a file plays (playmode kPlayPlaying
    // to kPlayCueing) its entry plus kFileCodeBase, so a change of entry is a
    // change of code; otherwise -playmode, so that the browser requests keep
    // their numbers and an idle player has 0 (or -kPlayDirectory for a block).
    static constexpr int kFileCodeBase = 5;
    static constexpr int kIdleCode = -kPlayIdle;
    static constexpr int kOpenCode = -kPlayOpenEntry;
    static constexpr int kUpCode = -kPlayUp;
    static constexpr int kListCode = -kPlayList;
    // The requests below the open code are those that read the directory again.
    static_assert(kUpCode < kOpenCode && kListCode < kOpenCode && kOpenCode < -kPlayDirectory);
    // Whether a code is that of a playing file (every code of a mode that plays
    // nothing is 0 or below).
    static constexpr bool isFileCode(int code) { return code > 0; }

    // Thread start: buffers, decoder, the root as `path`, and a list request.
    explicit FilePlayer(const Context& ctx);
    ~FilePlayer();
    FilePlayer(const FilePlayer&) = delete;
    FilePlayer& operator=(const FilePlayer&) = delete;

    // Runs the passes until mp3run is no longer 1, then finish(). Between
    // blocks it rests while resting() holds.
    void run();

    // The start of an outer pass, up to the block loop.
    void beginPass();
    // Whether the block loop goes on: the mode code is unchanged and mp3run is 1.
    bool inBlockLoop() const;
    // One block: waits for the engine's request, produces (or idles), and
    // turns playmode into the next mode code.
    void blockStep();
    // The end of an outer pass: tears down the file of a playing pass.
    void endPass();

    // Whether the player is idle with nothing about to change: a block would
    // only move the position on (no file, no request, no countdown, no lock,
    // no play ring to hand back).
    bool resting() const;
    // While resting, sleeps instead of waking for every block; on waking
    // (wakeIdleThreads) takes every request that came meanwhile at once.
    // Returns once the player is no longer resting.
    void restWhileIdle();
    // The exit: buffers and decoder released, "Stop mp3 thread", mp3run 0 last.
    void finish();

    int bn() const { return bn_; }
    int newPlayMode() const { return newplaymode_; }
    const char* filename() const { return filename_; }
    const StereoPlayer& player() const { return *player_; }

  private:
    // The checks after every block, in their order.
    void endOfBlock();
    // After a file playback, while idle: hands the play ring back once the
    // engine is past the file's last block, unless the multitrack player takes
    // the output first.
    void handBackRing();

    const Context ctx_;
    EngineState& s_;
    MediaBrowser browser_;
    DecoderHandle mpghandle_;
    std::unique_ptr<StereoPlayer> player_;

    int bn_ = 0;  // the play ring block this thread fills next
    int bs_ = 0;  // its byte offset in the ring
    // mp3playrequest's count right after this block's wait: the blocks the
    // engine has advanced beyond this one, which the play time makes up for.
    int svalue_ = 0;
    int newplaymode_ = kIdleCode;
    int oldplaymode_ = kIdleCode;
    char filename_[kFileNameBytes] = {};
    bool is_directory_ = false;
    bool ring_to_hand_back_ = false;
    int blocks_since_end_ = 0;  // requests taken since the last file ended
    int pending_at_end_ = 0;    // requests waiting then
};

}  // namespace quorvel
