/*
 * Renders a small Jinja-like template language in three stages: a lexer cuts the source into text,
 * output and block segments, a parser builds a tree of nodes and expressions, and a renderer walks
 * that tree against JSON values. Syntax errors, including unknown filters and tests, surface when
 * a template is parsed; undefined names, type mismatches and missing includes surface when
 * rendering reaches them. The environment owns the parsed templates, and the renderer borrows from
 * them and from the caller's context, so both must outlive a render. Failures come back as
 * results.
 */
#include "template/template.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tmpl {
namespace {

// "{}" placeholders filled in order; enough for the messages here.
std::string piece(std::string_view s) { return std::string(s); }
std::string piece(const std::string& s) { return s; }
std::string piece(char c) { return std::string(1, c); }
std::string piece(int n) { return std::to_string(n); }
std::string piece(long n) { return std::to_string(n); }

// The pattern is scanned once, so a "{}" inside an inserted piece is not expanded again.
// Placeholders beyond the last argument stay as they are, and surplus arguments are ignored.
template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  std::initializer_list<std::string> pieces = {piece(args)...};
  std::string out;
  auto next = pieces.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next != pieces.end()) {
      out += *next++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// A template that includes itself (directly or through others) must fail,
// not exhaust the stack.
constexpr int kMaxIncludeDepth = 32;

// Plain ASCII comparisons: they don't depend on the locale, and unlike isspace() they accept a
// negative char, such as a UTF-8 byte, without undefined behaviour.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// ASCII only. A byte of a multi-byte character cannot start or continue a name, so outside a
// string literal the lexer reports it as an unexpected character.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Both "\r\n" and a lone "\r" become one "\n": "a\r\nb\rc" gives "a\nb\nc". Line counting and
// newline trimming can then look for '\n' alone.
std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---------------------------------------------------------------- tokens

enum class Tok { Name, String, Integer, Op, End };

// The lexer sets another kind on each token it appends, so parsers recognise the end of a tag by
// running out of tokens, not by meeting Tok::End.
struct Token {
  Tok kind = Tok::End;
  std::string text;  // name, operator, or the unescaped string
  int64_t number = 0;
  int line = 0;
};

// ---------------------------------------------------------------- syntax tree

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// One struct serves all kinds, and the kind decides which fields count. In args, And and Or hold
// two operands, Item holds the container and then the index, and Compare holds one operand more
// than it has operators.
struct Expr {
  enum class Kind { Literal, Name, Attr, Item, List, Not, And, Or, Compare, Filter, Test };
  Kind kind = Kind::Literal;
  int line = 0;
  Value literal;              // Literal
  std::string name;           // Name, Attr, Filter, Test; Compare: the operator
  bool negated = false;       // Test: "is not"
  std::vector<ExprPtr> args;  // operands; Filter/Test: the subject first
};

struct Node;
using Body = std::vector<Node>;

// Contains vectors of itself, which std::vector permits for a type that is still incomplete. The
// ExprPtr members make nodes move-only, so they are moved into their parent body.
struct Node {
  enum class Kind { Text, Output, If, For, Include };
  Kind kind = Kind::Text;
  int line = 0;
  std::string text;                                // Text; For: the loop variable; Include: the template name
  ExprPtr expr;                                    // Output; For: the iterated value
  std::vector<std::pair<ExprPtr, Body>> branches;  // If: the if and elif arms
  Body body;                                       // For: the body; If: the else arm
};

}  // namespace

// Keeps the source exactly as given, before newlines are normalised. The tree owns its strings and
// does not point into that text.
struct Template {
  std::string name;
  std::string source;
  Body body;
};

namespace {

std::string at(std::string_view template_name, int line) {
  return format("template '{}', line {}", template_name, line);
}

base::Error error_at(std::string_view template_name, int line, std::string_view message) {
  return base::Error(format("{}: {}", at(template_name, line), message));
}

// ---------------------------------------------------------------- lexer
//
// Splits the source into text, output tags and block tags, applying the
// whitespace rules the way Jinja's lexer does: "-" strips all white space on
// its side, a block or comment tag alone on its line loses the indentation
// before it, and the newline right after a block or comment tag goes unless
// the tag ends with "+%}".

struct Segment {
  // Comments produce no segment. Text segments leave the line at 0, since emitting text cannot
  // fail and needs no position.
  enum class Kind { Text, Output, Block };
  Kind kind = Kind::Text;
  int line = 0;
  std::string text;           // Text
  std::vector<Token> tokens;  // Output, Block
};

class Lexer {
 public:
  // Line ends are made "\n" first, as Jinja does before it reads a template.
  Lexer(std::string_view name, std::string_view source)
      : name_(name), normalized_(normalize_newlines(source)), src_(normalized_) {}

  // Each turn finds the next tag, trims and stores the text before it, then reads the tag and
  // moves pos past its ending. White space before a tag is removed by shortening the text; white
  // space after it is removed by letting the ending span cover it, so the next turn starts beyond
  // it.
  base::Result<std::vector<Segment>> run() {
    std::vector<Segment> out;
    // Tells whether the text at pos begins a line: true at the start of the source and after an
    // ending that swallowed a newline. Without it, an indented tag on the line after another tag
    // would keep its indentation, because the "\n" before it is already gone from the text.
    bool line_starting = true;
    size_t pos = 0;
    while (pos < src_.size()) {
      size_t k = find_tag(pos);
      std::string_view text = src_.substr(pos, k == std::string_view::npos ? std::string_view::npos : k - pos);
      if (k == std::string_view::npos) {
        push_text(out, text);
        break;
      }
      char kind = src_[k + 1];
      // 0 stands for no sign. The sign is looked for on all three tag types, so "{{-" strips as
      // "{%-" does.
      char sign = k + 2 < src_.size() && (src_[k + 2] == '-' || src_[k + 2] == '+') ? src_[k + 2] : 0;
      if (sign == '-') {
        size_t end = text.size();
        while (end > 0 && is_space(text[end - 1])) --end;
        text = text.substr(0, end);
      } else if (sign != '+' && kind != '{') {
        // For "a\n  " before "{% if x %}", l_pos is 2, the rest is blank and the text becomes
        // "a\n". For "a  " there is no newline and the rest is not blank, so nothing is cut.
        // Output tags skip this step, since their indentation belongs to the printed line.
        size_t l_pos = text.rfind('\n');
        l_pos = l_pos == std::string_view::npos ? 0 : l_pos + 1;
        if (l_pos > 0 || line_starting) {
          std::string_view rest = text.substr(l_pos);
          bool blank = !rest.empty();
          for (char c : rest) blank = blank && is_space(c);
          if (blank) text = text.substr(0, l_pos);
        }
      }
      push_text(out, text);
      // Taken before the tag is read, both because line_of() only moves forward and so that an
      // unclosed comment is reported where it opens.
      int tag_line = line_of(k);
      pos = k + 2 + (sign ? 1 : 0);
      std::string_view ending;
      if (kind == '#') {
        auto end = comment_end(pos);
        if (!end) return base::fail(error_at(name_, tag_line, "missing end of comment tag"));
        ending = src_.substr(end->first, end->second - end->first);
        pos = end->second;
      } else {
        Segment seg;
        seg.kind = kind == '{' ? Segment::Kind::Output : Segment::Kind::Block;
        seg.line = tag_line;
        TRY_ASSIGN(auto r, tag_tokens(pos, kind == '{', seg.tokens));
        ending = src_.substr(r.first, r.second - r.first);
        pos = r.second;
        out.push_back(std::move(seg));
      }
      // The ending span includes the white space it ate, so its last character shows whether the
      // next text starts a line.
      line_starting = !ending.empty() && ending.back() == '\n';
    }
    return out;
  }

