/*
 * Pins down which texts become which message kinds, where the nesting limit falls and what
 * survives of a raw request. Kinds are compared by variant index, so reordering the alternatives
 * of PageMessage changes the numbers expected here. The tests share no state.
 */
#include "shell/page_message.h"

#include <gtest/gtest.h>

#include <string>

namespace ondix::shell {
namespace {

// nested(2) gives [[]], so the depth equals levels.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(PageMessage, ReadsCallsOperationsAndWindowMessages) {
  struct Row {
    const char* text;
    std::size_t kind;  // index in PageMessage
  };
  // The rows with an id of -1 or 1.5 end at 0 because the id must be unsigned and they have no
  // janela key to fall back on. The row with cmd and janela but no id ends at 3.
  const Row rows[] = {
      {R"({"id":1,"cmd":"ox_estado","args":{"a":1}})", 1},
      {R"({"id":2,"cmd":"ox_estado"})", 1},
      {R"({"id":2,"cmd":"ox_estado","args":null})", 1},
      {R"({"id":-1,"cmd":"ox_estado"})", 0},
      {R"({"id":1.5,"op":"app.versao"})", 0},
      {R"({"id":3,"op":"app.versao"})", 2},
      {R"({"janela":"foco"})", 3},
      {R"({"cmd":"ox_estado","janela":"foco"})", 3},
      {R"([{"id":1,"cmd":"x"}])", 0},
      {R"({"id":1,"cmd":"x")", 0},
      {"", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(read_page_message(r.text).index(), r.kind) << r.text;

  auto call = std::get<PageCall>(read_page_message(R"({"id":7,"cmd":"ox_x"})"));
  EXPECT_EQ(call.id, 7u);
  EXPECT_EQ(call.command, "ox_x");
  EXPECT_EQ(call.args, Json::object());
}

TEST(PageMessage, DeepNestingIsRefusedBeforeAnyoneWalksIt) {
  // 200,000 levels would overflow the stack of whatever copies or writes the arguments.
  const std::string deep = R"({"id":1,"cmd":"ox_x","args":)" + nested(200'000) + "}";
  EXPECT_TRUE(std::holds_alternative<std::monostate>(read_page_message(deep)));
  EXPECT_FALSE(raw_call_payload("application/json", nested(200'000), {}).has_value());

  // The limit counts the message's own object.
  const std::string at_limit =
      R"({"id":1,"cmd":"ox_x","args":)" + nested(kMaxPageNesting - 1) + "}";
  // 127 arrays inside the message's own object make 128 levels, just allowed; the next case has
  // 129.
  EXPECT_TRUE(std::holds_alternative<PageCall>(read_page_message(at_limit)));
  const std::string past = R"({"id":1,"cmd":"ox_x","args":)" + nested(kMaxPageNesting) + "}";
  EXPECT_TRUE(std::holds_alternative<std::monostate>(read_page_message(past)));
  // A raw body has no enclosing object, so all 128 levels are left for the arguments.
  EXPECT_TRUE(raw_call_payload("application/json", nested(kMaxPageNesting), {}).has_value());
}

TEST(PageMessage, RawBodiesKeepTheirHeadersButNeverTheCookie) {
  auto json = raw_call_payload("application/json; charset=utf-8", R"({"a":1})", {});
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(std::get<Json>(*json), Json({{"a", 1}}));
  EXPECT_FALSE(raw_call_payload("application/json", "{", {}).has_value());

  // The explicit length 2 keeps the leading zero byte, at which a plain C string would end.
  auto raw = raw_call_payload(
      "application/octet-stream", std::string("\0\1", 2),
      {{"Content-Type", "application/octet-stream"}, {"COOKIE", "ox=segredo"}, {"X-Ox-Lote", "3"}});
  ASSERT_TRUE(raw.has_value());
  const auto& body = std::get<RawBody>(*raw);
  EXPECT_EQ(body.bytes, std::string("\0\1", 2));
  EXPECT_EQ(body.header("cookie"), nullptr);
  ASSERT_NE(body.header("x-ox-lote"), nullptr);
  EXPECT_EQ(*body.header("x-ox-lote"), "3");
  // Three headers went in; the content type and the custom one are left once the cookie is
  // dropped.
  EXPECT_EQ(body.headers.size(), 2u);
}

TEST(PageMessage, WindowMessages) {
  EXPECT_TRUE(std::holds_alternative<WindowLeaving>(read_window_message({{"janela", "fechando"}})));
  auto focus = read_window_message({{"janela", "foco"}});
  ASSERT_TRUE(std::holds_alternative<WindowEvent>(focus));
  EXPECT_EQ(std::get<WindowEvent>(focus).kind, WindowEvent::Kind::focused);
  auto moved = read_window_message({{"janela", "movida"}, {"x", -20}, {"y", 40}});
  ASSERT_TRUE(std::holds_alternative<WindowEvent>(moved));
  EXPECT_EQ(std::get<WindowEvent>(moved).x, -20);
  EXPECT_EQ(std::get<WindowEvent>(moved).y, 40);
  // In turn: a fractional x, a missing y, a kind that is no string, an unknown kind, and a value
  // that is no object.
  for (const Json& ignored :
       {Json{{"janela", "movida"}, {"x", 1.5}, {"y", 2}}, Json{{"janela", "movida"}, {"x", 1}},
        Json{{"janela", 3}}, Json{{"janela", "outra"}}, Json::array()})
    EXPECT_TRUE(std::holds_alternative<std::monostate>(read_window_message(ignored)))
        << ignored.dump();
}

}  // namespace
}  // namespace ondix::shell
