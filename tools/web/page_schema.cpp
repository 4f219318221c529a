// quorvel-page-schema: writes the page's schema module (schema.js) from the
// tables the service and the companion are built from, so that the page's
// channel count, action names and state codes are never copied by hand. Run
// at build time; its output is installed and served with the page.
#include <cstdio>

#include "page_actions.h"
#include "protocol/json.h"
#include "protocol/protocol.h"

namespace {

namespace p = quorvel::protocol;
namespace web = quorvel::web;

template <std::size_t N>
std::string codes(const p::CodeName (&table)[N]) {
    p::JsonWriter w;
    w.beginObject();
    for (const p::CodeName& c : table) w.field(c.key, c.code);
    w.end();
    return w.text();
}

// Each action with the usage of the command word it sends, for its tooltip
// (null for the page's own monitor, which sends none).
std::string actions() {
    p::JsonWriter w;
    w.beginObject();
    for (const web::ActionRow& a : web::kPageActions) {
        const char* usage = nullptr;
        for (const p::CommandWord& c : p::kCommands)
            if (a.word == c.word) usage = c.usage;
        w.key(a.name);
        if (usage != nullptr)
            w.value(usage);
        else
            w.value(nullptr);
    }
    w.end();
    return w.text();
}

std::string playerHasFile() {
    p::JsonWriter w;
    w.beginArray();
    for (const p::CodeName& c : p::kPlaymodeNames)
        if (p::playerHasFile(c.code)) w.value(c.code);
    w.end();
    return w.text();
}

}  // namespace

int main() {
    std::printf(
        "// The page's schema, written by quorvel-page-schema from the service's own tables\n"
        "// when Quorvel is built: do not edit.\n"
        "export const CHANNELS = %d;\n"
        "// Every action the companion takes, with the command word it sends.\n"
        "export const ACTIONS = Object.freeze(%s);\n"
        "// The recorder's and the file player's modes (recmode, playmode) by name.\n"
        "export const REC = Object.freeze(%s);\n"
        "export const PLAY = Object.freeze(%s);\n"
        "// The playmodes in which the file player has a file open.\n"
        "export const PLAYER_HAS_FILE = Object.freeze(%s);\n",
        p::kMaxChannels, actions().c_str(), codes(p::kRecmodeNames).c_str(),
        codes(p::kPlaymodeNames).c_str(), playerHasFile().c_str());
    return std::ferror(stdout) ? 1 : 0;
}
