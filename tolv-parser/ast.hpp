#pragma once
// Syntax tree of the shell language. Nodes are immutable once parsed and
// shared by reference count, so copying a program or a function definition
// is cheap and safe to hand to other threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolv::parser {

// The parser switches. Every parse takes one; two parses of one text with
// different settings may give different trees.
struct ParseSettings {
  bool extglob = true;
  bool posix = false;
  bool sh_emulation = false;
  bool expand_tilde = true;
  // The character set of the locale the text is read in. The \u and \U
  // escapes of $'…' are decoded as the text is read, in that locale;
  // Unknown leaves them to be decoded when the word is expanded.
  enum class Charset : uint8_t { Unknown, SingleByte, Utf8 };
  Charset charset = Charset::Unknown;
  // The text is the body of a $( ... ) read on its own: a here-document whose last line starts
  // with the delimiter ends there, as the substitution's ')' ended it where it was written.
  bool substitution_body = false;
  bool operator==(const ParseSettings&) const = default;
  // The settings packed into bits, for cache keys.
  uint32_t bits() const {
    return uint32_t{extglob} | uint32_t{posix} << 1 | uint32_t{sh_emulation} << 2 | uint32_t{expand_tilde} << 3 |
           uint32_t{static_cast<uint8_t>(charset)} << 4 | uint32_t{substitution_body} << 12;
  }
};

// Byte offsets [start, end) into the parsed text.
struct Span {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t size() const { return end - start; }
  bool operator==(const Span&) const = default;
};

struct ParseError {
  std::string message;  // e.g. "syntax error near unexpected token `fi'"
  uint32_t line = 0;    // 1-based
  uint32_t column = 0;  // 1-based, in bytes
  uint32_t offset = 0;  // byte offset of the failure
  // Inside [[ ]]: a script ends with the status it had rather than 2.
  bool conditional = false;
  // The text ended inside a quote, an expansion or [[ ]]: a script ends
  // with the status it had when that is not 0, else with 2.
  bool at_eof = false;
  // The error lies inside a command substitution: in bash that ends the
  // shell even where another syntax error would only fail the command.
  bool in_substitution = false;
  // A status this error always gives (0: the usual rules): text ending
  // inside name=( ... ) gives 1, inside $( ) 2.
  uint8_t status = 0;
  // "<message> (line L, column C)"
  std::string to_string() const;
};

// One shell word exactly as written (quotes, escapes and expansions kept);
// the word grammar (word.hpp) splits it into pieces on demand.
struct Word {
  std::string text;
  Span span;
  bool operator==(const Word& o) const { return text == o.text; }
};

struct Command;
using CommandRef = std::shared_ptr<const Command>;
struct CompoundList;
using ListRef = std::shared_ptr<const CompoundList>;

enum class RedirectKind : uint8_t {
  Read,            // [n]<word
  Write,           // [n]>word
  Append,          // [n]>>word
  ReadWrite,       // [n]<>word
  Clobber,         // [n]>|word
  DuplicateInput,  // [n]<&word
  DuplicateOutput, // [n]>&word
  HereDoc,         // [n]<<delim  and [n]<<-delim
  HereString,      // [n]<<<word
  OutputAndError,  // &>word  and &>>word (append set)
};

// Filled in when the line that carries the operator ends.
struct HereDocBody {
  std::string delimiter;  // after quote removal
  std::string text;       // body lines, leading tabs already removed for <<-
  Span span;              // the body in the source
  bool quoted = false;    // delimiter had quotes: no expansion of the body
  bool strip_tabs = false;
  bool terminated = true; // false when the text ended before the delimiter
};

struct Redirection {
  RedirectKind kind = RedirectKind::Read;
  std::optional<int> fd;        // explicit descriptor number
  std::string fd_variable;      // the {name} form
  bool append = false;          // &>> form
  Word target;                  // file / duplication / here-string word, or the raw here-doc delimiter
  std::shared_ptr<HereDocBody> heredoc;
  Span span;
  int default_fd() const;
};

struct ArrayElement {
  std::optional<std::string> key;  // text between [ and ] of [key]=value
  Word value;
  bool append = false;             // [key]+=value
};

struct Assignment {
  std::string name;
  std::optional<std::string> index;  // name[index]=...
  bool append = false;               // +=
  bool is_array = false;             // name=( ... )
  Word value;                        // scalar value (raw), or the whole ( ... ) text for arrays
  std::vector<ArrayElement> elements;
  Word word;                         // the whole assignment word as written
  Span span;
};

