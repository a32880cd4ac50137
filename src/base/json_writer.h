// A small streaming JSON writer. It produces valid UTF-8 JSON whatever it is
// given: text that is not valid UTF-8 has its bad bytes replaced by U+FFFD,
// Shift-JIS text is converted first, and numbers that JSON cannot hold
// (NaN, infinities) are written as null.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

class JsonWriter {
public:
    // indent = 0 writes everything on one line.
    explicit JsonWriter(int indent = 2) : indent_(indent) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // Member name inside an object; the next call writes its value.
    void key(std::string_view name);

    void value(std::string_view utf8);
    void value(const char* utf8) { value(std::string_view(utf8 ? utf8 : "")); }
    void value(const std::string& utf8) { value(std::string_view(utf8)); }
    // Shift-JIS text, converted to UTF-8.
    void value_sjis(std::string_view sjis);
    void value(bool b);
    void value(int v) { write_int(v); }
    void value(long v) { write_int(v); }
    void value(long long v) { write_int(v); }
    void value(unsigned v) { write_uint(v); }
    void value(unsigned long v) { write_uint(v); }
    void value(unsigned long long v) { write_uint(v); }
    void value(double v);
    void null();

    // key + value in one call.
    template <typename T>
    void member(std::string_view name, const T& v) {
        key(name);
        value(v);
    }

    // The text written so far. Complete once every container is closed.
    const std::string& str() const { return out_; }
    bool complete() const { return stack_.empty() && wrote_root_; }

private:
    void write_int(long long v);
    void write_uint(unsigned long long v);
    void before_value();
    void newline();
    void write_string(std::string_view utf8);

    struct Level {
        bool is_object;
        bool has_items = false;
    };
    std::string out_;
    std::vector<Level> stack_;
    int indent_;
    bool after_key_ = false;
    bool wrote_root_ = false;
};

}  // namespace qz
