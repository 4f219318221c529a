// The page's controls and the companion's actions are one set: every control
// of index.html names an action the companion takes (or says it is the
// page's own), and every action the table gives a control has one.
#include <cctype>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "page_actions.h"
#include "page_commands.h"
#include "support/temp_dir.h"
#include "web_support.h"

namespace quorvel::web {
namespace {

struct PageControl {
    std::string tag;  // the element's opening tag, as written
    std::string action, word;
    bool page_only = false;
};

// The value of the attribute name="..." in an opening tag, or "".
std::string attribute(const std::string& tag, const std::string& name) {
    const std::string key = name + "=\"";
    for (std::size_t at = tag.find(key); at != std::string::npos; at = tag.find(key, at + 1)) {
        if (at == 0 || std::isspace(static_cast<unsigned char>(tag[at - 1])) == 0) continue;
        const std::size_t from = at + key.size();
        const std::size_t end = tag.find('"', from);
        return end == std::string::npos ? std::string() : tag.substr(from, end - from);
    }
    return {};
}

// The controls of the page (buttons, selects, inputs) and every other element
// that names an action.
std::vector<PageControl> controls(const std::string& html) {
    std::vector<PageControl> out;
    const auto isWordChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
    };
    for (std::size_t lt = html.find('<'); lt != std::string::npos; lt = html.find('<', lt + 1)) {
        std::size_t after = lt + 1;
        while (after < html.size() && html[after] >= 'a' && html[after] <= 'z') ++after;
        if (after == lt + 1 || (after < html.size() && isWordChar(html[after]))) continue;
        const std::size_t gt = html.find('>', after);
        if (gt == std::string::npos) break;
        const std::string tag = html.substr(lt, gt - lt + 1);
        const std::string name = html.substr(lt + 1, after - lt - 1);
        lt = gt;
        const bool control = name == "button" || name == "select" || name == "input";
        if (!control && tag.find(" data-action=") == std::string::npos) continue;
        out.push_back({tag, attribute(tag, "data-action"), attribute(tag, "data-word"),
                       tag.find(" data-page-only") != std::string::npos});
    }
    return out;
}

// A text of each kind of action that the companion takes.
std::string sampleText(const ActionRow& a) {
    std::string name = a.name;
    switch (a.args) {
        case ActionArgs::kNone:
        case ActionArgs::kCue:
            return name;
        case ActionArgs::kChannel:
        case ActionArgs::kMonitorMono:
            return name + " 1";
        case ActionArgs::kNumber:
            return name + " " + std::to_string(a.lo);
        case ActionArgs::kMonitorPair:
            return name + " 1 2";
        case ActionArgs::kClock:
            return name + " 2024 1 31 12 34 56";
        case ActionArgs::kTake:
            return name + " track_2024-01-31_123456_";
        case ActionArgs::kListen:
            return name + " on";
    }
    return name;
}

TEST(PageControls, EachControlIsAnActionOfTheCompanionAndEachActionHasOne) {
    const std::vector<PageControl> page =
        controls(quorvel::test::readFile(std::string(QUORVEL_PAGE_DIR) + "/index.html"));
    ASSERT_FALSE(page.empty());
    std::set<std::string> named;
    for (const PageControl& c : page) {
        if (c.page_only) {
            EXPECT_TRUE(c.action.empty()) << "page-only and an action: " << c.tag;
            continue;
        }
        ASSERT_FALSE(c.action.empty()) << "a control without an action: " << c.tag;
        EXPECT_NE(findAction(c.action), nullptr) << "the companion takes no " << c.action;
        named.insert(c.action);
        // A tooltip's command word is one of the service's.
        if (!c.word.empty()) {
            bool known = false;
            for (const protocol::CommandWord& w : protocol::kCommands) known |= c.word == w.usage;
            EXPECT_TRUE(known) << c.word << " in " << c.tag;
        }
    }
    // Every row of the table is taken by the companion and has its control.
    test::ServiceReplies service;
    service.svc.state.playlistlength = 8;
    const protocol::Status latest = service.next();
    for (const ActionRow& a : kPageActions) {
        if (a.control == Control::kOnPage)
            EXPECT_TRUE(named.count(a.name)) << "no control of index.html sends " << a.name;
        else
            EXPECT_FALSE(named.count(a.name)) << "a control of index.html sends " << a.name;
        const PageAction mapped = mapPageAction(sampleText(a), &latest, 8);
        EXPECT_NE(mapped.kind, PageAction::Kind::kRefused) << sampleText(a) << ": " << mapped.why;
    }
}

}  // namespace
}  // namespace quorvel::web
