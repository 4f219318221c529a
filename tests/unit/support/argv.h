#pragma once

#include <string>
#include <vector>

namespace quorvel::test {

// The argument vector of a program to start (exec, posix_spawn, fuse_main):
// pointers to args' strings, then null. The strings stay args': they must
// outlive the vector, and the callee never writes them.
inline std::vector<char*> argvOf(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

}  // namespace quorvel::test
