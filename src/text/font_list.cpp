#include "text/font_list.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "base/sjis.h"

namespace qz {

namespace {

std::vector<FontFace> g_faces;
std::vector<FontEntry> g_entries;
int32_t g_fallback_face = -1;

}  // namespace

const std::vector<FontAlias>& font_alias_table() {
    // The Windows names games use, the five default faces first. The
    // proportional faces map to the P variants; MS UI Gothic and Meiryo are
    // proportional gothic faces too. The half-width spellings are common
    // in scripts, so they find the same faces.
    static const std::vector<FontAlias> table = {
        {"ＭＳ ゴシック", "IPAGothic", nullptr},
        {"標準ゴシック", "IPAGothic", nullptr},
        {"ＭＳ Ｐゴシック", "IPAPGothic", nullptr},
        {"ＭＳ 明朝", "IPAMincho", nullptr},
        {"標準明朝", "IPAMincho", nullptr},
        {"ＭＳ Ｐ明朝", "IPAPMincho", nullptr},
        {"MS UI Gothic", "IPAPGothic", nullptr},
        {"メイリオ", "IPAPGothic", nullptr},
        {"MS Gothic", "IPAGothic", "ＭＳ ゴシック"},
        {"MS ゴシック", "IPAGothic", "ＭＳ ゴシック"},
        {"MS PGothic", "IPAPGothic", "ＭＳ Ｐゴシック"},
        {"MS Pゴシック", "IPAPGothic", "ＭＳ Ｐゴシック"},
        {"MS Mincho", "IPAMincho", "ＭＳ 明朝"},
        {"MS 明朝", "IPAMincho", "ＭＳ 明朝"},
        {"MS PMincho", "IPAPMincho", "ＭＳ Ｐ明朝"},
        {"MS P明朝", "IPAPMincho", "ＭＳ Ｐ明朝"},
        {"Meiryo", "IPAPGothic", "メイリオ"},
    };
    return table;
}

std::string font_alias_rules() {
    // "accept" puts the target behind the name itself, so a machine that
    // has the real face installed still gets the real face; binding "same"
    // keeps the target as strong as the name, ahead of the language default.
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n";
    for (const FontAlias& a : font_alias_table()) {
        xml += "  <alias binding=\"same\"><family>";
        xml += a.name;
        xml += "</family><accept><family>";
        xml += a.target;
        xml += "</family></accept></alias>\n";
    }
    xml += "</fontconfig>\n";
    return xml;
}

const std::vector<std::string>& default_face_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const char* n : {"ＭＳ ゴシック", "標準ゴシック", "ＭＳ Ｐゴシック", "ＭＳ 明朝", "標準明朝"})
            v.push_back(utf8_to_cp932(n));
        return v;
    }();
    return names;
}