 private:
  // A lone "{" is ordinary text. The loop bound guarantees that a second character exists at the
  // returned offset, which run() reads without a check. To print a literal "{{", a template can
  // output it as a string.
  size_t find_tag(size_t from) const {
    for (size_t i = from; i + 1 < src_.size(); ++i) {
      if (src_[i] == '{' && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
    }
    return std::string_view::npos;
  }

  void push_text(std::vector<Segment>& out, std::string_view text) {
    if (text.empty()) return;
    Segment seg;
    seg.kind = Segment::Kind::Text;
    seg.text = std::string(text);
    out.push_back(std::move(seg));
  }

  // Counts on from the previous call, so a whole template costs one pass. Offsets must therefore
  // not decrease between calls: an earlier offset would get the line already reached.
  int line_of(size_t offset) {
    while (counted_ < offset) {
      if (src_[counted_] == '\n') ++line_;
      ++counted_;
    }
    return line_;
  }

  // The end of a block or comment tag at `i`: "+X}" keeps what follows,
  // "-X}" eats the white space after it, "X}" eats one newline.
  std::optional<size_t> block_end_at(size_t i, char closer) const {
    // substr() clips at the end of the source, so a closer that is cut off there simply does not
    // match.
    auto is = [&](size_t j, std::string_view s) { return src_.substr(j, s.size()) == s; };
    std::string plain = {closer, '}'};
    if (is(i, "+" + plain)) return i + 3;
    if (is(i, "-" + plain)) {
      size_t j = i + 3;
      while (j < src_.size() && is_space(src_[j])) ++j;
      return j;
    }
    if (is(i, plain)) {
      size_t j = i + 2;
      if (j < src_.size() && src_[j] == '\n') ++j;
      return j;
    }
    return std::nullopt;
  }

  // Returns where the ending begins and where reading resumes. The text inside is not tokenised,
  // so quotes have no effect, comments do not nest and the first "#}" closes the comment.
  std::optional<std::pair<size_t, size_t>> comment_end(size_t from) const {
    for (size_t i = from; i < src_.size(); ++i) {
      if (auto end = block_end_at(i, '#')) return std::pair{i, *end};
    }
    return std::nullopt;
  }

  // Reads the tokens of a tag up to its end; returns the span of the ending.
  base::Result<std::pair<size_t, size_t>> tag_tokens(size_t pos, bool output, std::vector<Token>& tokens) {
    // The ending is tested only between tokens. A "}}" or "%}" inside a string literal is consumed
    // with that string and does not close the tag.
    while (true) {
      while (pos < src_.size() && is_space(src_[pos])) ++pos;
      if (pos >= src_.size()) {
        return base::fail(
            error_at(name_, line_of(src_.size()), "unexpected end of template, expected the end of the tag"));
      }
      if (output) {
        if (src_.substr(pos, 3) == "-}}") {
          size_t j = pos + 3;
          while (j < src_.size() && is_space(src_[j])) ++j;
          return std::pair{pos, j};
        }
        // Unlike a block ending, this one leaves a following newline in the output, so a value at
        // the end of a line keeps its line break.
        if (src_.substr(pos, 2) == "}}") return std::pair{pos, pos + 2};
      } else if (auto end = block_end_at(pos, '%')) {
        return std::pair{pos, *end};
      }
      Token tok;
      tok.line = line_of(pos);
      char c = src_[pos];
      if (is_name_start(c)) {
        size_t j = pos;
        while (j < src_.size() && is_name_char(src_[j])) ++j;
        tok.kind = Tok::Name;
        tok.text = std::string(src_.substr(pos, j - pos));
        pos = j;
      } else if (is_digit(c)) {
        size_t j = pos;
        int64_t n = 0;
        while (j < src_.size() && is_digit(src_[j])) {
          // Checks before multiplying, so n * 10 plus any digit fits. The cutoff is
          // 922337203685477579, which makes 9223372036854775799 the largest literal accepted; the
          // last few values below INT64_MAX are refused as well.
          if (n > (INT64_MAX - 9) / 10) return base::fail(error_at(name_, tok.line, "integer literal too large"));
          n = n * 10 + (src_[j] - '0');
          ++j;
        }
        tok.kind = Tok::Integer;
        tok.number = n;
        pos = j;
      } else if (c == '"' || c == '\'') {
        TRY_ASSIGN(auto s, string_literal(pos, tok.line));
        tok.kind = Tok::String;
        tok.text = std::move(s.first);
        pos = s.second;
      } else {
        // Pairs are tried first; otherwise "<=" would be read as "<" followed by a stray "=".
        // There are no arithmetic operators, so a minus sign that does not belong to a tag's
        // ending is an unexpected character.
        static constexpr std::string_view kTwo[] = {"==", "!=", "<=", ">="};
        static constexpr std::string_view kOne = "()[].,|<>";
        tok.kind = Tok::Op;
        for (auto op : kTwo) {
          if (src_.substr(pos, 2) == op) tok.text = std::string(op);
        }
        if (tok.text.empty() && kOne.find(c) != std::string_view::npos) tok.text = std::string(1, c);
        if (tok.text.empty()) {
          return base::fail(error_at(name_, tok.line, format("unexpected character '{}'", c)));
        }
        pos += tok.text.size();
      }
      tokens.push_back(std::move(tok));
    }
  }

  // Returns the unescaped text and the offset just past the closing quote. A literal may span
  // lines, and errors give the line where it opened. The other quote character needs no escape.
  base::Result<std::pair<std::string, size_t>> string_literal(size_t pos, int line) const {
    char quote = src_[pos];
    std::string out;
    for (size_t i = pos + 1; i < src_.size(); ++i) {
      char c = src_[i];
      if (c == quote) return std::pair{out, i + 1};
      if (c == '\\' && i + 1 < src_.size()) {
        char e = src_[++i];
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case '\\':
          case '\'':
          case '"': out += e; break;
          // An unknown escape keeps its backslash, so "\d" stays two characters.
          default: out += '\\'; out += e;
        }
        continue;
      }
      out += c;
    }
    return base::fail(error_at(name_, line, "unterminated string literal"));
  }

