// The service's lines with their priorities: led by "<N>" only on the journal's
// stream, and byte for byte their text everywhere else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "protocol/journal.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

TEST(Journal, OnlyTheStreamSystemdNamesIsTheJournal) {
    test::TempDir dir;
    test::writeFile(dir.file("a"), "");
    test::writeFile(dir.file("b"), "");
    const int a = ::open(dir.file("a").c_str(), O_RDONLY);
    const int b = ::open(dir.file("b").c_str(), O_RDONLY);
    struct stat st {};
    ASSERT_EQ(::fstat(a, &st), 0);
    const std::string names_a =
        std::to_string(st.st_dev) + ":" + std::to_string(static_cast<unsigned long>(st.st_ino));
    EXPECT_TRUE(isJournalStream(a, names_a.c_str()));
    EXPECT_FALSE(isJournalStream(b, names_a.c_str())) << "another stream";
    for (const char* value : {static_cast<const char*>(nullptr), "", "12", "1:2x", "x:1"})
        EXPECT_FALSE(isJournalStream(a, value)) << (value ? value : "unset");
    ::close(a);
    ::close(b);
}

TEST(Journal, EachLineLedByItsPriorityOnTheJournalOnly) {
    std::FILE* out = std::tmpfile();
    bool at_line_start = true;
    auto one = [&](bool journal, Priority p, const char* format, ...) {
        std::va_list args;
        va_start(args, format);
        sayTo(out, journal, at_line_start, p, format, args);
        va_end(args);
    };
    // The journal: each line with its priority; a text without a line end is
    // continued by the next without a priority of its own.
    one(true, Priority::kInfo, "Start Server\n");
    one(true, Priority::kDebug, "Server-bind() is OK...\n");
    one(true, Priority::kWarning, "Play buffer underrun!!! %d\n", -32);
    one(true, Priority::kInfo, "rec_channelmode 0");
    one(true, Priority::kDebug, "Server-Packet contains \"%s\"\n", "status");
    one(true, Priority::kError, "meter_rec allocation error\n");
    // Anywhere else: the text alone.
    one(false, Priority::kInfo, "Start Server\n");
    one(false, Priority::kError, "Unknown argument!\n");
    std::rewind(out);
    std::string text;
    for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
    std::fclose(out);
    EXPECT_EQ(text,
              "<6>Start Server\n"
              "<7>Server-bind() is OK...\n"
              "<4>Play buffer underrun!!! -32\n"
              "<6>rec_channelmode 0Server-Packet contains \"status\"\n"
              "<3>meter_rec allocation error\n"
              "Start Server\n"
              "Unknown argument!\n");
}

}  // namespace
}  // namespace quorvel