namespace {

// One family while the list is gathered.
struct Family {
    std::vector<std::string> names_utf8;  // first = fontconfig's first name
    std::string japanese_name_utf8;       // the name fontconfig tags "ja", if any
    FontFile regular, bold;
    int regular_score = -1, bold_score = -1;
    bool japanese = false, western = false;
    int8_t pitch_class = 1;
};

// How well a face suits the regular (or bold) member of its family: upright
// and of normal width first, then the weight nearest the wanted one.
int face_score(int weight, int slant, int width, int wanted_weight) {
    int score = 1000000;
    if (slant != FC_SLANT_ROMAN) score -= 100000;
    if (width != FC_WIDTH_NORMAL) score -= 10000;
    score -= std::abs(weight - wanted_weight);
    return score;
}

int pattern_int(FcPattern* p, const char* object, int fallback) {
    int v = fallback;
    FcPatternGetInteger(p, object, 0, &v);
    return v;
}

// Every family name of a pattern with its language tag.
void pattern_names(FcPattern* p, std::vector<std::string>& names, std::string& japanese) {
    FcChar8* s = nullptr;
    for (int i = 0; FcPatternGetString(p, FC_FAMILY, i, &s) == FcResultMatch; ++i) {
        std::string n = reinterpret_cast<const char*>(s);
        FcChar8* lang = nullptr;
        if (FcPatternGetString(p, FC_FAMILYLANG, i, &lang) == FcResultMatch &&
            std::string_view(reinterpret_cast<const char*>(lang)) == "ja" && japanese.empty())
            japanese = n;
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
    }
}

bool lang_covers(FcPattern* p, const char* lang) {
    FcLangSet* ls = nullptr;
    if (FcPatternGetLangSet(p, FC_LANG, 0, &ls) != FcResultMatch) return false;
    return FcLangSetHasLang(ls, reinterpret_cast<const FcChar8*>(lang)) == FcLangEqual;
}

// The name a script sees, in Shift-JIS: the Japanese name when it converts,
// else the first name that converts; empty when none does.
std::string shown_name(const Family& f) {
    std::string out;
    if (!f.japanese_name_utf8.empty() && utf8_to_cp932_strict(f.japanese_name_utf8, out)) return out;
    for (const std::string& n : f.names_utf8)
        if (utf8_to_cp932_strict(n, out)) return out;
    return {};
}

// The families of every outline font fontconfig knows, by first name.
std::map<std::string, Family> gather_families(FcConfig* config) {
    std::map<std::string, Family> families;
    FcPattern* all = FcPatternCreate();
    FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, FC_FILE, FC_INDEX, FC_SPACING, FC_LANG, FC_WEIGHT,
                                       FC_SLANT, FC_WIDTH, FC_OUTLINE, nullptr);
    FcFontSet* set = FcFontList(config, all, os);
    FcObjectSetDestroy(os);
    FcPatternDestroy(all);
    if (!set) return families;
    for (int i = 0; i < set->nfont; ++i) {
        FcPattern* p = set->fonts[i];
        FcBool outline = FcFalse;
        if (FcPatternGetBool(p, FC_OUTLINE, 0, &outline) != FcResultMatch || !outline) continue;
        FcChar8* file = nullptr;
        if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch) continue;
        std::vector<std::string> names;
        std::string japanese;
        pattern_names(p, names, japanese);
        // Faces for vertical writing ("@" names) are not needed: vertical
        // text is drawn by turning the cell.
        if (names.empty() || names[0].empty() || names[0][0] == '@') continue;
        Family& f = families[names[0]];
        for (std::string& n : names)
            if (std::find(f.names_utf8.begin(), f.names_utf8.end(), n) == f.names_utf8.end())
                f.names_utf8.push_back(std::move(n));
        if (f.japanese_name_utf8.empty()) f.japanese_name_utf8 = japanese;
        f.japanese = f.japanese || lang_covers(p, "ja");
        f.western = f.western || lang_covers(p, "en");
        const int spacing = pattern_int(p, FC_SPACING, FC_PROPORTIONAL);
        const FontFile ff{reinterpret_cast<const char*>(file), pattern_int(p, FC_INDEX, 0)};
        const int weight = pattern_int(p, FC_WEIGHT, FC_WEIGHT_REGULAR);
        const int slant = pattern_int(p, FC_SLANT, FC_SLANT_ROMAN);
        const int width = pattern_int(p, FC_WIDTH, FC_WIDTH_NORMAL);
        const int regular_score = face_score(weight, slant, width, FC_WEIGHT_REGULAR);
        // Ties keep the smaller path, so the choice does not depend on the
        // order fontconfig lists the files in.
        if (regular_score > f.regular_score || (regular_score == f.regular_score && ff.path < f.regular.path)) {
            f.regular_score = regular_score;
            f.regular = ff;
            // Fixed and dual-width faces (a half-width Latin and a
            // full-width Japanese advance) are the fixed-pitch faces.
            f.pitch_class = (spacing == FC_MONO || spacing == FC_DUAL || spacing == FC_CHARCELL) ? 0 : 1;
        }
        if (weight >= FC_WEIGHT_DEMIBOLD) {
            const int bold_score = face_score(weight, slant, width, FC_WEIGHT_BOLD);
            if (bold_score > f.bold_score || (bold_score == f.bold_score && ff.path < f.bold.path)) {
                f.bold_score = bold_score;
                f.bold = ff;
            }
        }
    }
    FcFontSetDestroy(set);
    return families;
}

// The first family name of the font fontconfig picks for `name_utf8`.
std::string match_family(FcConfig* config, const std::string& name_utf8) {
    FcPattern* p = FcPatternCreate();
    FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(name_utf8.c_str()));
    FcConfigSubstitute(config, p, FcMatchPattern);
    FcDefaultSubstitute(p);
    FcResult result = FcResultNoMatch;
    FcPattern* m = FcFontMatch(config, p, &result);
    std::string family;
    FcChar8* s = nullptr;
    if (m && FcPatternGetString(m, FC_FAMILY, 0, &s) == FcResultMatch) family = reinterpret_cast<const char*>(s);
    if (m) FcPatternDestroy(m);
    FcPatternDestroy(p);
    return family;
}

// A group of list entries that share a name: a family or an alias, before
// it is split by script.
struct Listed {
    std::string name;
    std::vector<std::string> other_names;
    int32_t face = -1;
    bool alias = false;
};

void expand_entries(std::vector<Listed>& listed) {
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
    g_entries.clear();
    for (const Listed& l : listed) {
        const FontFace& face = g_faces[size_t(l.face)];
        auto add = [&](uint8_t script) {
            FontEntry e;
            e.name = l.name;
            e.other_names = l.other_names;
            e.script_flag = script;
            e.pitch_class = face.pitch_class;
            e.face = l.face;
            e.alias = l.alias;
            g_entries.push_back(std::move(e));
        };
        if (face.japanese) add(0);
        // A face of neither script is still listed, under the Western one.
        if (face.western || !face.japanese) add(1);
    }
}

}  // namespace