  std::string_view name_;
  // Must be declared before src_: members are initialised in declaration order, and src_ is a view
  // into this string.
  std::string normalized_;
  std::string_view src_;
  size_t counted_ = 0;
  int line_ = 1;
};

// ---------------------------------------------------------------- parser

constexpr std::string_view kFilters[] = {"length", "join"};
// The parser refuses names outside these two lists, and the renderer relies on it: filter() treats
// whatever is not "length" as "join", and an unhandled test would simply be false. A new name
// needs code there too.
constexpr std::string_view kTests[] = {"defined", "none"};

template <size_t N>
bool known(const std::string_view (&names)[N], std::string_view name) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

// Parses the tokens of one tag into an expression.
class ExprParser {
 public:
  // `start` skips what the tag has already used: 0 for output tags, 1 after "if" or "elif", 3
  // after "for NAME in". The tokens are held by reference and must outlive the parser.
  ExprParser(std::string_view name, const std::vector<Token>& tokens, size_t start, int tag_line)
      : name_(name), toks_(tokens), pos_(start), tag_line_(tag_line) {}

  // Each level calls the next tighter one: or, and, not, comparison, then accesses, filters and
  // tests. So "not a == b or c" means (not (a == b)) or c. Parsing stops at the first token that
  // doesn't fit, so callers must check at_end() to reject leftovers.
  base::Result<ExprPtr> parse() { return parse_or(); }

  bool at_end() const { return pos_ >= toks_.size(); }
  size_t position() const { return pos_; }
  // Past the last token there is no current line, so the last token's line is used, or the tag's
  // own line when the tag is empty.
  int line() const { return at_end() ? (toks_.empty() ? tag_line_ : toks_.back().line) : toks_[pos_].line; }

  // Keywords are ordinary Name tokens. Checking the kind as well keeps the string "or" from being
  // taken for the operator.
  bool peek_name(std::string_view word, size_t ahead = 0) const {
    return pos_ + ahead < toks_.size() && toks_[pos_ + ahead].kind == Tok::Name && toks_[pos_ + ahead].text == word;
  }
  bool peek_op(std::string_view op) const {
    return pos_ < toks_.size() && toks_[pos_].kind == Tok::Op && toks_[pos_].text == op;
  }

  base::Error error(std::string_view message) const { return error_at(name_, line(), message); }

  std::string describe_current() const {
    if (at_end()) return "the end of the tag";
    const Token& t = toks_[pos_];
    if (t.kind == Tok::String) return "a string";
    if (t.kind == Tok::Integer) return "an integer";
    return format("'{}'", t.text);
  }

 private:
  ExprPtr make(Expr::Kind kind, int line) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    return e;
  }

  base::Result<ExprPtr> parse_or() {
    auto left = parse_and();
    if (!left) return left;
    while (peek_name("or")) {
      int l = line();
      ++pos_;
      auto right = parse_and();
      if (!right) return right;
      auto e = make(Expr::Kind::Or, l);
      e->args.push_back(std::move(*left));
      e->args.push_back(std::move(*right));
      // The finished node becomes the left side of the next round, so "a or b or c" groups as (a
      // or b) or c.
      left = std::move(e);
    }
    return left;
  }

  base::Result<ExprPtr> parse_and() {
    auto left = parse_not();
    if (!left) return left;
    while (peek_name("and")) {
      int l = line();
      ++pos_;
      auto right = parse_not();
      if (!right) return right;
      auto e = make(Expr::Kind::And, l);
      e->args.push_back(std::move(*left));
      e->args.push_back(std::move(*right));
      left = std::move(e);
    }
    return left;
  }

  base::Result<ExprPtr> parse_not() {
    if (peek_name("not")) {
      int l = line();
      ++pos_;
      auto inner = parse_not();
      if (!inner) return inner;
      auto e = make(Expr::Kind::Not, l);
      e->args.push_back(std::move(*inner));
      return e;
    }
    return parse_compare();
  }

  // Comparisons chain as in Python: a < b < c is (a < b) and (b < c); the
  // operands are kept in args and the operators, space-separated, in name.
  base::Result<ExprPtr> parse_compare() {
    auto first = parse_unary();
    if (!first) return first;
    ExprPtr chain;
    while (true) {
      std::string op;
      if (peek_op("==") || peek_op("!=") || peek_op("<") || peek_op(">") || peek_op("<=") || peek_op(">=")) {
        op = toks_[pos_].text;
        ++pos_;
      } else if (peek_name("in")) {
        op = "in";
        ++pos_;
      } else if (peek_name("not") && peek_name("in", 1)) {
        // Written without a space because the operators are later split at spaces. The lookahead
        // above leaves "not" alone unless "in" follows it.
        op = "notin";
        pos_ += 2;
      } else {
        break;
      }
      // The node is created at the first operator, so a lone operand is returned unwrapped. "a < b
      // <= c" becomes one node with args a, b, c and name "< <=".
      if (!chain) {
        chain = make(Expr::Kind::Compare, (*first)->line);
        chain->args.push_back(std::move(*first));
      }
      auto right = parse_unary();
      if (!right) return right;
      chain->name += chain->name.empty() ? op : " " + op;
      chain->args.push_back(std::move(*right));
    }
    if (chain) return chain;
    return first;
  }

