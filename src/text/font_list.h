// The list of installed fonts that scripts number and name, built once at
// start-up from fontconfig.
//
// Every family with outline files is listed once per script it covers:
// Japanese first (script flag 0), then the Western script (flag 1). The
// families are ordered by the Shift-JIS bytes of their names, so the same
// fonts always give the same numbers. A family shows its Japanese name when
// it has one ("IPAゴシック"); its other names (for instance "IPAGothic")
// still find it.
//
// Games name the Japanese faces of Windows. An alias table of our own,
// loaded into fontconfig, maps those names onto installed Japanese faces
// (IPA Gothic and IPA Mincho, their P variants for the proportional names),
// and every alias that resolves is listed as a face of its own under its
// Windows name. An alias never resolves to a face without Japanese glyphs:
// when fontconfig's answer cannot show Japanese, the default Japanese face
// takes its place, and with no Japanese face installed the aliases are not
// listed at all.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

// One font file of a family (a collection file holds several faces).
struct FontFile {
    std::string path;  // UTF-8, as fontconfig gives it
    int32_t index = 0;
    bool operator==(const FontFile&) const = default;
};

// A family as the rasteriser opens it.
struct FontFace {
    std::string family;   // fontconfig's first family name (UTF-8)
    FontFile regular;
    FontFile bold;        // path empty: bold is drawn by emboldening the regular face
    bool japanese = false;
    bool western = false;
    int8_t pitch_class = 1;  // 1 variable, 0 fixed
};

struct FontEntry {
    std::string name;                      // Shift-JIS, what scripts read
    std::vector<std::string> other_names;  // Shift-JIS names that find it too
    uint8_t script_flag = 1;               // 0 Japanese, 1 another script
    int8_t pitch_class = 1;                // 1 default or variable pitch, 0 fixed, -1 other
    int32_t face = -1;                     // index into font_faces()
    bool alias = false;                    // a Windows name mapped by the alias table
};

// The five faces looked up, in order, for the default font of every slot.
const std::vector<std::string>& default_face_names();  // Shift-JIS

// Builds the list (a second call rebuilds it). Without fontconfig, or with
// no outline fonts, the list is empty.
void build_font_list();
// Replaces the list (tests): faces and entries as given; the fallback face
// is the first Japanese one.
void set_font_list(std::vector<FontFace> faces, std::vector<FontEntry> entries);

int32_t font_count();
// Entry i (0-based), or null outside the list.
const FontEntry* font_entry(int32_t index);
const std::vector<FontFace>& font_faces();
// The face of entry `index`, or null.
const FontFace* font_face_of(int32_t index);

// The first entry that has exactly this name (the shown name or one of the
// others), or -1.
int32_t find_font_by_name(std::string_view name_sjis);

// The face used for characters the chosen face lacks: the face the first
// default name resolves to, else the first Japanese face; -1 with none.
int32_t fallback_japanese_face();

// The alias table: a Windows face name and the family it maps to. A name
// with `listed_as` set is another spelling of that listed alias: it finds
// the same entry and is not listed itself.
struct FontAlias {
    const char* name;       // UTF-8
    const char* target;     // UTF-8 family name
    const char* listed_as;  // UTF-8, or null when the name is listed
};
const std::vector<FontAlias>& font_alias_table();
// The fontconfig rules made from the alias table.
std::string font_alias_rules();

}  // namespace qz
