/*
 * Gives the tests a control directory for the virtual device, an owned PCM handle, the service's
 * way of configuring a stream, and tools to make, check and store samples. A ControlDir publishes
 * its path in an environment variable, so it has to exist before a PCM is opened; settings go in
 * as small files and the device's log comes back as Events. A test then opens a Pcm, passes it to
 * configureLikeService and moves blocks with transferBlock, which picks the direction from the
 * stream remembered at open. Results are judged by isPattern or by comparison with testSignal
 * data.
 */
#include "support/vif_harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "pattern.h"
#include "support/argv.h"

// Handed to the spawned command in runCommand, so the child inherits the control directory set by
// ControlDir.
extern char** environ;

namespace quorvel::test::vif {

namespace q = quorvel::vif;

// These are the words that begin each line of the event log, so the result can be used directly as
// a filter for ControlDir::events.
const char* streamName(snd_pcm_stream_t stream) {
    return stream == SND_PCM_STREAM_CAPTURE ? "capture" : "playback";
}

std::string Event::field(const std::string& key) const {
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

// A missing key gives -1, while a value that is no number gives 0 through atoll, so the two can be
// told apart.
long long Event::number(const std::string& key) const {
    const auto it = fields.find(key);
    return it == fields.end() ? -1 : std::atoll(it->second.c_str());
}

// A line such as "playback write offset=0 frames=64" becomes stream "playback", name "write" and
// two fields. Words split at their first '=', so a value may contain '=' but no spaces; words
// without one are dropped, and a repeated key keeps its last value. A file that cannot be opened
// yields no events.
std::vector<Event> readEvents(const std::string& path) {
    std::vector<Event> events;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Event event;
        words >> event.stream >> event.name;
        std::string word;
        while (words >> word) {
            const auto eq = word.find('=');
            if (eq != std::string::npos) event.fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
        events.push_back(std::move(event));
    }
    return events;
}

// The variable belongs to the whole process and is overwritten, so keep one ControlDir alive at a
// time: a second would redirect the first, and its destructor would unset the variable for both.
// Create it before starting threads, since setenv must not race with readers of the environment.
ControlDir::ControlDir() {
    ::setenv("QUORVEL_VIF_DIR", dir_.path().c_str(), 1);
}

ControlDir::~ControlDir() {
    ::unsetenv("QUORVEL_VIF_DIR");
}

void ControlDir::set(const std::string& name, const std::string& contents) {
    writeFile(file(name), contents);
}

void ControlDir::remove(const std::string& name) {
    ::unlink(file(name).c_str());
}

bool ControlDir::exists(const std::string& name) const {
    return ::access(file(name).c_str(), F_OK) == 0;
}

// Reads the log afresh on each call, so the result is a snapshot; call it again after further
// transfers.
std::vector<Event> ControlDir::events() const {
    return readEvents(file("events.log"));
}

std::vector<Event> ControlDir::events(const std::string& stream, const std::string& name) const {
    std::vector<Event> matching;
    for (auto& event : events()) {
        if (event.stream == stream && event.name == name) matching.push_back(event);
    }
    return matching;
}

// Closing first lets one Pcm be reopened without leaking its handle. After a failure the handle is
// null, so close() has nothing to release, and ALSA's negative error code goes back to the caller.
int Pcm::open(const char* name, snd_pcm_stream_t stream, int mode) {
    close();
    stream_ = stream;
    const int err = snd_pcm_open(&handle_, name, stream, mode);
    if (err < 0) handle_ = nullptr;
    return err;
}

int Pcm::openLconf(const char* name, snd_pcm_stream_t stream, snd_config_t* conf) {
    close();
    stream_ = stream;
    const int err = snd_pcm_open_lconf(&handle_, name, stream, 0, conf);
    if (err < 0) handle_ = nullptr;
    return err;
}

void Pcm::close() {
    if (handle_ != nullptr) snd_pcm_close(handle_);
    handle_ = nullptr;
}

// Setter results are not checked one by one; what counts is the returned Grant. The "near" calls
// write the value they chose back into it, and hw_params and prepare keep their return codes
// there, so a test sees refusals in the Grant.
Grant configureLikeService(snd_pcm_t* pcm, unsigned channels, unsigned rate) {
    Grant grant;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_malloc(&hw);
    snd_pcm_hw_params_any(pcm, hw);
    snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S32_LE);
    grant.channels = channels;
    snd_pcm_hw_params_set_channels_near(pcm, hw, &grant.channels);
    grant.rate = rate;
    snd_pcm_hw_params_set_rate_near(pcm, hw, &grant.rate, nullptr);
    snd_pcm_hw_params_set_buffer_size(pcm, hw, kServiceBufferFrames);
    snd_pcm_hw_params_set_periods(pcm, hw, kServicePeriods, 0);
    int dir = 0;
    snd_pcm_hw_params_get_periods(hw, &grant.periods, &dir);
    grant.hw_params = snd_pcm_hw_params(pcm, hw);
    snd_pcm_hw_params_free(hw);
    // Buffer and period sizes are read back from the installed configuration, so this has to
    // follow snd_pcm_hw_params.
    snd_pcm_get_params(pcm, &grant.buffer, &grant.period);
    grant.prepare = snd_pcm_prepare(pcm);
    return grant;
}

// Returns ALSA's result unchanged: frames moved, or a negative error. The buffer is sized for the
// full request even if a read comes up short, so go by the return value and not by its size. For
// playback an empty vector grows with zeros, which is silence.
long transferBlock(Pcm& pcm, std::vector<std::int32_t>& buffer, unsigned channels,
                   unsigned long frames) {
    buffer.resize(frames * channels);
    if (pcm.stream() == SND_PCM_STREAM_CAPTURE)
        return snd_pcm_readi(pcm.get(), buffer.data(), frames);
    return snd_pcm_writei(pcm.get(), buffer.data(), frames);
}

::testing::AssertionResult isPattern(const std::vector<std::int32_t>& samples, unsigned channels,
                                     std::optional<std::uint32_t> first_frame) {
    // Testing for zero channels first keeps the modulo from dividing by zero.
    if (channels == 0 || samples.size() % channels != 0)
        return ::testing::AssertionFailure() << samples.size() << " samples are no whole number of "
                                             << channels << "-channel frames";
    if (samples.empty()) return ::testing::AssertionFailure() << "no samples";
    const std::uint32_t first = first_frame.value_or(q::patternFrame(samples[0]));
    const std::size_t frames = samples.size() / channels;
    for (std::size_t f = 0; f < frames; ++f) {
        const std::uint32_t want_frame = q::patternFrameAfter(first, f);
        for (unsigned c = 0; c < channels; ++c) {
            const std::int32_t s = samples[f * channels + c];
            // Copies of the sample cut to its top 24 and top 16 bits: 0x12345678 becomes
            // 0x12345600 and 0x12340000. Channel and frame must still decode from the first, and
            // the channel from the second.
            const auto wav24 = static_cast<std::int32_t>(static_cast<std::uint32_t>(s) & ~0xffu);
            const auto meter16 =
                static_cast<std::int32_t>(static_cast<std::uint32_t>(s) & 0xffff0000u);
            // The upper bits tell channels apart modulo 32 and the low byte modulo 256: channel 33
            // decodes as 1 from the former and as 33 from the latter.
            if (s != q::patternSample(c, want_frame) || q::patternChannel(wav24) != c % 32 ||
                q::patternFrame(wav24) != want_frame || q::patternChannel(meter16) != c % 32 ||
                q::patternChannelLowByte(s) != c % 256) {
                return ::testing::AssertionFailure()
                       << "frame " << f << " channel " << c << ": sample 0x" << std::hex
                       << static_cast<std::uint32_t>(s) << std::dec << " decodes as channel "
                       << q::patternChannel(s) << " frame " << q::patternFrame(s)
                       << ", expected frame " << want_frame;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::int32_t> readSamples(const std::string& path) {
    const std::string bytes = readFile(path);
    // Rounds down to whole samples: a file of 10 bytes gives 2 samples, and its last 2 bytes are
    // ignored.
    std::vector<std::int32_t> samples(bytes.size() / 4);
    std::copy(bytes.data(), bytes.data() + samples.size() * 4,
              reinterpret_cast<char*>(samples.data()));
    return samples;
}

void writeSamples(const std::string& path, const std::vector<std::int32_t>& samples) {
    writeFile(path, std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 4));
}

std::vector<std::int32_t> testSignal(std::size_t frames, unsigned channels, std::uint32_t seed) {
    std::vector<std::int32_t> samples(frames * channels);
    // The product wraps modulo 2^32 and spreads small seeds apart. The + 1 gives seed 0 a nonzero
    // start, because xorshift maps zero to zero. The same seed and size give the same signal
    // again.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& s : samples) {
        // xorshift32: cheap, and no two neighbouring samples alike.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s = static_cast<std::int32_t>(x);
    }
    return samples;
}

double monotonicSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Counts CPU time of all threads in the process and leaves out time asleep, so dividing it by wall
// time shows whether a wait was spinning.
double processCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs argv, which must not be empty, and waits for it to end. Standard input and output go to
// /dev/null; standard error goes to a file in scratch_dir, truncated on each run, so two runs at
// once need separate directories.
Outcome runCommand(const std::vector<std::string>& argv, const std::string& scratch_dir) {
    Outcome result;
    const std::string err_path = scratch_dir + "/stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> args = test::argvOf(argv);
    const double start = monotonicSeconds();
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        // posix_spawnp returns its error number instead of setting errno, hence strerror(err).
        result.err = std::string("cannot run ") + argv[0] + ": " + std::strerror(err);
        return result;
    }
    int status = 0;
    // A signal can interrupt the wait before the child ends, so EINTR means wait again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.seconds = monotonicSeconds() - start;
    // A child killed by a signal is reported as a shell would: signal 11 gives 128 + 11 = 139.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.err = readFile(err_path);
    return result;
}

}  // namespace quorvel::test::vif
