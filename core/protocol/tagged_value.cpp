/*
 * Adapts the base JSON reader to the control protocol by turning its fault codes into decode
 * errors with a message and a text position. The tagged read runs first and yields the end offset
 * of the outer value, which the trailing check then takes to judge the rest of the text. Errors
 * about the tag or the outer type are worded from the node left in the tree, with helpers that
 * quote the value found and list the accepted names.
 */
#include "core/protocol/tagged_value.h"

#include "core/base/json_text.h"

namespace ondix::protocol {
namespace {

// The switch has no default, so a compiler can warn when a new fault lacks a text; the final
// return covers values outside the enumeration.
std::string_view fault_text(json::Fault f) {
  using F = json::Fault;
  switch (f) {
    case F::EofInValue:
      return "EOF while parsing a value";
    case F::EofInObject:
      return "EOF while parsing an object";
    case F::EofInArray:
      return "EOF while parsing a list";
    case F::EofInString:
      return "EOF while parsing a string";
    case F::ExpectedValue:
      return "expected value";
    case F::ExpectedCommaOrBrace:
      return "expected `,` or `}`";
    case F::ExpectedCommaOrBracket:
      return "expected `,` or `]`";
    case F::TrailingComma:
      return "trailing comma";
    case F::KeyNotString:
      return "key must be a string";
    case F::ExpectedColon:
      return "expected `:`";
    case F::ExpectedLiteral:
      return "expected ident";
    case F::InvalidEscape:
      return "invalid escape";
    case F::LoneTrailingSurrogate:
      return "lone trailing surrogate in hex escape";
    case F::LoneLeadingSurrogate:
      return "lone leading surrogate in hex escape";
    case F::InvalidUtf8:
      return "invalid unicode code point";
    case F::ControlCharacter:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case F::InvalidNumber:
      return "invalid number";
    case F::NumberOutOfRange:
      return "number out of range";
    case F::TooDeep:
      return "recursion limit exceeded";
    case F::TrailingCharacters:
      return "trailing characters";
    // Not met here: repeated keys are kept and the caller bounds the size.
    case F::DuplicateKey:
      return "duplicate key";
    case F::TooLarge:
      return "message too large";
  }
  return "invalid JSON";
}

// The position is worked out from the text, so this must be the same text that was read.
DecodeError from_read_error(std::string_view text, const json::ReadError& e) {
  return DecodeError{std::string(fault_text(e.fault)), e.position(text)};
}

}  // namespace

std::variant<OuterValue, DecodeError> read_tagged(std::string_view text, json::Tree& tree,
                                                  std::span<const std::string_view> tags,
                                                  std::string_view tag_key,
                                                  std::string_view enum_name) {
  json::Limits limits;
  // Lets repeated keys through to the record decoder; a repeated tag key still has its own fault
  // below.
  limits.keep_duplicate_keys = true;
  limits.max_size = text.size();  // the caller bounds the message
  auto r = json::read_tagged(text, tree, tags, tag_key, limits);
  if (auto* v = std::get_if<json::Tagged>(&r)) return OuterValue{v->tag, v->array_form, v->end};
  if (auto* e = std::get_if<json::ReadError>(&r)) return from_read_error(text, *e);
  // The third and last alternative: success and read errors have returned above.
  const auto& e = std::get<json::TagError>(r);
  std::string message;
  switch (e.fault) {
    case json::TagFault::NotContainer:
      // The tree must still hold the offending node here, as the message quotes its value.
      message = "invalid type: " + describe(tree, e.node) + ", expected " + std::string(enum_name);
      break;
    case json::TagFault::NotString:
      message = "invalid type: " + describe(tree, e.node) + ", expected variant identifier";
      break;
    case json::TagFault::Unknown:
      // With tags `a` and `b`, a tag "x" gives: unknown variant `x`, expected `a` or `b`.
      message = "unknown variant `" + std::string(tree.str(tree.at(e.node))) + "`, expected " +
                expected_names(tags);
      break;
    case json::TagFault::Missing:
      message = "missing field `" + std::string(tag_key) + "`";
      break;
    case json::TagFault::Repeated:
      message = "duplicate field `" + std::string(tag_key) + "`";
      break;
  }
  return DecodeError{std::move(message), json::position_at(text, e.offset)};
}

std::optional<DecodeError> check_trailing(std::string_view text, std::size_t end) {
  // Only the four whitespace characters of JSON are skipped; a form feed, for example, counts as
  // trailing.
  while (end < text.size() &&
         (text[end] == ' ' || text[end] == '\t' || text[end] == '\n' || text[end] == '\r')) {
    ++end;
  }
  if (end == text.size()) return std::nullopt;
  // One is added so that the column includes the offending character: for "{} x" with end 2, the
  // loop stops at 3 and offset 4 gives column 4.
  return DecodeError{"trailing characters", json::position_at(text, end + 1)};
}

// An empty list gives an empty string.
std::string expected_names(std::span<const std::string_view> names) {
  std::string s;
  if (names.size() > 2) s.append("one of ");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s.append(names.size() == 2 ? " or " : ", ");
    s.push_back('`');
    s.append(names[i]);
    s.push_back('`');
  }
  return s;
}

// Every type but String returns from the switch; a string breaks out and is quoted and escaped
// below.
std::string describe(const json::Tree& t, std::uint32_t node) {
  const json::Node& n = t.at(node);
  switch (n.type) {
    case json::Type::Null:
      return "null";
    case json::Type::Bool:
      return n.b ? "boolean `true`" : "boolean `false`";
    case json::Type::U64:
      // The number is held in a union, so each case must read the member that matches the node's
      // type.
      return "integer `" + std::to_string(n.num.u) + "`";
    case json::Type::I64:
      return "integer `" + std::to_string(n.num.i) + "`";
    case json::Type::F64:
      return "floating point `" + json::describe_f64(n.num.f) + "`";
    case json::Type::Array:
      return "sequence";
    case json::Type::Object:
      return "map";
    case json::Type::String:
      break;
  }
  std::string s = "string \"";
  for (const char ch : t.str(n)) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test below,
    // breaking UTF-8 text into escapes.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        s += "\\\"";
        break;
      case '\\':
        s += "\\\\";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      case 0:
        s += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          s += "\\u{";
          if (c >= 0x10) s += kHex[c >> 4];
          s += kHex[c & 15];
          s += '}';
        } else {
          // Multi-byte UTF-8 sequences pass through here unchanged, byte by byte.
          s += ch;
        }
    }
  }
  s += '"';
  return s;
}

}  // namespace ondix::protocol