struct SimpleCommand {
  std::vector<Assignment> assignments;
  std::vector<Word> words;  // words[0] is the command name when present
  std::vector<Redirection> redirections;
  // Order of appearance: ('a' assignment | 'w' word | 'r' redirection, index).
  std::vector<std::pair<char, uint32_t>> order;
};

enum class PipelineTiming : uint8_t { None, Time, TimePosix };

struct Pipeline {
  PipelineTiming timing = PipelineTiming::None;
  bool negated = false;  // an odd number of leading '!'
  std::vector<CommandRef> commands;
  std::vector<bool> pipe_stderr;  // per '|' between commands: true for '|&'
  Span span;
};

enum class AndOrOp : uint8_t { And, Or };

struct AndOrList {
  Pipeline first;
  std::vector<std::pair<AndOrOp, Pipeline>> rest;
  Span span;
};

enum class ListSeparator : uint8_t { Sequential, Async };

struct ListItem {
  AndOrList and_or;
  ListSeparator separator = ListSeparator::Sequential;
  bool explicit_separator = false;  // written ';' or '&' (vs. newline / end)
};

struct CompoundList {
  std::vector<ListItem> items;
  Span span;
};

// [[ ]] expression tree. Operands are unexpanded words.
struct CondExpr;
using CondRef = std::shared_ptr<const CondExpr>;
struct CondExpr {
  enum class Kind : uint8_t { And, Or, Not, Group, Unary, Binary, Word } kind = Kind::Word;
  CondRef left, right;  // And/Or: both; Not/Group: left
  std::string op;       // Unary: "-f"...; Binary: "==", "=~", "-eq", "<" ...
  Word word;            // Unary operand; Binary left operand; lone Word
  Word word2;           // Binary right operand
};

struct BraceGroup { ListRef body; };
struct Subshell { ListRef body; };
struct ForClause {
  std::string variable;
  Word variable_word;
  std::optional<std::vector<Word>> words;  // absent: "$@"
  ListRef body;
  bool select = false;
};
struct ArithFor {
  std::optional<std::string> init, condition, update;
  std::string raw;  // text between (( and ))
  ListRef body;
};
enum class CaseTerminator : uint8_t { Break, FallThrough, Continue };  // ;;  ;&  ;;&
struct CaseItem {
  std::vector<Word> patterns;
  ListRef body;  // may be null
  CaseTerminator terminator = CaseTerminator::Break;
  bool explicit_terminator = false;
  bool open_paren = false;  // written "(pat)"
};
struct CaseClause { Word word; std::vector<CaseItem> items; };
struct ElseClause { ListRef condition; ListRef body; };  // condition set for elif
struct IfClause { ListRef condition; ListRef then_body; std::vector<ElseClause> else_clauses; };
struct WhileClause { ListRef condition; ListRef body; bool until = false; };
struct ArithCommand { std::string expression; Span expression_span; };
struct CondCommand { CondRef expression; };
struct Coproc { std::optional<Word> name; CommandRef command; };

struct FunctionDef;
using FunctionRef = std::shared_ptr<const FunctionDef>;

struct Command {
  using Body = std::variant<SimpleCommand, BraceGroup, Subshell, ForClause, ArithFor, CaseClause, IfClause,
                            WhileClause, ArithCommand, CondCommand, Coproc, FunctionRef>;
  Body body;
  std::vector<Redirection> redirections;  // of a compound command
  Span span;
  bool is_simple() const { return std::holds_alternative<SimpleCommand>(body); }
  bool is_function() const { return std::holds_alternative<FunctionRef>(body); }
  template <class T> const T* as() const { return std::get_if<T>(&body); }
};

// A function definition; the body is a compound command with its own
// redirections. Shared by every interpreter copy that registered it.
struct FunctionDef {
  std::string name;
  Word name_word;
  bool keyword = false;   // written with "function"
  bool parens = true;     // written with "()"
  CommandRef body;
  std::shared_ptr<const std::string> source;  // the text the definition was parsed from
  Span span;
  std::string_view raw() const {
    return source ? std::string_view(*source).substr(span.start, span.size()) : std::string_view();
  }
};

// A parsed text: its complete commands (one per logical line).
struct Program {
  std::vector<ListRef> complete_commands;
  std::shared_ptr<const std::string> source;
  ParseSettings settings;
  std::string_view raw(Span s) const {
    return source ? std::string_view(*source).substr(s.start, s.size()) : std::string_view();
  }
};

}  // namespace tolv::parser