  // Reads a primary, then its "." and "[...]" accesses, then filters and tests in any mix. Filters
  // bind tighter than comparisons, so "a.b|length > 3" compares the length. Once a filter or test
  // has been read, a further "." or "[" needs parentheses around what precedes it.
  base::Result<ExprPtr> parse_unary() {
    auto node = parse_primary();
    if (!node) return node;
    while (true) {
      if (peek_op(".")) {
        ++pos_;
        if (at_end() || (toks_[pos_].kind != Tok::Name && toks_[pos_].kind != Tok::Integer)) {
          return base::fail(error(format("expected an attribute name after '.', found {}", describe_current())));
        }
        const Token& t = toks_[pos_++];
        auto e = make(Expr::Kind::Attr, t.line);
        // "items.0" is stored as the attribute "0"; member() turns it back into an index when the
        // value is a list.
        e->name = t.kind == Tok::Name ? t.text : std::to_string(t.number);
        e->args.push_back(std::move(*node));
        node = std::move(e);
      } else if (peek_op("[")) {
        int l = line();
        ++pos_;
        auto index = parse_or();
        if (!index) return index;
        if (!peek_op("]")) return base::fail(error(format("expected ']', found {}", describe_current())));
        ++pos_;
        auto e = make(Expr::Kind::Item, l);
        e->args.push_back(std::move(*node));
        e->args.push_back(std::move(*index));
        node = std::move(e);
      } else {
        break;
      }
    }
    while (true) {
      if (peek_op("|")) {
        ++pos_;
        if (at_end() || toks_[pos_].kind != Tok::Name) {
          return base::fail(error(format("expected a filter name after '|', found {}", describe_current())));
        }
        const Token& t = toks_[pos_++];
        // Checked while parsing, so a misspelled filter is reported even inside a branch that
        // never renders. The line comes from the token because the position has already moved past
        // it.
        if (!known(kFilters, t.text))
          return base::fail(error_at(name_, t.line, format("no filter named '{}'", t.text)));
        auto e = make(Expr::Kind::Filter, t.line);
        e->name = t.text;
        e->args.push_back(std::move(*node));
        if (peek_op("(")) {
          ++pos_;
          // A comma before the closing parenthesis is accepted, as are empty parentheses.
          while (!peek_op(")")) {
            auto arg = parse_or();
            if (!arg) return arg;
            e->args.push_back(std::move(*arg));
            if (peek_op(",")) {
              ++pos_;
            } else if (!peek_op(")")) {
              return base::fail(error(format("expected ',' or ')', found {}", describe_current())));
            }
          }
          ++pos_;
        }
        // args[0] is the filtered value, so a size of 2 means one argument. join takes at most
        // one, length takes none.
        if (e->name == "join" ? e->args.size() > 2 : e->args.size() > 1) {
          return base::fail(error_at(name_, t.line, format("too many arguments for the filter '{}'", t.text)));
        }
        node = std::move(e);
      } else if (peek_name("is")) {
        int l = line();
        ++pos_;
        bool negated = false;
        // Consumed here, so "x is not none" becomes one negated test instead of a separate Not
        // node.
        if (peek_name("not")) {
          negated = true;
          ++pos_;
        }
        if (at_end() || toks_[pos_].kind != Tok::Name) {
          return base::fail(error(format("expected a test name after 'is', found {}", describe_current())));
        }
        const Token& t = toks_[pos_++];
        if (!known(kTests, t.text)) return base::fail(error_at(name_, t.line, format("no test named '{}'", t.text)));
        auto e = make(Expr::Kind::Test, l);
        e->name = t.text;
        e->negated = negated;
        e->args.push_back(std::move(*node));
        node = std::move(e);
      } else {
        break;
      }
    }
    return node;
  }

  base::Result<ExprPtr> parse_primary() {
    if (at_end()) return base::fail(error("expected an expression, found the end of the tag"));
    const Token& t = toks_[pos_];
    switch (t.kind) {
      case Tok::String: {
        ++pos_;
        auto e = make(Expr::Kind::Literal, t.line);
        e->literal = t.text;
        return e;
      }
      case Tok::Integer: {
        ++pos_;
        auto e = make(Expr::Kind::Literal, t.line);
        e->literal = t.number;
        return e;
      }
      case Tok::Name: {
        // Without this list "a and or" would read "or" as a variable. Tag words missing from it,
        // such as "for" and "endif", remain usable as variable names.
        static constexpr std::string_view kReserved[] = {"and", "or", "not", "in", "is", "if", "else", "elif"};
        if (known(kReserved, t.text)) return base::fail(error(format("unexpected '{}'", t.text)));
        ++pos_;
        auto e = make(Expr::Kind::Literal, t.line);
        if (t.text == "true" || t.text == "True") {
          e->literal = true;
        } else if (t.text == "false" || t.text == "False") {
          e->literal = false;
        } else if (t.text == "none" || t.text == "None") {
          e->literal = nullptr;
        } else {
          // Built as a literal first and switched to a name when the word is none of the
          // constants.
          e->kind = Expr::Kind::Name;
          e->name = t.text;
        }
        return e;
      }
      case Tok::Op:
        if (t.text == "(") {
          ++pos_;
          auto inner = parse_or();
          if (!inner) return inner;
          if (!peek_op(")")) return base::fail(error(format("expected ')', found {}", describe_current())));
          ++pos_;
          // Parentheses add no node, but they do end a comparison chain: "(a < b) == c" compares
          // the boolean result with c, while "a < b == c" also compares b with c.
          return inner;
        }
        if (t.text == "[") {
          ++pos_;
          auto e = make(Expr::Kind::List, t.line);
          // As with filter arguments, a trailing comma is allowed and "[]" gives an empty list.
          while (!peek_op("]")) {
            auto item = parse_or();
            if (!item) return item;
            e->args.push_back(std::move(*item));
            if (peek_op(",")) {
              ++pos_;
            } else if (!peek_op("]")) {
              return base::fail(error(format("expected ',' or ']', found {}", describe_current())));
            }
          }
          ++pos_;
          return e;
        }
        break;
      case Tok::End: break;
    }
    return base::fail(error(format("unexpected {}", describe_current())));
  }

  std::string_view name_;
  const std::vector<Token>& toks_;
  size_t pos_;
  int tag_line_;
};

// Builds the node tree from the segments.
class Parser {
 public:
  Parser(std::string_view name, std::vector<Segment> segments) : name_(name), segs_(std::move(segments)) {}

  base::Result<Body> parse() {
    Body body;
    std::string stop;
    // With no stop words, running out of segments is success, and a stray "else" or "endif" is an
    // error.
    TRY(parse_body(body, {}, stop));
    return body;
  }

