/*
 * Checks the JSON text the writer produces, down to the byte, and how named sections are collected
 * into one state dump. Sections are callbacks that write through the same JsonWriter, and their
 * registry is shared by the process, so the dump test removes its names at the end.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/json_writer.h"
#include "base/sjis.h"
#include "base/state_dump.h"

using namespace qz;

TEST(JsonWriter, EscapesAndRepairsText) {
    JsonWriter w(0);
    w.begin_object();
    w.member("quote", "a\"b\\c\n\t\x01");
    // Each invalid byte becomes its own U+FFFD: two before the bracket, which is kept, and three
    // for the encoded surrogate.
    w.member("bad_utf8", "ok\xFF\xC3(\xED\xA0\x80");  // stray byte, cut sequence, surrogate
    w.key("sjis");
    w.value_sjis(utf8_to_cp932("表示"));
    // JSON has no NaN or infinity, so both become null.
    w.member("nan", std::nan(""));
    w.member("inf", INFINITY);
    w.member("whole_double", 2.0);
    // Needs an integer path, since a double cannot hold this value exactly.
    w.member("big", static_cast<uint64_t>(18446744073709551615ull));
    w.member("neg", static_cast<int64_t>(-5));
    w.key("list");
    w.begin_array();
    w.begin_array();
    w.end_array();
    w.begin_object();
    w.end_object();
    w.value(true);
    w.null();
    w.end_array();
    w.end_object();
    EXPECT_TRUE(w.complete());
    EXPECT_EQ(w.str(),
              "{\"quote\":\"a\\\"b\\\\c\\n\\t\\u0001\","
              "\"bad_utf8\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\","
              "\"sjis\":\"表示\",\"nan\":null,\"inf\":null,\"whole_double\":2.0,"
              "\"big\":18446744073709551615,\"neg\":-5,\"list\":[[],{},true,null]}");
}

TEST(StateDump, RealSectionsReplacePlaceholdersInAnyOrder) {
    // The placeholder already claims the position, so t_tasks stays ahead of t_first after the
    // real section replaces it.
    register_state_placeholder("t_tasks", [](JsonWriter& w) { w.value("placeholder"); });
    register_state_section("t_first", [](JsonWriter& w) { w.value(1); });
    register_state_section("t_tasks", [](JsonWriter& w) { w.value("real"); });
    // A placeholder registered later does not undo the real section.
    register_state_placeholder("t_tasks", [](JsonWriter& w) { w.value("placeholder again"); });
    // A section that writes nothing still gives valid JSON.
    register_state_section("t_empty", [](JsonWriter&) {});
    std::string text = state_dump_text();
    EXPECT_NE(text.find("\"t_tasks\": \"real\""), std::string::npos) << text;
    EXPECT_EQ(text.find("placeholder"), std::string::npos);
    EXPECT_NE(text.find("\"t_empty\": null"), std::string::npos);
    // Sections keep the order in which their names first appeared.
    EXPECT_LT(text.find("t_tasks"), text.find("t_first"));
    unregister_state_section("t_tasks");
    unregister_state_section("t_first");
    unregister_state_section("t_empty");
    EXPECT_FALSE(has_state_section("t_tasks"));
}
