#pragma once

// The JSON the clients write (quorvel-ctl's --json, the page's messages): one
// small writer that puts the commas and quotes where they go, so that no
// message is assembled by hand.

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::protocol {

// text as a JSON string: quotes, escapes, and invalid UTF-8 bytes as U+FFFD.
std::string jsonString(std::string_view text);

// A number written with a fixed count of decimals ("%.*f").
struct JsonFixed {
    double value;
    int decimals;
};

class JsonWriter {
  public:
    JsonWriter& beginObject() { return open('{'); }
    JsonWriter& beginArray() { return open('['); }
    // Ends the innermost object or array.
    JsonWriter& end();

    // The name of an object's next member; its value follows.
    JsonWriter& key(std::string_view name);
    template <typename T>
    JsonWriter& field(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }

    JsonWriter& value(std::string_view text) { return raw(jsonString(text)); }
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
    template <std::integral T>
    requires(!std::same_as<T, bool>) JsonWriter& value(T n) { return raw(std::to_string(n)); }
    JsonWriter& value(bool b) { return raw(b ? "true" : "false"); }
    JsonWriter& value(std::nullptr_t) { return raw("null"); }
    JsonWriter& value(JsonFixed n);
    template <typename T>
    JsonWriter& value(const std::optional<T>& v) {
        return v ? value(*v) : value(nullptr);
    }
    // A value written elsewhere, as it stands.
    JsonWriter& raw(std::string_view json);

    const std::string& text() const { return out_; }

  private:
    JsonWriter& open(char bracket);
    // The comma before a value or a key, unless it is the first in its scope
    // or the value of the key just written.
    void separate();

    struct Scope {
        char closing;  // '}' or ']'
        bool first;    // nothing written in it yet
    };
    std::string out_;
    std::vector<Scope> scopes_;
    bool after_key_ = false;
};

}  // namespace quorvel::protocol