 private:
  // Parses nodes until a block tag whose keyword is in `stops` (left
  // unconsumed: its keyword goes to `stop`), or the end when `stops` is empty.
  base::Result<void> parse_body(Body& body, std::vector<std::string_view> stops, std::string& stop) {
    while (pos_ < segs_.size()) {
      Segment& seg = segs_[pos_];
      if (seg.kind == Segment::Kind::Text) {
        // Text is moved out of the segment, which works because each segment is visited once.
        Node n;
        n.kind = Node::Kind::Text;
        n.text = std::move(seg.text);
        body.push_back(std::move(n));
        ++pos_;
        continue;
      }
      if (seg.kind == Segment::Kind::Output) {
        ExprParser p(name_, seg.tokens, 0, seg.line);
        TRY_ASSIGN(auto e, p.parse());
        if (!p.at_end())
          return base::fail(p.error(format("expected the end of the output tag, found {}", p.describe_current())));
        Node n;
        n.kind = Node::Kind::Output;
        n.line = seg.line;
        n.expr = std::move(e);
        body.push_back(std::move(n));
        ++pos_;
        continue;
      }
      if (seg.tokens.empty() || seg.tokens[0].kind != Tok::Name) {
        return base::fail(error_at(name_, seg.line, "expected a tag name"));
      }
      const std::string keyword = seg.tokens[0].text;
      // Stop words are tested before the other keywords. A nested tag is parsed by its own call,
      // which consumes its closing tag, so an "else" seen here belongs to the innermost open tag.
      // The segment stays unconsumed because the caller still needs its tokens, such as the
      // condition of an "elif".
      for (auto s : stops) {
        if (keyword == s) {
          stop = keyword;
          return {};
        }
      }
      if (keyword == "if") {
        auto r = parse_if(body);
        if (!r) return r;
      } else if (keyword == "for") {
        auto r = parse_for(body);
        if (!r) return r;
      } else if (keyword == "include") {
        auto r = parse_include(body);
        if (!r) return r;
      } else if (keyword == "elif" || keyword == "else" || keyword == "endif" || keyword == "endfor") {
        // Callers list the closing tag last in `stops`, so this message and the one for a missing
        // end can name it.
        std::string expected = stops.empty() ? "" : format(", expected '{}'", stops.back());
        return base::fail(error_at(name_, seg.line, format("unexpected '{}'{}", keyword, expected)));
      } else {
        return base::fail(error_at(name_, seg.line, format("unknown tag '{}'", keyword)));
      }
    }
    // The source ended inside an open tag. The error gives the line where that tag was opened, not
    // the end of the source.
    if (!stops.empty()) {
      return base::fail(error_at(name_, open_line_, format("missing '{}' for the tag on this line", stops.back())));
    }
    return {};
  }

  base::Result<ExprPtr> tag_expression(const Segment& seg, size_t start) {
    ExprParser p(name_, seg.tokens, start, seg.line);
    auto e = p.parse();
    if (!e) return e;
    if (!p.at_end()) return base::fail(p.error(format("expected the end of the tag, found {}", p.describe_current())));
    return e;
  }

  // Reads tokens[0] without a check; parse_body() has already verified that the segment starts
  // with a name.
  base::Result<void> expect_bare(const Segment& seg) {
    if (seg.tokens.size() != 1) {
      return base::fail(error_at(name_, seg.line, format("'{}' takes no arguments", seg.tokens[0].text)));
    }
    return {};
  }

  // Each turn handles the tag at pos_, and `keyword` says which one it is. "if a / elif b / else"
  // becomes a single node with two branches plus the else arm in `body`, not nested nodes. After
  // "else" only "endif" is a stop word, so a second "else" or a late "elif" is refused.
  base::Result<void> parse_if(Body& body) {
    Node n;
    n.kind = Node::Kind::If;
    n.line = segs_[pos_].line;
    std::string keyword = "if";
    while (true) {
      const Segment& seg = segs_[pos_];
      if (keyword == "else") {
        auto bare = expect_bare(seg);
        if (!bare) return bare;
        ++pos_;
        std::string stop;
        // Saved and restored around the nested parse, so that once an inner tag closes, a missing
        // end is again blamed on the outer one. All arms use the line of the opening "if".
        int saved = open_line_;
        open_line_ = n.line;
        auto r = parse_body(n.body, {"endif"}, stop);
        open_line_ = saved;
        if (!r) return r;
        break;
      }
      TRY_ASSIGN(auto cond, tag_expression(seg, 1));
      ++pos_;
      Body arm;
      std::string stop;
      int saved = open_line_;
      open_line_ = n.line;
      auto r = parse_body(arm, {"elif", "else", "endif"}, stop);
      open_line_ = saved;
      if (!r) return r;
      n.branches.emplace_back(std::move(cond), std::move(arm));
      keyword = stop;
      if (stop == "endif") break;
    }
    // Both ways out of the loop leave pos_ on the "endif" segment.
    auto bare = expect_bare(segs_[pos_]);
    if (!bare) return bare;
    ++pos_;  // endif
    body.push_back(std::move(n));
    return {};
  }

  base::Result<void> parse_for(Body& body) {
    const Segment& seg = segs_[pos_];
    // The smallest form is "for", the name, "in" and one expression token. There is one loop
    // variable; "for k, v in x" fails here because the third token is a comma.
    if (seg.tokens.size() < 4 || seg.tokens[1].kind != Tok::Name || seg.tokens[2].kind != Tok::Name ||
        seg.tokens[2].text != "in") {
      return base::fail(error_at(name_, seg.line, "expected 'for NAME in EXPRESSION'"));
    }
    Node n;
    n.kind = Node::Kind::For;
    n.line = seg.line;
    n.text = seg.tokens[1].text;
    // render_for() stores the item and the loop record in the same object, so an item under this
    // name would be overwritten.
    if (n.text == "loop") return base::fail(error_at(name_, seg.line, "'loop' is reserved for the loop variables"));
    TRY_ASSIGN(auto iter, tag_expression(seg, 3));
    n.expr = std::move(iter);
    ++pos_;
    std::string stop;
    int saved = open_line_;
    open_line_ = n.line;
    auto r = parse_body(n.body, {"endfor"}, stop);
    open_line_ = saved;
    if (!r) return r;
    // The index is valid: with a stop word given, parse_body() succeeds only when it has stopped
    // at a segment.
    auto bare = expect_bare(segs_[pos_]);
    if (!bare) return bare;
    ++pos_;
    body.push_back(std::move(n));
    return {};
  }

  base::Result<void> parse_include(Body& body) {
    const Segment& seg = segs_[pos_];
    // The name must be a string literal, not an expression. Whether that template exists is
    // checked at render time, so templates can be added in any order.
    if (seg.tokens.size() != 2 || seg.tokens[1].kind != Tok::String) {
      return base::fail(error_at(name_, seg.line, "expected 'include \"NAME\"'"));
    }
    Node n;
    n.kind = Node::Kind::Include;
    n.line = seg.line;
    n.text = seg.tokens[1].text;
    ++pos_;
    body.push_back(std::move(n));
    return {};
  }

  std::string_view name_;
  std::vector<Segment> segs_;
  size_t pos_ = 0;
  int open_line_ = 0;
};

