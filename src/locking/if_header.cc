/*
 * Turns an If header value into condition lists in one left-to-right pass. The Tokenizer cuts off
 * one token per call; ParseIfHeader chooses the untagged or tagged form by the first token, then
 * hands each list to ReadList once its "(" is consumed. Token texts are views into the input and
 * are copied into strings only when a list or condition stores them.
 */
#include "locking/if_header.h"

#include "gateway/field_text.h"

namespace folvane {
namespace {

enum class TokenKind {
  End,
  Not,
  Word,
  Angle,   // <...>
  Square,  // [...]
  Open,    // (
  Close,   // )
  // A lone ">" or "]", or a "<" or "[" without its closing bracket: valid
  // nowhere, so the grammar refuses it wherever it stands.
  Invalid,
};

struct Token {
  TokenKind kind = TokenKind::End;
  std::string_view text;
};

bool IsDelimiter(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view in) : in_(in) {}

  Token Next() {
    while (!in_.empty() && (in_[0] == ' ' || in_[0] == '\t')) {
      in_.remove_prefix(1);
    }
    if (in_.empty()) return {TokenKind::End, {}};
    char c = in_[0];
    if (c == '<' || c == '[') {
      // The first closing bracket ends the token and other delimiters inside are plain text: "<a
      // (b>" gives "a (b".
      size_t close = in_.find(c == '<' ? '>' : ']', 1);
      // Nothing is consumed here, so another call would give Invalid again; the callers give up at
      // the first one.
      if (close == std::string_view::npos) return {TokenKind::Invalid, {}};
      Token t{c == '<' ? TokenKind::Angle : TokenKind::Square,
              in_.substr(1, close - 1)};
      in_.remove_prefix(close + 1);
      return t;
    }
    if (IsDelimiter(c)) {
      in_.remove_prefix(1);
      if (c == '(') return {TokenKind::Open, {}};
      if (c == ')') return {TokenKind::Close, {}};
      return {TokenKind::Invalid, {}};
    }
    size_t end = 0;
    while (end < in_.size() && !IsDelimiter(in_[end])) ++end;
    std::string_view word = in_.substr(0, end);
    in_.remove_prefix(end);
    // Matches the whole word and its case: "not" is a state token, while "Not<a>" still splits
    // into Not and Angle.
    return {word == "Not" ? TokenKind::Not : TokenKind::Word, word};
  }

 private:
  std::string_view in_;
};

// A list: "(" was just read; reads conditions up to and including ")".
bool ReadList(Tokenizer& tokens, std::string_view tag, IfHeader* out) {
  ConditionList list;
  list.resource_tag = std::string(tag);
  for (;;) {
    Token t = tokens.Next();
    if (t.kind == TokenKind::Close) {
      // Refuses "()", so a stored list has at least one condition.
      if (list.conditions.empty()) return false;
      out->lists.push_back(std::move(list));
      return true;
    }
    IfCondition cond;
    if (t.kind == TokenKind::Not) {
      cond.negated = true;
      // Only one Not is taken; a second one, or a ")" here, reaches the else branch and fails the
      // list.
      t = tokens.Next();
    }
    if (t.kind == TokenKind::Word || t.kind == TokenKind::Angle) {
      cond.state_token = std::string(t.text);
    } else if (t.kind == TokenKind::Square) {
      cond.entity_tag = std::string(t.text);
    } else {
      return false;
    }
    list.conditions.push_back(std::move(cond));
  }
}

}  // namespace

std::optional<IfHeader> ParseIfHeader(std::string_view value) {
  Tokenizer tokens(TrimUnicodeSpace(value));
  IfHeader header;
  Token first = tokens.Next();
  if (first.kind == TokenKind::Open) {
    // Untagged: lists only, up to the end.
    if (!ReadList(tokens, "", &header)) return std::nullopt;
    for (;;) {
      Token t = tokens.Next();
      if (t.kind == TokenKind::End) return header;
      // A resource tag can't follow untagged lists: "(<a>) <u> (<b>)" is refused.
      if (t.kind != TokenKind::Open || !ReadList(tokens, "", &header)) {
        return std::nullopt;
      }
    }
  }
  if (first.kind != TokenKind::Angle) return std::nullopt;
  // Tagged: each resource tag is followed by one or more lists.
  std::string_view tag = first.text;
  if (tokens.Next().kind != TokenKind::Open) return std::nullopt;
  if (!ReadList(tokens, tag, &header)) return std::nullopt;
  for (;;) {
    Token t = tokens.Next();
    if (t.kind == TokenKind::End) return header;
    if (t.kind == TokenKind::Angle) {
      // The tag stays in force until the next one: "<u> (<a>) (<b>) <v> (<c>)" gives lists tagged
      // u, u and v.
      tag = t.text;
      if (tokens.Next().kind != TokenKind::Open) return std::nullopt;
    } else if (t.kind != TokenKind::Open) {
      return std::nullopt;
    }
    if (!ReadList(tokens, tag, &header)) return std::nullopt;
  }
}

}  // namespace folvane
