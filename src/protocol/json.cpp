/*
 * Builds JSON by appending to one string, with a stack of open scopes that knows each closing
 * bracket and whether a comma is due. Keys, values and opening brackets all pass through
 * separate() before they write.
 */
#include "protocol/json.h"

#include <cstdio>

#include "protocol/utf8.h"

namespace quorvel::protocol {

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = b[i];
        const std::size_t len = utf8Length(b, i, n);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (len > 0) {
            out.append(text, i, len);
        } else {
            out += kUtf8Replacement;
        }
        // An invalid byte advances by one, so each gets its own replacement and the loop always
        // moves on.
        i += len > 0 ? len : 1;
    }
    return out + "\"";
}

void JsonWriter::separate() {
    // In {"a":1,"b":2} the key b writes the comma, and this flag keeps its value from writing
    // another.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (scopes_.empty()) return;
    if (!scopes_.back().first) out_ += ',';
    scopes_.back().first = false;
}

JsonWriter& JsonWriter::open(char bracket) {
    // Runs before the push, so that the comma belongs to the enclosing scope.
    separate();
    out_ += bracket;
    scopes_.push_back({bracket == '{' ? '}' : ']', true});
    return *this;
}

JsonWriter& JsonWriter::end() {
    // Needs an open scope: back() on an empty stack is undefined.
    out_ += scopes_.back().closing;
    scopes_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    separate();
    out_ += jsonString(name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(JsonFixed n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", n.decimals, n.value);
    return raw(buf);
}

JsonWriter& JsonWriter::raw(std::string_view json) {
    separate();
    out_ += json;
    return *this;
}

}  // namespace quorvel::protocol
