#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::e2e {

// The service binary run as a child process, with its standard output and
// standard error collected line by line. Only meant to run inside the sandbox.
class ServiceProcess {
  public:
    explicit ServiceProcess(const std::vector<std::string>& args = {},
                            const std::map<std::string, std::string>& env = {});
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until a line of standard output contains needle; counts from the
    // first line when from is 0, else from line index from.
    bool waitForLine(const std::string& needle, int timeout_ms, std::size_t from = 0);
    // The index of the first line containing needle, or -1.
    long findLine(const std::string& needle, std::size_t from = 0) const;
    // How many lines from line index from on contain needle.
    int countLines(const std::string& needle, std::size_t from = 0) const;
    std::vector<std::string> lines() const;
    std::string errors() const;

    // Exit status (or 128 + signal), or -1 if it has not ended within timeout_ms.
    int waitExit(int timeout_ms);
    // A SIGSTOP returns once the process is stopped.
    void signal(int sig);

  private:
    void collect(int fd, bool is_stdout);

    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    std::thread out_reader_, err_reader_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string partial_;
    std::string errors_;
};

// Descriptors process pid holds on files below dir.
int openFilesBelow(pid_t pid, const std::string& dir);

// Fails the running test when a child's standard error holds a sanitizer report.
void expectNoSanitizerReport(const std::string& who, const std::string& errors);

// Path of the service binary under test.
std::string serviceBinary();

// The calls the stubbed system commands received, one line each.
std::vector<std::string> stubCalls();
// Waits until a stub call line equals expected.
bool waitForStubCall(const std::string& expected, int timeout_ms);

// Fails the test binary at once when it is not running inside the sandbox.
void requireSandbox();

}  // namespace quorvel::e2e