base::Result<std::unique_ptr<Template>> parse_template(std::string name, std::string source) {
  // The segments own their text, so they survive the temporary lexer. Both the lexer and the
  // parser hold a view of `name`, which is why it is moved into the template only after they are
  // done.
  TRY_ASSIGN(auto segments, Lexer(name, source).run());
  TRY_ASSIGN(auto body, Parser(name, std::move(segments)).parse());
  auto t = std::make_unique<Template>();
  t->name = std::move(name);
  t->source = std::move(source);
  t->body = std::move(body);
  return t;
}

// ---------------------------------------------------------------- renderer

// The result of evaluating an expression: a value (borrowed from the
// context where possible) or an undefined name, which every use but the
// `defined` and `none` tests refuses.
struct Operand {
  // Null means the value is in `owned`. get() decides at each call instead of storing a pointer to
  // `owned`, so an Operand can be moved without leaving a dangling reference.
  const Value* ref = nullptr;
  Value owned;
  std::string undefined;  // non-empty: what was not found

  static Operand of(Value v) {
    Operand o;
    o.owned = std::move(v);
    return o;
  }
  // The value must outlive the operand. The renderer passes values held by the caller's maps, a
  // loop frame or the template's tree.
  static Operand borrow(const Value& v) {
    Operand o;
    o.ref = &v;
    return o;
  }
  bool is_undefined() const { return !undefined.empty(); }
  const Value& get() const { return ref ? *ref : owned; }
};

// Python's type names, used in error messages. Signed and unsigned integers both end in the
// default case and read as "int".
std::string type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "NoneType";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "str";
    case Value::value_t::array: return "list";
    case Value::value_t::object: return "dict";
    case Value::value_t::number_float: return "float";
    default: return "int";
  }
}

