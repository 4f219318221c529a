/*
 * Brings the service process up and down. The command line is settled first, then the optional
 * move into the background, then the shared state and the stop-signal mask, and only then are
 * threads started, because fork copies just the calling thread and a signal mask passes only to
 * threads created later. Sockets and the update FIFO are opened after that and lent to the control
 * loop, which runs on the calling thread. When the loop returns, the service is stopped while the
 * state its threads use still exists.
 */
#include "control/startup.h"

#include <fcntl.h>
#include <mpg123.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/end_process.h"
#include "common/engine_state.h"
#include "common/handles.h"
#include "control/control_loop.h"
#include "control/service.h"
#include "control/update_fifo.h"
#include "fileplayer/file_player.h"
#include "playback/multitrack_player.h"
#include "protocol/journal.h"
#include "protocol/strings.h"

namespace quorvel {

PlayProducers playProducers() {
    return {[](const Context& ctx) { PlayFileRead(ctx); },
            [](const Context& ctx) { PlayFileReadMp3(ctx); }};
}

// Settings and seams are static, so the references handed on stay valid for the rest of the
// process.
int runService(int argc, char** argv) {
    static const Settings settings;
    static const Seams seams = Seams::real();
    return runService(argc, argv, settings, seams);
}

int runService(int argc, char** argv, const Settings& settings, const Seams& seams) {
    // Line buffering lets each message out at its newline even when stdout is a pipe or file; it
    // has to be set before the first output.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    bool daemon = false;
    // Only the first argument is looked at. Without one the process stays in the foreground and
    // keeps its terminal descriptors.
    if (argc > 1) {
        if (startsWith(argv[1], "--version")) {
            say(Priority::kInfo, "Quorvel v%s\n", settings.version.c_str());
            return 0;
        }
        if (!startsWith(argv[1], "-D")) {
            say(Priority::kError, "Unknown argument!\n");
            return 1;
        }
        daemon = true;
    }

    if (daemon) {
        // Flushed before the fork, since buffered text would otherwise be copied into the child.
        // The parent leaves through _exit, which runs no exit handlers and flushes nothing.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) return 1;
        if (pid > 0) ::_exit(0);
    }
    ::umask(0);
    // setsid fails for a process group leader; the forked child is not one, so it can start its
    // own session.
    if (daemon && ::setsid() < 0) return 1;
    if (::chdir("/") < 0) return 1;
    if (daemon) {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        // open returns the lowest free descriptor, so with 0, 1 and 2 just closed these three
        // calls refill them in that order. Keep the order, or later sockets could land on a
        // standard stream's number.
        if (::open("/dev/null", O_RDONLY) < 0) return 1;
        if (::open("/dev/null", O_WRONLY) < 0) return 1;
        if (::open("/dev/null", O_RDWR) < 0) return 1;
    }

    mpg123_init();

    // Destroyed last, once every thread has been joined.
    const auto state = std::make_unique<EngineState>();
    state->listen_channel[0].store(6);
    state->listen_channel[1].store(7);
    state->play_channel[0].store(0);
    state->play_channel[1].store(1);

    // The meter threads and the status reply cannot work without the arrays.
    state->meter_rec = allocateMeterArray();
    if (!state->meter_rec) {
        say(Priority::kError, "meter_rec allocation error\n");
        return 1;
    }
    state->meter_play = allocateMeterArray();
    if (!state->meter_play) {
        say(Priority::kError, "meter_play allocation error\n");
        return 1;
    }

    // The stop signals are taken by the control loop (a signalfd among its
    // sockets), so every thread started from here on has them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, sig);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    const UniqueFd stop_fd(::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));

    const Context ctx{*state, settings, seams};
    // Its threads run until the stop below.
    const auto service = std::make_unique<Service>(ctx, playProducers());
    if (!service->start()) endProcess(1);

    say(Priority::kInfo, "Start Server\n");

    const auto loop = std::make_unique<ControlLoop>(ctx);

    // Once threads are running, a failure ends the process at once.
    const UniqueFd sockfd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sockfd) {
        sayErrno("Server-socket() sockfd error lol!");
        endProcess(1);
    }
    say(Priority::kDebug, "Server-socket() sockfd is OK...\n");

    const UpdateFifo fifo = openUpdateFifo(settings.fifo_path);
    if (fifo.failure == UpdateFifoFailure::kCreate) {
        sayError(Priority::kError, "Konnte keine FIFO erzeugen.........\n");
        endProcess(0);
    }
    if (fifo.failure == UpdateFifoFailure::kOpen) {
        sayError(Priority::kError, "Can't open the fifo.....\n");
        endProcess(0);
    }
    // The state holds only the number; fifo keeps ownership until this function returns, after the
    // threads are joined.
    state->fd_fifo.store(fifo.fd.get());

    if (bindUdpSocket(sockfd.get(), settings.control_port, settings.control_timeout_us) < 0) {
        sayErrno("Server-bind() error lol!");
        endProcess(1);
    }
    say(Priority::kDebug, "Server-bind() is OK...\n");

    // The app's port works without the local one, so a failure here is only reported.
    UniqueFd local_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The bind is skipped when there is no socket. On either failure the loop is never given a
    // local socket.
    if (!local_fd ||
        bindUdpSocketTo(local_fd.get(), settings.local_address.c_str(), settings.local_port) < 0) {
        sayErrno("Local status port bind error");
        local_fd.reset();
    } else {
        say(Priority::kDebug, "Local status port %s:%u is OK...\n", settings.local_address.c_str(),
            static_cast<unsigned>(settings.local_port));
        loop->setLocalSocket(local_fd.get());
    }
    say(Priority::kInfo, "Server-Waiting and listening...\n");

    // The loop borrows these descriptors, which stay open here until run() has returned.
    loop->setSocket(sockfd.get());
    loop->setStopSignals(stop_fd.get());
    loop->run();
    // A stop signal: the take ends as rec_stop ends it, then every thread.
    service->stop();
    say(Priority::kInfo, "Quorvel stopped\n");
    return 0;
}

}  // namespace quorvel
