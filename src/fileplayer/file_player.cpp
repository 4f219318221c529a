#include "fileplayer/file_player.h"

#include <climits>
#include <cstdio>

#include "common/play_ring.h"
#include "protocol/journal.h"

namespace quorvel {

namespace {

// playfilenumber + d without overflow: a command may have stored any int.
int addEntry(int entry, int d) {
    return entry > INT_MAX - d ? INT_MAX : entry + d;
}

bool isPlaying(int playmode) {
    return playmode >= kPlayPlaying && playmode <= kPlayCueing;
}

}  // namespace

void PlayFileReadMp3(const Context& ctx) {
    FilePlayer player(ctx);
    player.run();
}

FilePlayer::FilePlayer(const Context& ctx) : ctx_(ctx), s_(ctx.state), browser_(ctx_) {
    say(Priority::kDebug, "Start mp3 thread\n");
    say(Priority::kDebug, "stereoBSize %d\n", kStereoBSize);
    PlayerBuffers buffers = PlayerBuffers::allocate();
    if (!buffers.stereo) say(Priority::kError, "channel_buffer allocation error\n");
    if (!buffers.audio) say(Priority::kError, "audio allocation error\n");
    if (!buffers.scratch) say(Priority::kError, "read24 allocation error\n");

    mpghandle_ = newQuietDecoder();
    player_ = std::make_unique<StereoPlayer>(ctx_, mpghandle_.get(), std::move(buffers));

    browser_.reset();
    s_.playmode.store(kPlayList);
}

FilePlayer::~FilePlayer() = default;

void FilePlayer::run() {
    while (s_.mp3run.load() == kRunning) {
        beginPass();
        while (inBlockLoop()) {
            if (resting()) restWhileIdle();
            if (inBlockLoop()) blockStep();
        }
        endPass();
    }
    finish();
}

bool FilePlayer::resting() const {
    return !ring_to_hand_back_ && newplaymode_ == kIdleCode && oldplaymode_ == kIdleCode &&
           s_.playmode.load() == kPlayIdle && player_->endcounter() < 0 &&
           s_.playlock.load() != kLockFilePlayer && s_.mp3run.load() == kRunning;
}

void FilePlayer::restWhileIdle() {
    for (;;) {
        const std::uint32_t seen = s_.idle_wake.load();
        // The blocks the engine passed meanwhile, each as blockStep() would
        // take it while resting: nothing but the position moving on. All of
        // them came before whatever woke the player, so it notices a change
        // at the next request, as it would have without resting.
        bool taken = false;
        while (s_.mp3playrequest.tryWait()) {
            bn_ = (bn_ + 1) % kRingBlocks;
            taken = true;
        }
        if (taken) s_.playtime.store(0);
        if (!resting()) return;
        s_.idle_wake.wait(seen);
    }
}

void FilePlayer::beginPass() {
    browser_.entryPath(s_.playfilenumber.load(), filename_);
    is_directory_ = browser_.isDirectory(filename_);

    if (newplaymode_ == kOpenCode) browser_.openRequest(filename_, is_directory_);
    if (newplaymode_ == kUpCode) browser_.listUp();
    if (newplaymode_ == kListCode) browser_.list();
    player_->newPass();
    if (newplaymode_ < kOpenCode) browser_.scan();
    browser_.clamp();
    say(Priority::kDebug, "========================= newplaymode %d\n", newplaymode_);
    if (isFileCode(newplaymode_)) {
        bn_ = player_->preRoll(bn_);
        // A directory is never read as a file (the decoder would accept it and
        // play silence): the open fails, and the end of the block stops.
        player_->open(is_directory_ ? "" : filename_, s_.playfilenumber.load());
    }
    say(Priority::kDebug, "==========================================\n");
}

bool FilePlayer::inBlockLoop() const {
    return newplaymode_ == oldplaymode_ && s_.mp3run.load() == kRunning;
}

void FilePlayer::blockStep() {
    s_.mp3playrequest.wait();
    svalue_ = s_.mp3playrequest.value();
    bs_ = static_cast<int>(s_.play_geometry.load().block_bytes) * bn_;
    if (!isFileCode(newplaymode_))
        s_.playtime.store(0);
    else
        player_->produceBlock(bn_, bs_, svalue_);
    bn_ = (bn_ + 1) % kRingBlocks;
    ++blocks_since_end_;
    endOfBlock();
    if (ring_to_hand_back_ && !isFileCode(newplaymode_)) handBackRing();
}

void FilePlayer::handBackRing() {
    // The multitrack player has the output, or is about to: the ring is its
    // to hand back.
    if (s_.playlock.load() == kLockMultitrack || s_.recmode.load() == kRecPlaying) {
        ring_to_hand_back_ = false;
        return;
    }
    // The block the engine was sending when the file ended is out two blocks
    // later.
    const int advanced = blocks_since_end_ + s_.mp3playrequest.value() - pending_at_end_;
    if (advanced < 2) return;
    if (handBackPlayRing(s_)) ring_to_hand_back_ = false;
}

void FilePlayer::endOfBlock() {
    int expected = kPlayDirectory;
    s_.playmode.compare_exchange_strong(expected, kPlayIdle);

    if (player_->countdownFires(svalue_, s_.playmode.load() > kPlayIdle))
        s_.playmode.store(kPlayAdvance);

    if (s_.playmode.load() == kPlayAdvance) {
        if (is_directory_) {
            s_.playmode.store(kPlayDirectory);
        } else {
            s_.playfilenumber.store(addEntry(s_.playfilenumber.load(), 1));
            s_.playmode.store(s_.cuemode.load() != kCueOff ? kPlayCueing : kPlayPlaying);
        }
        if (s_.playfilenumber.load() >= s_.playlistlength.load()) s_.playmode.store(kPlayIdle);
    }

    int playmode = s_.playmode.load();
    // Only one producer fills the ring: while the multitrack player holds the
    // output, a file selected by "play_prev" or "play_next" is not opened, as
    // an open request is refused.
    if (isPlaying(playmode) && s_.playlock.load() == kLockMultitrack) {
        s_.playmode.store(kPlayIdle);
        playmode = kPlayIdle;
    }
    if (isPlaying(playmode)) {
        newplaymode_ = addEntry(s_.playfilenumber.load(), kFileCodeBase);
    } else {
        newplaymode_ = -playmode;
        int held = kLockFilePlayer;
        s_.playlock.compare_exchange_strong(held, kLockFree);
    }

    if (s_.playmode.load() == kPlayCueing) s_.cuemode.store(kCuePending);
}

void FilePlayer::endPass() {
    if (isFileCode(oldplaymode_)) {
        player_->teardown();
        // A file playback has ended and no other file follows: once the
        // engine is past its last block, the ring's memory goes back.
        ring_to_hand_back_ = !isFileCode(newplaymode_);
        blocks_since_end_ = 0;
        pending_at_end_ = s_.mp3playrequest.value();
    }
    oldplaymode_ = newplaymode_;
}

void FilePlayer::finish() {
    player_.reset();
    mpghandle_.reset();
    say(Priority::kDebug, "Stop mp3 thread\n");
    s_.mp3run.store(kRunEnded);
}

}  // namespace quorvel
