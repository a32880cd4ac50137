// Tokens of the assembler's text language (project files and scripts).
// Internal to the assembler and the disassembler.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qz::asmtext {

enum class Tok { Ident, Int, Float, Text, Punct, Raw, Newline, End };

struct Token {
    Tok kind = Tok::End;
    std::string text;  // identifier (UTF-8), punctuation, or a text literal's Shift-JIS bytes
    int64_t ival = 0;
    double fval = 0.0;
    std::vector<uint8_t> raw;  // {hex bytes}
    int line = 0;
    int column = 0;

    bool is(const char* punct) const { return kind == Tok::Punct && text == punct; }
    bool is_ident(const char* word) const { return kind == Tok::Ident && text == word; }
};

struct LexError {
    int line = 0;
    int column = 0;
    std::string message;
};

// Splits UTF-8 source into tokens. Text literals are converted to Shift-JIS
// (code page 932); "\xNN" puts a raw byte. A newline inside brackets or
// after a comma, or after a trailing backslash, does not end the statement.
bool tokenize(const std::string& source, std::vector<Token>& out, LexError& error);

// Writes a Shift-JIS text as a literal of the language (UTF-8 with escapes),
// so that tokenizing it gives the same bytes back.
std::string quote_text(const std::string& sjis);

bool is_ident_start(unsigned char c);
bool is_ident_char(unsigned char c);

}  // namespace qz::asmtext
