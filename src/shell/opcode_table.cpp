#include "shell/opcode_table.h"

#include "audio/sound_commands.h"
#include "script/command_table.h"
#include "script/commands/flow_commands.h"
#include "script/commands/variable_commands.h"
#include "script/scheduler.h"

namespace qz {

namespace {

void set(int opcode, CommandHandler h) { set_command_handler(static_cast<uint8_t>(opcode), h); }

}  // namespace

// Every opcode and the command that carries it out. Slots whose command
// belongs to a subsystem that is not built yet keep the invalid-command
// handler until that subsystem sets them here; the comment names them.
void fill_command_table() {
    clear_command_table();

    // The no-op handler shared by every slot without an effect.
    for (int op : {9, 52, 75, 78, 80, 81, 82}) set(op, NOP);

    // Control flow and tasks.
    set(kOpElseIf, ELSE_IF);
    set(kOpExitProgram, EXIT_PROGRAM);
    set(kOpJump, JUMP);
    set(kOpCall, CALL);
    set(kOpBlockBegin, BLOCK_BEGIN);
    set(kOpBlockSkipToEnd, BLOCK_SKIP_TO_END);
    set(kOpBlockBreak, BLOCK_BREAK);
    set(kOpBlockContinue, BLOCK_CONTINUE);
    set(kOpBlockEnd, BLOCK_END);
    set(kOpLoop, LOOP);
    set(kOpLoopBreak, LOOP_BREAK);
    set(kOpLoopContinue, LOOP_CONTINUE);
    set(kOpLoopEnd, LOOP_END);
    set(kOpReturn, RETURN);
    set(kOpTask, TASK);
    set(kOpTaskEnd, TASK_END);
    set(kOpTaskInfo, TASK_INFO);
    set(kOpWait, WAIT);

    // Variables and the small commands around them.
    set(54, ASSIGN);
    set(100, VARIABLE_OPS);
    set(15, SET_COMMAND_OPTIONS);
    set(26, DECLARE_FLOAT_ARRAY);
    set(51, DECLARE_INT_ARRAY);
    set(90, DECLARE_TEXT_ARRAY);
    set(53, LABEL_EXISTS);
    set(61, MATH);
    set(62, TRANSFORM_CALC);
    set(92, SCRIPT_LIST_INFO);
    set(101, VARIABLE_INFO);
    // Commands that only evaluate and range-check their arguments; each
    // passes its own opcode to the argument fetch.
    set(0, CHECKED_NOP_0);
    set(7, CHECKED_NOP_7);
    set(16, CHECKED_NOP_16);
    set(67, CHECKED_NOP_67);
    set(68, CHECKED_NOP_68);
    set(69, CHECKED_NOP_69);
    set(74, CHECKED_NOP_74);
    set(86, CHECKED_NOP_86);
    set(99, CHECKED_NOP_99);

    // Sound.
    set(kOpSound, SOUND);
    set(kOpSoundDelete, SOUND_DELETE);
    set(kOpSoundGet, SOUND_GET);

    // Not built yet; these slots keep the invalid-command handler until
    // their subsystem sets them here:
    // Windows: 29 FRAME_RATE, 91 SYSTEM_SETTINGS, 103 WINDOW,
    //   104 WINDOW_HIDE, 105 WINDOW_GET.
    // Input: 50 INPUT_ENABLE.
    // Save data: 55 LOAD, 84 SAVE, 85 SAVE_DISCARD.
    // Files: 8 CSV_READ, 21 FILE_OPERATION, 22 FILE_QUERY.
    // Layers: 1 LAYER_SET, 3 LAYER_DELETE, 4 LAYER_GET; 2 LAYER_DRAW.
    // Text: 27 TEXT_STYLE, 28 TEXT_STYLE_GET, 79 MESSAGE_END,
    //   96 MESSAGE_SETUP, 97 MESSAGE_GET, 106 MESSAGE_TEXT, 110 MESSAGE_VALUE.
    // Movies: 23 FLASH, 24 FLASH_CLOSE, 25 FLASH_GET, 71 MOVIE,
    //   72 MOVIE_STOP, 73 MOVIE_GET, 107 FRAME_SEQUENCE,
    //   108 FRAME_SEQUENCE_FREE, 109 FRAME_SEQUENCE_GET.
    // Animated characters: 12 EMOTE, 13 EMOTE_GET.
    // Desktop: 5 CLIPBOARD_SET, 6 CLIPBOARD_GET, 10 MESSAGE_BOX,
    //   63 MENU_SET, 64 MENU_POPUP, 65 MENU_DELETE, 66 MENU_GET, 70 CURSOR,
    //   76 REGISTRY_READ, 98 TRAY_ICON.
    // Never assigned: 17-20, 30-42, 60, 83, 111-118.

}

}  // namespace qz
