/*
 * Plays an audio device from a script shared with the test. Each call logs itself, then takes its
 * result from the front of a queue or falls back to a default, so a test scripts only the calls
 * that should differ. The script's mutex guards the log, the queues and the granted values,
 * because engine threads and the test may use them at once. An open must come before transfers, as
 * it sets the channel count they use.
 */
#include "support/fake_pcm.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvel::test {

std::vector<std::string> FakePcmScript::takeCalls() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    // Swapping under the lock hands each entry out once and leaves the log empty for the next
    // step.
    out.swap(calls);
    return out;
}

int FakePcm::open(const std::string&, PcmStream stream, int& channels, unsigned& rate,
                  unsigned long, unsigned, unsigned* periods) {
    std::lock_guard<std::mutex> lock(script_->mu);
    // Logged before the grants below overwrite channels and rate, so the entry shows what was
    // asked for.
    script_->calls.push_back(std::string("open ") +
                             (stream == PcmStream::Capture ? "capture " : "playback ") +
                             std::to_string(channels) + " " + std::to_string(rate));
    if (!script_->open_results.empty()) {
        const int r = script_->open_results.front();
        script_->open_results.pop_front();
        // A scripted error leaves the caller's values untouched, while a scripted 0 goes on to the
        // grants.
        if (r != 0) return r;
    }
    if (script_->grant_channels > 0) channels = script_->grant_channels;
    rate = script_->grant_rate;
    if (periods != nullptr) *periods = script_->grant_periods;
    script_->channels = channels;
    return 0;
}

namespace {

// Sleeps with the lock released, so that a slow transfer does not hold up the test or another
// device on the same script.
void pace(FakePcmScript& script) {
    unsigned delay = 0;
    {
        std::lock_guard<std::mutex> lock(script.mu);
        delay = script.transfer_delay_us;
    }
    if (delay != 0) ::usleep(delay);
}

}  // namespace

long FakePcm::read(void* buf, unsigned long frames) {
    pace(*script_);
    std::lock_guard<std::mutex> lock(script_->mu);
    script_->calls.push_back("read " + std::to_string(frames));
    long result = static_cast<long>(frames);
    if (!script_->transfer_results.empty()) {
        result = script_->transfer_results.front();
        script_->transfer_results.pop_front();
    }
    // capture runs with the script's mutex held, so it must not call takeCalls or lock mu itself.
    // After an error or 0 frames the buffer is left as it was.
    if (result > 0 && script_->capture)
        script_->capture(static_cast<std::int32_t*>(buf), static_cast<unsigned long>(result),
                         script_->channels, reads_);
    // Failed reads count too, so the index passed to capture is that of the call, not of the
    // delivered blocks.
    ++reads_;
    return result;
}

long FakePcm::write(const void* buf, unsigned long frames) {
    pace(*script_);
    std::lock_guard<std::mutex> lock(script_->mu);
    script_->calls.push_back("write " + std::to_string(frames));
    long result = static_cast<long>(frames);
    if (!script_->transfer_results.empty()) {
        result = script_->transfer_results.front();
        script_->transfer_results.pop_front();
    }
    if (script_->keep_written && result > 0) {
        const auto* p = static_cast<const std::uint8_t*>(buf);
        // A scripted result larger than the request must not make the copy run past buf. With 512
        // of 1024 frames taken on 2 channels, 512 * 2 * 4 = 4096 bytes are kept.
        const unsigned long taken = std::min(static_cast<unsigned long>(result), frames);
        script_->written.emplace_back(
            p, p + taken * static_cast<unsigned long>(script_->channels) * 4);
    }
    return result;
}

int FakePcm::prepare() {
    std::lock_guard<std::mutex> lock(script_->mu);
    script_->calls.push_back("prepare");
    return 0;
}

bool FakePcm::recover(int err) {
    std::lock_guard<std::mutex> lock(script_->mu);
    script_->calls.push_back("recover " + std::to_string(err));
    if (!script_->recover_results.empty()) {
        const bool usable = script_->recover_results.front();
        script_->recover_results.pop_front();
        return usable;
    }
    return err != -ENODEV && err != -EIO;
}

void FakePcm::close() {
    std::lock_guard<std::mutex> lock(script_->mu);
    script_->calls.push_back("close");
}

std::function<std::unique_ptr<PcmDevice>()> fakePcmFactory(
    const std::shared_ptr<FakePcmScript>& script) {
    // The lambda shares ownership of the script; devices made from it use the same queues and log
    // but count their own reads.
    return [script] { return std::unique_ptr<PcmDevice>(std::make_unique<FakePcm>(script)); };
}

}  // namespace quorvel::test
