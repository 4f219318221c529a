// The status-to-page translation, against replies made by the service's own
// status builder.
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "page_model.h"
#include "protocol/json.h"
#include "web_support.h"

namespace quorvel::web {
namespace {

using test::field;
using test::ServiceReplies;

// One service state and the page fields it must produce. Fields not listed in expected go
// unchecked, so a case names only what its state is about.
struct StatusCase {
    const char* what;
    std::function<void(EngineState&)> set;
    // The values are raw JSON text, so quotes, brackets and the number of decimals are part of the
    // comparison.
    std::vector<std::pair<const char*, const char*>> expected;  // key, value as written
};

TEST(PageStatus, ServiceStatesAsThePageSeesThem) {
    const StatusCase cases[] = {
        {"inputs and outputs counted from 1",
         [](EngineState& s) {
             // Bits 0, 10 and 31 are set, which the page shows as inputs 1, 11 and 32.
             setArmedMask(s, 0x80000401u);
             s.listen_channel[0] = 6;
             s.listen_channel[1] = 7;
             s.play_channel[0] = 2;
             s.play_channel[1] = 3;
         },
         {{"armed", "[1,11,32]"},
          {"monitor", "{\"left\":7,\"right\":8,\"mono\":null}"},
          {"outputs", "{\"left\":3,\"right\":4}"}}},
        {"one input on both sides",
         [](EngineState& s) { s.rec_listen = 4; },
         {{"monitor", "{\"left\":7,\"right\":8,\"mono\":5}"}}},
        {"meters: full scale clips, silence is 0, a peak of 256 shows low",
         [](EngineState& s) {
             // All the meters are set, not just the interesting ones, because the expected array
             // spells out every channel.
             for (int c = 0; c < kMaxChannels; ++c) s.meter_rec[c] = 0;
             s.meter_rec[0] = 32767;
             // On a linear scale 256 of 32768 would be 0.008 and hardly visible; the expected
             // 0.122 pins a scale that lifts quiet signals.
             s.meter_rec[2] = 256;
             for (int c = 0; c < kMaxChannels; ++c) s.meter_play[c] = 0;
             s.meter_play[31] = 32767;
         },
         {{"in",
           "[0.999,0.000,0.122,0.000,0.000,0.000,0.000,0.000,0.000,0.000,0.000,0.000,"
           "0.000,0.000,0.000,0.000,0.000,0.000,0.000,0.000,0.000,0.000,0.000,0.000,0.000,"
           "0.000,0.000,0.000,0.000,0.000,0.000,0.000]"},
          {"inClip", "[1]"},
          {"outClip", "[32]"}}},
        {"recording: its name, running time and the time the disk holds",
         [](EngineState& s) {
             s.actualRate = 48000;
             s.recmode = 2;
             // Times are counted in frames: 48000 * 75 frames at 48000 per second is the 75.000
             // expected below.
             s.rectime = 48000 * 75;
             s.leftspace = 1000;
             setArmedMask(s, 0x7u);
             s.recfilename.writeString(0, kRecNameBytes, "track_2025-02-03_040506_");
         },
         // 1000 MiB / (3 inputs x 48000 x 3 bytes) = 2427.2 s
         {{"recState", "\"recording\""},
          {"recPosition", "75.000"},
          {"recordLeft", "2427"},
          {"recording", "\"track_2025-02-03_040506_\""},
          {"selected", "null"}}},
        {"no time left to tell: nothing armed, or the free space unknown",
         [](EngineState& s) {
             s.actualRate = 48000;
             // The rate is set and one input is armed, so the unknown space alone has to turn the
             // remaining time into null.
             s.leftspace = -1;
             setArmedMask(s, 0x1u);
         },
         {{"recordLeft", "null"}, {"spaceMiB", "null"}}},
        {"the selected recording, counted from 1, with its length",
         [](EngineState& s) {
             s.actualRate = 44100;
             // Counted from 0, so this is the second entry. Its name starts at kRecEntryBytes, and
             // its length in frames follows the 124 name bytes: 44100 * 90 frames at 44100 per
             // second is 90 seconds.
             s.recfilenumber = 1;
             s.recfilelist.writeString(kRecEntryBytes, 124, "track_2024-01-31_123456_");
             s.recfilelist.setU32(kRecEntryBytes + 124, 44100 * 90);
         },
         {{"selected", "{\"number\":2,\"name\":\"track_2024-01-31_123456_\",\"seconds\":90.000}"},
          {"recording", "null"}}},
        {"no recording to select (an empty list)",
         [](EngineState& s) { s.recfilenumber = -1; },
         {{"selected", "null"}}},
        {"positions: a start wrapped below zero, as older services sent it, is 0",
         [](EngineState& s) {
             s.actualRate = 44100;
             s.recmode = 1;
             s.playmode = 1;
             // This is 2^32 - 2048. Taken as a plain unsigned count it would show a position of
             // about 97391 seconds, more than a day into the file.
             s.playtime = 4294965248u;  // -2048
             s.rectime = 44100 * 10;
         },
         {{"playPosition", "0.000"},
          {"recPosition", "10.000"},
          {"playState", "\"playing\""},
          {"recState", "\"playing\""}}},
    };
    for (const StatusCase& c : cases) {
        // A fresh service for each case keeps one case's state out of the next. The state has to
        // be set before next(), whose reply is built from it.
        ServiceReplies service;
        c.set(service.svc.state);
        const std::string m = statusMessage(service.next(), 1234.5);
        EXPECT_EQ(field(m, "t"), "\"status\"") << c.what;
        EXPECT_EQ(field(m, "at"), "1234.500") << c.what;
        for (const auto& [key, value] : c.expected) EXPECT_EQ(field(m, key), value) << c.what;
    }
}

// The media list as the paging delivers it, one entry per reply.
class PageList : public ::testing::Test {
  protected:
    // Lays out the service's media list by hand: in each entry the name starts at byte 0, the
    // length in frames is at 250 and the kind at 255. All entries get the same length, folders
    // included. Entries left over from a longer earlier list are not erased, so playlistlength is
    // what marks the end.
    void setList(const std::vector<std::pair<const char*, std::uint8_t>>& entries,
                 std::uint32_t length) {
        EngineState& s = service.svc.state;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::size_t base = i * kPlayEntryBytes;
            s.playfilelist.writeString(base, 250, entries[i].first);
            s.playfilelist.setU32(base + 250, length);
            s.playfilelist.set(base + 255, entries[i].second);
        }
        s.playlistlength = static_cast<int>(entries.size());
        s.playfilelistcounter = -2;  // as a rebuild of the list sets it
    }
    // Takes n replies; how many of them changed the list.
    int take(int n) {
        // Every call moves the service's paging on by n replies, so successive calls in a test
        // continue where the last one stopped.
        int changes = 0;
        for (int i = 0; i < n; ++i) changes += model.take(service.next(), true) ? 1 : 0;
        return changes;
    }

