/*
 * Checks two pure steps of start-up: turning argument words into an Options record, and turning a
 * game folder plus a program name into the instance names. The parser cases feed word lists
 * without the program's own name and read back either the filled record or a refusal with an error
 * text. The name cases compare CP932 byte strings, since a double-byte character can contain a
 * byte that looks like ASCII.
 */
#include <gtest/gtest.h>

#include "base/sjis.h"
#include "shell/command_line.h"
#include "shell/identity.h"

using namespace qz;

TEST(CommandLine, WellFormedLines) {
    Options o;
    std::string e;
    ASSERT_TRUE(parse_command_line({"game", "--headless", "--frames", "5", "--screenshot=f.png", "--dump-state",
                                    "s.json", "--input", "in.txt", "extra"},
                                   o, e))
        << e;
    EXPECT_EQ(o.game_folder, "game");
    EXPECT_EQ(o.game_folder_index, 0);
    EXPECT_TRUE(o.headless);
    EXPECT_TRUE(o.frames_given);
    EXPECT_EQ(o.frames, 5u);
    EXPECT_EQ(o.screenshot, "f.png");
    EXPECT_EQ(o.dump_state, "s.json");
    EXPECT_EQ(o.input_file, "in.txt");
    EXPECT_EQ(o.game_arguments, std::vector<std::string>{"extra"});

    // Runtime switches are arguments, not folders, in any letter case.
    ASSERT_TRUE(parse_command_line({"/INFO"}, o, e));
    // The same Options object held "game" from the first call, so this also requires each parse to
    // clear earlier results.
    EXPECT_EQ(o.game_folder, "");
    EXPECT_EQ(o.game_arguments, std::vector<std::string>{"/INFO"});
    ASSERT_TRUE(parse_command_line({"/home/me/game", "/QzCfg"}, o, e));
    EXPECT_EQ(o.game_folder, "/home/me/game");
    EXPECT_EQ(o.game_arguments, std::vector<std::string>{"/QzCfg"});
    ASSERT_TRUE(parse_command_line({"/s"}, o, e));
    EXPECT_EQ(o.game_folder, "");
    // After "--" even option-like words are positional.
    ASSERT_TRUE(parse_command_line({"--", "--odd-folder", "-x"}, o, e));
    EXPECT_EQ(o.game_folder, "--odd-folder");
    EXPECT_EQ(o.game_arguments, std::vector<std::string>{"-x"});
    ASSERT_TRUE(parse_command_line({"--frames", "0"}, o, e));
    // An explicit 0 must stay distinguishable from no --frames at all, which the number alone
    // cannot show.
    EXPECT_TRUE(o.frames_given);
    EXPECT_EQ(o.frames, 0u);
}

TEST(CommandLine, MalformedLinesAreRefused) {
    // "--input f" is refused here although the first test accepts --input next to --headless.
    // "--headless=yes" gives a value to a plain flag.
    const std::vector<std::vector<std::string>> bad = {
        {"--frames"},          {"--frames", "-1"},        {"--frames", "5x"},  {"--frames", ""},
        {"--frames", "99999999999999999999999"},          {"--screenshot"},    {"--nope"},
        {"-z"},                {"--headless=yes"},        {"--input", "f"},    {"--dump-state="},
        {""},
    };
    for (const auto& args : bad) {
        // Fresh for each case, so the error text must come from this very call.
        Options o;
        std::string e;
        EXPECT_FALSE(parse_command_line(args, o, e)) << (args.empty() ? "" : args[0]);
        EXPECT_FALSE(e.empty());
    }
}

TEST(InstanceNames, DerivedFromTheGameFolderWithoutSplittingDoubleByteCharacters) {
    InstanceNames n = derive_instance_names("/Games/MyGame", "QZRun");
    EXPECT_EQ(n.module_folder, "\\Games\\MyGame\\");
    EXPECT_EQ(n.module_path, "\\games\\mygame\\qzrun");
    EXPECT_EQ(n.window_class_name, ":games:mygame:qzrun");
    EXPECT_EQ(n.folder_mutex_name, ":Games:MyGame:");
    // A trailing '/' does not double the separator.
    EXPECT_EQ(derive_instance_names("/g/", "q").module_folder, "\\g\\");

    // "表" is 0x95 0x5C in Shift-JIS: its trail byte looks like '\'.
    // "ア" is 0x83 0x41: its trail byte looks like 'A'.
    InstanceNames j = derive_instance_names("/ゲーム/表ア", "qzrun");
    std::string hyo = utf8_to_cp932("表");
    std::string a = utf8_to_cp932("ア");
    // The checks below prove something only if these trail bytes really occur.
    ASSERT_EQ(hyo, "\x95\x5C");
    ASSERT_EQ(a, "\x83\x41");
    EXPECT_EQ(j.module_folder, "\\" + utf8_to_cp932("ゲーム") + "\\" + hyo + a + "\\");
    EXPECT_EQ(j.module_path, j.module_folder + "qzrun");  // the trail byte 'A' stays upper case
    // Replacing separators byte by byte would turn 0x95 0x5C into 0x95 0x3A and destroy the
    // character.
    EXPECT_EQ(j.window_class_name, ":" + utf8_to_cp932("ゲーム") + ":" + hyo + a + ":qzrun");
    EXPECT_EQ(j.folder_mutex_name, ":" + utf8_to_cp932("ゲーム") + ":" + hyo + a + ":");
    // A folder whose name ends in 表 still gets its own separator.
    EXPECT_EQ(derive_instance_names("/表", "q").module_folder, "\\" + hyo + "\\");
}