size_t code_points(const std::string& s) {
  size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is two bytes but adds
  // 1. The encoding is not validated.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

class Renderer {
 public:
  Renderer(const Environment& env, const std::vector<const Value*>& frames) : env_(env) {
    for (const Value* f : frames) frames_.push_back({f, -1});
  }

  // Runs for the outer template and again for each include. Output is appended directly, so on
  // failure `out` may hold a partial result; the environment then returns the error instead of the
  // text.
  base::Result<void> render(const Template& t, std::string& out) {
    // The depth is 0 for the outer template, so 32 templates can be open at once: the outer one
    // and 31 nested includes. The next one fails.
    if (depth_ >= kMaxIncludeDepth) {
      return base::fail(base::Error(format("includes nest deeper than {} at template '{}'", kMaxIncludeDepth, t.name)));
    }
    ++depth_;
    const Template* saved = current_;
    // Errors take their template name from here, so it must follow each include and be put back
    // afterwards, even after a failure.
    current_ = &t;
    auto r = render_body(t.body, out);
    current_ = saved;
    --depth_;
    return r;
  }

 private:
  base::Error fault(int line, std::string_view message) const { return error_at(current_->name, line, message); }

  base::Result<void> render_body(const Body& body, std::string& out) {
    for (const Node& n : body) {
      auto r = render_node(n, out);
      if (!r) return r;
    }
    return {};
  }

  base::Result<void> render_node(const Node& n, std::string& out) {
    switch (n.kind) {
      case Node::Kind::Text: out += n.text; return {};
      case Node::Kind::Output: {
        TRY_ASSIGN(auto v, eval(*n.expr));
        auto r = print(v, n.line, out);
        return r;
      }
      case Node::Kind::If:
        for (const auto& [cond, arm] : n.branches) {
          TRY_ASSIGN(auto v, eval(*cond));
          TRY_ASSIGN(auto t, truthy(v, cond->line));
          // Conditions after the first true one are not evaluated, so an undefined name in a later
          // "elif" goes unnoticed until that arm is tried.
          if (t) return render_body(arm, out);
        }
        return render_body(n.body, out);
      case Node::Kind::For: return render_for(n, out);
      case Node::Kind::Include: {
        const Template* included = env_.find(n.text);
        if (!included) return base::fail(fault(n.line, format("template '{}' not found", n.text)));
        // The included template shares the frames and the output string, so it sees the same
        // variables and writes in place.
        return render(*included, out);
      }
    }
    return {};
  }

  // Copies the items first, then renders the body once per item. Lists give their elements,
  // objects their keys and strings their characters; an empty one renders nothing.
  base::Result<void> render_for(const Node& n, std::string& out) {
    TRY_ASSIGN(auto seq, eval(*n.expr));
    if (seq.is_undefined()) return base::fail(fault(n.line, seq.undefined));
    const Value& v = seq.get();
    std::vector<Value> items;
    if (v.is_array()) {
      items.assign(v.begin(), v.end());
    } else if (v.is_object()) {
      for (const auto& item : v.items()) items.emplace_back(item.key());
    } else if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      // Steps by UTF-8 character: from a lead byte it takes the continuation bytes that follow, so
      // "né" yields "n" and "é", not three pieces.
      for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
        items.emplace_back(s.substr(i, len));
        i += len;
      }
    } else {
      return base::fail(fault(n.line, format("'{}' object is not iterable", type_name(v))));
    }
    const int64_t length = static_cast<int64_t>(items.size());
    Value frame = Value::object();
    // Points at a local object, so the frame must be popped on both the error and the normal way
    // out. It carries the current include depth for the `loop` check in lookup().
    frames_.push_back({&frame, depth_});
    for (int64_t i = 0; i < length; ++i) {
      frame[n.text] = std::move(items[static_cast<size_t>(i)]);
      // With three items the first pass has index 1, index0 0, revindex 3, revindex0 2 and first
      // true; the last pass has index 3, revindex 1 and last true.
      frame["loop"] = Value{{"index", i + 1},         {"index0", i},
                            {"revindex", length - i}, {"revindex0", length - i - 1},
                            {"first", i == 0},        {"last", i == length - 1},
                            {"length", length}};
      auto r = render_body(n.body, out);
      if (!r) {
        frames_.pop_back();
        return r;
      }
    }
    frames_.pop_back();
    return {};
  }

  base::Result<void> print(const Operand& o, int line, std::string& out) {
    if (o.is_undefined()) return base::fail(fault(line, o.undefined));
    TRY_ASSIGN(auto s, to_text(o.get(), line));
    out += s;
    return {};
  }

  // str() of a value, as Python prints it; lists and records are refused
  // rather than printed in Python's notation.
  base::Result<std::string> to_text(const Value& v, int line) {
    switch (v.type()) {
      case Value::value_t::string: return v.get<std::string>();
      case Value::value_t::boolean: return std::string(v.get<bool>() ? "True" : "False");
      case Value::value_t::null: return std::string("None");
      case Value::value_t::number_integer:
      case Value::value_t::number_unsigned: return v.dump();
      // Floats end here as well, so printing or joining one is an error.
      default: return base::fail(fault(line, format("cannot print a value of type '{}'", type_name(v))));
    }
  }

  base::Result<bool> truthy(const Operand& o, int line) {
    // An undefined name is an error here, not false, so an optional variable needs "x is defined"
    // before it is used as a condition.
    if (o.is_undefined()) return base::fail(fault(line, o.undefined));
    const Value& v = o.get();
    switch (v.type()) {
      case Value::value_t::null: return false;
      case Value::value_t::boolean: return v.get<bool>();
      case Value::value_t::string: return !v.get_ref<const std::string&>().empty();
      case Value::value_t::array:
      case Value::value_t::object: return !v.empty();
      case Value::value_t::number_float: return v.get<double>() != 0.0;
      default: return v != 0;
    }
  }

  // An included template sees the loop variables of the including one but,
  // as in Jinja, not their `loop`.
  const Value* lookup(const std::string& name) const {
    // Searches from the newest frame outwards, so an inner loop variable hides an outer one, and
    // both hide the caller's values.
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      // A context that is not an object contributes no names and causes no error.
      if (!it->values->is_object()) continue;
      // A loop in the outer template has depth 1. Inside a template it includes the depth is 2, so
      // that frame's `loop` is passed over and the search goes on outwards, possibly to a `loop`
      // supplied by the caller.
      if (name == "loop" && it->depth >= 0 && it->depth != depth_) continue;
      auto found = it->values->find(name);
      if (found != it->values->end()) return &*found;
    }
    return nullptr;
  }

  base::Result<Operand> eval(const Expr& e) {
    switch (e.kind) {
      case Expr::Kind::Literal: return Operand::borrow(e.literal);
      case Expr::Kind::Name: {
        if (const Value* v = lookup(e.name)) return Operand::borrow(*v);
        Operand o;
        // Being undefined is a result at this point, not a failure, so that "x is defined" can
        // still test it. Other uses turn this text into an error.
        o.undefined = format("'{}' is undefined", e.name);
        return o;
      }
      case Expr::Kind::Attr:
      case Expr::Kind::Item: {
        auto subject = eval(*e.args[0]);
        if (!subject) return subject;
        // Only the last step of a path may be missing: "a.b.c is defined" is false when c is
        // absent, but fails when a.b is.
        if (subject->is_undefined()) return base::fail(fault(e.line, subject->undefined));
        std::optional<Operand> key;
        if (e.kind == Expr::Kind::Item) {
          auto k = eval(*e.args[1]);
          if (!k) return k;
          if (k->is_undefined()) return base::fail(fault(e.line, k->undefined));
          key = std::move(*k);
        }
        // A null key tells member() to use the attribute name stored in the expression.
        return member(*subject, e, key ? &key->get() : nullptr);
      }
      case Expr::Kind::List: {
        Value list = Value::array();
        for (const auto& item : e.args) {
          auto v = eval(*item);
          if (!v) return v;
          if (v->is_undefined()) return base::fail(fault(item->line, v->undefined));
          list.push_back(v->get());
        }
        return Operand::of(std::move(list));
      }
      case Expr::Kind::Not: {
        auto v = eval(*e.args[0]);
        if (!v) return v;
        TRY_ASSIGN(auto t, truthy(*v, e.line));
        return Operand::of(!t);
      }
      case Expr::Kind::And:
      case Expr::Kind::Or: {
        auto left = eval(*e.args[0]);
        if (!left) return left;
        TRY_ASSIGN(auto t, truthy(*left, e.line));
        // Returns the deciding operand itself, as Python does: "name or 'none given'" yields the
        // text of `name` when it is not empty. "or" stops at a true left side and "and" at a false
        // one, leaving the right side unevaluated.
        if (t == (e.kind == Expr::Kind::Or)) return left;
        return eval(*e.args[1]);
      }
      case Expr::Kind::Compare: return compare(e);
      case Expr::Kind::Filter: return filter(e);
      case Expr::Kind::Test: {
        auto v = eval(*e.args[0]);
        if (!v) return v;
        bool result = false;
        if (e.name == "defined") result = !v->is_undefined();
        if (e.name == "none") result = !v->is_undefined() && v->get().is_null();
        // Inverts the result for "is not". An undefined name is not none, so "x is none" is false
        // for it and "x is not none" is true.
        return Operand::of(result != e.negated);
      }
    }
    return base::fail(fault(e.line, "unknown expression"));
  }

  // Attribute or item access: records by key, lists by index.
  base::Result<Operand> member(const Operand& subject, const Expr& e, const Value* key) {
    const Value& v = subject.get();
    Operand missing;
    if (key == nullptr || key->is_string()) {
      std::string k = key ? key->get<std::string>() : e.name;
      if (v.is_object()) {
        auto it = v.find(k);
        // Borrows only from a borrowed subject. A temporary one, such as a list literal, dies when
        // eval() returns, so its element is copied. The list cases below follow the same rule.
        if (it != v.end()) return subject.ref ? Operand::borrow(*it) : Operand::of(*it);
      } else if (v.is_array() && key == nullptr && !k.empty() &&
                 k.find_first_not_of("0123456789") == std::string::npos) {
        // Reached for "items.0" but not for items["0"], since a quoted key is looked up in objects
        // only.
        size_t i = std::stoul(k);
        if (i < v.size()) return subject.ref ? Operand::borrow(v[i]) : Operand::of(v[i]);
      }
      missing.undefined = format("'{}' object has no attribute '{}'", type_name(v), k);
      return missing;
    }
    if (key->is_number_integer() && v.is_array()) {
      int64_t i = key->get<int64_t>();
      int64_t size = static_cast<int64_t>(v.size());
      // Negative indexes count from the end: in a list of three, -1 becomes 2, while -4 becomes -1
      // and fails the range check.
      if (i < 0) i += size;
      if (i >= 0 && i < size) {
        size_t at = static_cast<size_t>(i);
        return subject.ref ? Operand::borrow(v[at]) : Operand::of(v[at]);
      }
      // Out of range yields an undefined operand, so "xs[5] is defined" is a valid question. The
      // message shows the index as written, before the adjustment.
      missing.undefined = format("'list object' has no element {}", key->get<int64_t>());
      return missing;
    }
    missing.undefined = format("'{}' object has no item of type '{}'", type_name(v), type_name(*key));
    return missing;
  }

  base::Result<Operand> compare(const Expr& e) {
    std::vector<Operand> values;
    // Evaluates the whole chain before comparing, so an undefined operand at the end is an error
    // even when the first pair is already false.
    for (const auto& arg : e.args) {
      auto v = eval(*arg);
      if (!v) return v;
      if (v->is_undefined()) return base::fail(fault(arg->line, v->undefined));
      values.push_back(std::move(*v));
    }
    std::vector<std::string_view> ops;
    std::string_view rest = e.name;
    // Splits the names joined by the parser: "< notin" gives two operators, and operator i
    // compares values i and i + 1.
    while (!rest.empty()) {
      size_t space = rest.find(' ');
      ops.push_back(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    }
    for (size_t i = 0; i < ops.size(); ++i) {
      TRY_ASSIGN(auto r, compare_pair(values[i].get(), ops[i], values[i + 1].get(), e.line));
      // The first false pair decides, so a type mismatch in a later pair is not reported: "3 < 2 <
      // 'x'" is false.
      if (!r) return Operand::of(false);
    }
    return Operand::of(true);
  }

  base::Result<bool> compare_pair(const Value& a, std::string_view op, const Value& b, int line) {
    if (op == "==") return a == b;
    if (op == "!=") return a != b;
    if (op == "in" || op == "notin") {
      bool found = false;
      if (b.is_array()) {
        for (const auto& item : b) found = found || item == a;
      } else if (b.is_object()) {
        // Membership in an object tests its keys. A left side that is not a string cannot be a
        // key, so the answer is false, not an error.
        found = a.is_string() && b.contains(a.get<std::string>());
      } else if (b.is_string()) {
        if (!a.is_string()) {
          return base::fail(fault(line, format("'in <string>' requires string as left operand, not {}", type_name(a))));
        }
        // For strings this is a substring search, so the empty string is found in every string.
        found = b.get_ref<const std::string&>().find(a.get_ref<const std::string&>()) != std::string::npos;
      } else {
        return base::fail(fault(line, format("argument of type '{}' is not iterable", type_name(b))));
      }
      // Equal for "in" when found and for "notin" when not found.
      return found == (op == "in");
    }
    // Ordering needs two numbers or two strings. Booleans are not JSON numbers, so "true < 2" is
    // refused.
    bool numbers = a.is_number() && b.is_number();
    bool texts = a.is_string() && b.is_string();
    if (!numbers && !texts) {
      return base::fail(
          fault(line, format("'{}' not supported between instances of '{}' and '{}'", op, type_name(a), type_name(b))));
    }
    if (op == "<") return a < b;
    if (op == ">") return a > b;
    if (op == "<=") return a <= b;
    return a >= b;
  }

  base::Result<Operand> filter(const Expr& e) {
    std::vector<Operand> args;
    for (const auto& arg : e.args) {
      auto v = eval(*arg);
      if (!v) return v;
      if (v->is_undefined()) return base::fail(fault(arg->line, v->undefined));
      args.push_back(std::move(*v));
    }
    // args[0] exists because the parser puts the filtered value first, and the vector no longer
    // grows, so the reference stays valid.
    const Value& subject = args[0].get();
    if (e.name == "length") {
      if (subject.is_string()) return Operand::of(static_cast<int64_t>(code_points(subject.get<std::string>())));
      if (subject.is_array() || subject.is_object()) return Operand::of(static_cast<int64_t>(subject.size()));
      return base::fail(fault(e.line, format("object of type '{}' has no len()", type_name(subject))));
    }
    // join
    std::string sep;
    // Without an argument the items are joined with nothing between them. A separator may be any
    // printable value, such as an integer.
    if (args.size() > 1) {
      TRY_ASSIGN(auto s, to_text(args[1].get(), e.line));
      sep = std::move(s);
    }
    if (!subject.is_array()) {
      return base::fail(fault(e.line, format("join needs a list, not '{}'", type_name(subject))));
    }
    std::string text;
    bool first = true;
    for (const auto& item : subject) {
      // Items follow the printing rules, so a nested list or a float fails the whole join. An
      // empty list gives an empty string.
      TRY_ASSIGN(auto s, to_text(item, e.line));
      if (!first) text += sep;
      text += s;
      first = false;
    }
    return Operand::of(std::move(text));
  }

  struct Frame {
    const Value* values;
    int depth;  // include depth of a loop frame; -1 for the caller's maps
  };

  const Environment& env_;
  std::vector<Frame> frames_;
  const Template* current_ = nullptr;
  int depth_ = 0;
};

}  // namespace