void build_font_list() {
    g_faces.clear();
    g_entries.clear();
    g_fallback_face = -1;
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return;
    const std::string rules = font_alias_rules();
    FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(rules.c_str()), FcFalse);

    std::map<std::string, Family> families = gather_families(config);
    std::vector<Listed> listed;
    std::map<std::string, int32_t> face_of_family;  // any UTF-8 name -> face
    std::vector<std::string> taken;                 // Shift-JIS names in use
    for (auto& [first, f] : families) {
        Listed l;
        l.name = shown_name(f);
        if (l.name.empty()) continue;
        FontFace face;
        face.family = first;
        face.regular = f.regular;
        face.bold = f.bold == f.regular ? FontFile{} : f.bold;
        face.japanese = f.japanese;
        face.western = f.western;
        face.pitch_class = f.pitch_class;
        l.face = int32_t(g_faces.size());
        g_faces.push_back(std::move(face));
        for (const std::string& n : f.names_utf8) {
            face_of_family.emplace(n, l.face);
            std::string s;
            if (!utf8_to_cp932_strict(n, s)) continue;
            taken.push_back(s);
            if (s != l.name) l.other_names.push_back(s);
        }
        taken.push_back(l.name);
        listed.push_back(std::move(l));
    }

    // The face an alias resolves to through fontconfig, when that face can
    // show Japanese; -1 otherwise.
    auto resolve = [&](const char* name) -> int32_t {
        const auto it = face_of_family.find(match_family(config, name));
        if (it == face_of_family.end() || !g_faces[size_t(it->second)].japanese) return -1;
        return it->second;
    };
    g_fallback_face = resolve(font_alias_table().front().name);
    if (g_fallback_face < 0) {
        // Else the first Japanese face by name.
        for (const Listed& l : listed)
            if (g_faces[size_t(l.face)].japanese) {
                g_fallback_face = l.face;
                break;
            }
    }
    auto is_taken = [&](const std::string& s) { return std::find(taken.begin(), taken.end(), s) != taken.end(); };
    if (g_fallback_face >= 0) {
        std::vector<Listed> aliases;
        for (const FontAlias& a : font_alias_table()) {
            std::string name = utf8_to_cp932(a.name);
            // A machine with the real face lists the real face.
            if (is_taken(name)) continue;
            if (!a.listed_as) {
                Listed l;
                l.name = name;
                l.alias = true;
                l.face = resolve(a.name);
                if (l.face < 0) l.face = g_fallback_face;
                taken.push_back(name);
                aliases.push_back(std::move(l));
                continue;
            }
            const std::string owner = utf8_to_cp932(a.listed_as);
            for (Listed& l : aliases)
                if (l.name == owner) {
                    l.other_names.push_back(name);
                    taken.push_back(name);
                }
        }
        for (Listed& l : aliases) listed.push_back(std::move(l));
    }
    FcConfigDestroy(config);
    expand_entries(listed);
}

void set_font_list(std::vector<FontFace> faces, std::vector<FontEntry> entries) {
    g_faces = std::move(faces);
    g_entries = std::move(entries);
    g_fallback_face = -1;
    for (size_t i = 0; i < g_faces.size(); ++i)
        if (g_faces[i].japanese) {
            g_fallback_face = int32_t(i);
            break;
        }
}

int32_t font_count() { return int32_t(g_entries.size()); }

const FontEntry* font_entry(int32_t index) {
    return (index >= 0 && size_t(index) < g_entries.size()) ? &g_entries[size_t(index)] : nullptr;
}

const std::vector<FontFace>& font_faces() { return g_faces; }

const FontFace* font_face_of(int32_t index) {
    const FontEntry* e = font_entry(index);
    if (!e || e->face < 0 || size_t(e->face) >= g_faces.size()) return nullptr;
    return &g_faces[size_t(e->face)];
}

int32_t find_font_by_name(std::string_view name_sjis) {
    // The names scripts see come first; the other names only when no entry
    // shows the name.
    for (size_t i = 0; i < g_entries.size(); ++i)
        if (g_entries[i].name == name_sjis) return int32_t(i);
    for (size_t i = 0; i < g_entries.size(); ++i)
        for (const std::string& n : g_entries[i].other_names)
            if (n == name_sjis) return int32_t(i);
    return -1;
}

int32_t fallback_japanese_face() { return g_fallback_face; }

}  // namespace qz

// Fontconfig and FreeType keep their caches for the life of the process:
// fontconfig has no point at which they could be freed safely while other
// code may still use it. LeakSanitizer, in sanitizer builds, is told so
// here; the object is linked wherever the font list is used.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libfreetype.so\n";
}
