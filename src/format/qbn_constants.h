// Constants of the compiled script set that are our own choice or fixed by
// the file layout: the file names, the format version, and the text from
// which the script key is derived. The compiler side (the assembler and the
// writer library) must use the same key text as the runtime.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "format/records.h"

namespace qz {

// The six-byte text whose CRC-32 gives the four-byte script key. It pairs
// the runtime with the tools that produce compiled sets; changing it makes
// every existing compiled set unreadable.
inline constexpr std::string_view kScriptKeyText = "qzK481";
static_assert(kScriptKeyText.size() == 6);

// The version qzt.qbn must carry.
inline constexpr uint32_t kCompiledFormatVersion = 481;

// Names of the compiled files, as the file source chain is asked for them.
inline constexpr std::string_view kConfigFileName = "qzbin\\qzcfg.qbn";
inline constexpr std::string_view kMessagesFileName = "qzbin\\qze.qbn";
inline constexpr std::string_view kCommandsFileName = "qzbin\\qzc.qbn";
inline constexpr std::string_view kVarTableFileName = "qzbin\\qzt.qbn";
inline constexpr std::string_view kScriptListFileName = "qzbin\\qzt_list.qbn";
inline constexpr std::string_view kVariablesFileName = "qzbin\\qzv.qbn";
inline constexpr std::string_view kLabelsFileName = "qzbin\\qzl.qbn";
// qzbin\qzt%05d.qbn for script number n.
std::string script_body_file_name(uint32_t n);

// Sizes fixed by the layout.
inline constexpr size_t kConfigTitleOffset = 78;
inline constexpr size_t kMaxTitleLength = 128;
inline constexpr size_t kMaxMessages = 256;
inline constexpr size_t kErrnoTextCount = 37;
inline constexpr size_t kKeyTableSize = 256;
inline constexpr size_t kLabelBuckets = 256;
inline constexpr size_t kBodyHeaderSize = 32;
inline constexpr size_t kArgumentRecordSize = 12;
inline constexpr size_t kInstructionRecordSize = 4;

// The key: CRC-32 of kScriptKeyText, most significant byte first.
std::array<uint8_t, 4> script_key();
// XORs byte i of `data` with key[i mod 4], in place (scrambling and
// unscrambling are the same operation).
void apply_script_key(uint8_t* data, size_t size, const std::array<uint8_t, 4>& key);

// The hash labels are found by (MurmurHash2, seed 0).
uint32_t label_hash(std::string_view name);

}  // namespace qz