    ServiceReplies service;
    PageModel model;
};

// The page's tooltips come from the table quorvel-ctl's help is made from.
TEST(PageHello, CarriesEveryCommandWordWithWhatItDoes) {
    const std::string m = helloMessage(64);
    EXPECT_EQ(field(m, "t"), "\"hello\"");
    EXPECT_EQ(field(m, "maxAction"), "64");
    // Looks for each usage and its help as an adjacent JSON pair, so a word paired with another
    // word's help fails. Rows added to the table are covered without a change here.
    for (const protocol::CommandWord& w : protocol::kCommands)
        EXPECT_NE(m.find(protocol::jsonString(w.usage) + ":" + protocol::jsonString(w.help)),
                  std::string::npos)
            << w.usage;
}

// Follows the paging position reply by reply; the counts passed to take() depend on the number of
// entries and must change with them. The rate is set first because the lengths in seconds are
// derived from it.
TEST_F(PageList, AssembledFromThePagingAndRebuiltWhenTheServiceListsAnew) {
    service.svc.state.actualRate = 44100;
    setList({{"Set 1", protocol::kKindDirectory},
             {"intro \"live\".wav", protocol::kKindWav},
             {"b.mp3", protocol::kKindMp3}},
            44100 * 12);
    // -2, -1, then the three entries: each entry changes the list.
    EXPECT_EQ(take(5), 3);
    EXPECT_EQ(field(model.listMessage(), "length"), "null");  // the end is not seen yet
    EXPECT_EQ(take(1), 1);  // -1 after the last: the length is known
    const std::string full = model.listMessage();
    EXPECT_EQ(field(full, "length"), "3");
    EXPECT_EQ(field(full, "complete"), "true");
    // The folder was given the same 12 seconds' worth of frames as the files, yet must show null.
    // The quotes in the second name must arrive escaped.
    EXPECT_EQ(field(full, "entries"),
              "[{\"i\":0,\"name\":\"Set 1\",\"kind\":\"folder\",\"seconds\":null},"
              "{\"i\":1,\"name\":\"intro \\\"live\\\".wav\",\"kind\":\"wav\",\"seconds\":12.000},"
              "{\"i\":2,\"name\":\"b.mp3\",\"kind\":\"mp3\",\"seconds\":12.000}]");
    // A second cycle brings nothing new.
    EXPECT_EQ(take(4), 0);
    EXPECT_EQ(model.listMessage(), full);

    // The service reads another folder: the page's list starts over.
    setList({{"only.wav", protocol::kKindWav}}, 44100 * 3);
    // One entry replaces three, so a model that only overwrote entries would still show the two
    // old ones behind it.
    take(4);  // -2, -1, 0, -1
    const std::string fresh = model.listMessage();
    EXPECT_EQ(field(fresh, "length"), "1");
    EXPECT_EQ(field(fresh, "entries"),
              "[{\"i\":0,\"name\":\"only.wav\",\"kind\":\"wav\",\"seconds\":3.000}]");
}

// With no entries between the opening positions and the closing -1, three replies are enough to
// know the length. It must then be 0, not the null of a list still being read.
TEST_F(PageList, AnEmptyFolder) {
    setList({}, 0);
    take(3);
    EXPECT_EQ(field(model.listMessage(), "length"), "0");
    EXPECT_EQ(field(model.listMessage(), "entries"), "[]");
}

}  // namespace
}  // namespace quorvel::web