// These are defined here because destroying or moving the owned templates needs the complete
// Template type, which this source file defines.
Environment::Environment() = default;
Environment::~Environment() = default;
Environment::Environment(Environment&&) noexcept = default;
Environment& Environment::operator=(Environment&&) noexcept = default;

base::Result<void> Environment::add(std::string name, std::string source) {
  // Refuses a duplicate instead of replacing it, so pointers given out by find() and source() are
  // not invalidated by a later add().
  if (templates_.contains(name)) return base::fail(format("template '{}' is already defined", name));
  TRY_ASSIGN(auto t, parse_template(name, std::move(source)));
  // Runs after parsing has succeeded, so a faulty template leaves the environment unchanged. The
  // name is copied here first because the next line moves it.
  names_.push_back(name);
  templates_.emplace(std::move(name), std::move(t));
  return {};
}

// Null for an unknown name. Otherwise the pointer refers to text owned by the stored template and
// lasts as long as that template does.
const std::string* Environment::source(std::string_view name) const {
  auto it = templates_.find(name);
  return it == templates_.end() ? nullptr : &it->second->source;
}

const Template* Environment::find(std::string_view name) const {
  auto it = templates_.find(name);
  return it == templates_.end() ? nullptr : it->second.get();
}

base::Result<std::string> Environment::render(std::string_view name, const Value& context, const Value* front) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) return base::fail(format("template '{}' not found", name));
  std::vector<const Value*> frames = {&context};
  // Pushed after the context and searched before it, so a name present in both takes its value
  // from `front`.
  if (front) frames.push_back(front);
  std::string out;
  Renderer renderer(*this, frames);
  TRY(renderer.render(*it->second, out));
  return out;
}

// Parses the text afresh on each call and does not register it. It can include templates of this
// environment, but `name` serves only its error messages and cannot be used to include it.
base::Result<std::string> Environment::render_source(std::string_view name, std::string_view source,
                                                     const Value& context, const Value* front) const {
  TRY_ASSIGN(auto t, parse_template(std::string(name), std::string(source)));
  std::vector<const Value*> frames = {&context};
  if (front) frames.push_back(front);
  std::string out;
  Renderer renderer(*this, frames);
  TRY(renderer.render(*t, out));
  return out;
}

}  // namespace tmpl
