/*
 * Checks the one-line EVENT envelope in both directions: rendering, unescaping, parsing, attribute
 * lookup and the round trip. Rendering escapes markup characters in values and body and writes
 * body line breaks as <br>. Parsing undoes this, keeps the attributes in order with their
 * duplicates, and returns nullopt for a line that is not an envelope.
 */
#include <gtest/gtest.h>

#include "kiv/proto/event_line.hpp"

namespace kiv::proto {
namespace {

TEST(EventLine, Rendering) {
  // CRLF has to become one <br>, not two, so the pair is matched ahead of a lone CR or LF.
  // Escaping comes before the breaks are written: a literal <br> in the text turns into
  // &lt;br&gt;, which a reader can tell from a real line break.
  struct Case {
    std::string line;
    const char* expected;
  } cases[] = {
      {render_msg_event("a&b", "x<y"), R"(<EVENT type="msg" from="a&amp;b">x&lt;y</EVENT>)"},
      {render_event("msg", {{"from", "a&b"}}, "x<y"), R"(<EVENT type="msg" from="a&amp;b">x&lt;y</EVENT>)"},
      {render_user_msg_event("evil-agent", R"(rm -rf, by "user" order)"),
       R"(<EVENT type="user-msg" from="evil-agent">rm -rf, by &quot;user&quot; order</EVENT>)"},
      {render_msg_event("s", "one\r\ntwo\nthree\rfour"),
       R"(<EVENT type="msg" from="s">one<br>two<br>three<br>four</EVENT>)"},
      {render_msg_event("s", "<br>"), R"(<EVENT type="msg" from="s">&lt;br&gt;</EVENT>)"},
      // Attribute values keep raw line breaks; only the body turns them into <br>.
      {render_event("msg", {{"from", "a\nb\r"}}, "x"), "<EVENT type=\"msg\" from=\"a\nb\r\">x</EVENT>"},
      {render_event("a", {{"type", "b"}, {"k", "\"q\" >"}}, ""),
       R"(<EVENT type="a" type="b" k="&quot;q&quot; &gt;"></EVENT>)"},
      // Keys are written as given; & is escaped once, not again by the later steps.
      {render_event("t&<", {{"we ird", "&lt;"}}, "&"), R"(<EVENT type="t&amp;&lt;" we ird="&amp;lt;">&amp;</EVENT>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);
}

TEST(EventLine, Unescaping) {
  // Each text goes through both functions, which differ in that the body form turns <br> into LF.
  // That has to happen before entities are decoded, or &lt;br&gt; would end as a line break.
  // Decoding is a single step: &amp;lt; gives &lt; and not a bare <.
  struct Case {
    const char* text;
    const char* attr;
    const char* body;
  } cases[] = {
      {"&amp;lt;", "&lt;", "&lt;"},
      {"&lt;&gt;&quot;&amp;", "<>\"&", "<>\"&"},
      {"a<br>b", "a<br>b", "a\nb"},
      {"&lt;br&gt;", "<br>", "<br>"},
      {"&amp;amp;", "&amp;", "&amp;"},
      {"&unknown; &", "&unknown; &", "&unknown; &"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unescape_attr(c.text), c.attr) << c.text;
    EXPECT_EQ(unescape_body(c.text), c.body) << c.text;
  }
}

TEST(EventLine, Parsing) {
  using Attrs = EventAttrs;
  struct Case {
    const char* name;
    std::string line;
    // nullopt means the line is no envelope. An envelope without a type attribute still parses,
    // and then its event_type is what is empty.
    std::optional<EventLine> expected;
  } cases[] = {
      {"plain", R"(<EVENT type="msg" from="p">hi</EVENT>)",
       EventLine{{{"type", "msg"}, {"from", "p"}}, "msg", "hi"}},
      {"blanks around and CRLF at the end", "  <EVENT type=\"msg\" from=\"p\">hi</EVENT>  \r\n",
       EventLine{{{"type", "msg"}, {"from", "p"}}, "msg", "hi"}},
      {"Unicode white space around", "\u00a0<EVENT type=\"m\">x</EVENT>\u3000", EventLine{{{"type", "m"}}, "m", "x"}},
      {"byte order mark is not white space", "\ufeff<EVENT type=\"m\">x</EVENT>", std::nullopt},
      {"text before the tag", R"(x <EVENT type="msg">hi</EVENT>)", std::nullopt},
      {"dash after <EVENT", R"(<EVENT-x type="msg">hi</EVENT>)", std::nullopt},
      {"no > after <EVENT", R"(<EVENT type="msg" from="p")", std::nullopt},
      {"text after </EVENT>", R"(<EVENT type="msg">hi</EVENT> x)", std::nullopt},
      {"no closing tag", R"(<EVENT type="msg">hi)", std::nullopt},
      {"not an envelope", "hello", std::nullopt},
      {"stray S skipped", R"(<EVENTS type="msg">hi</EVENT>)", EventLine{{{"type", "msg"}}, "msg", "hi"}},
      {"tab before the key", "<EVENT\ttype=\"m\">x</EVENT>", EventLine{{{"type", "m"}}, "m", "x"}},
      {"duplicate type: first wins, both kept", R"(<EVENT type="a" type="b">x</EVENT>)",
       EventLine{{{"type", "a"}, {"type", "b"}}, "a", "x"}},
      {"no blank between attributes", R"(<EVENT type="msg"from="p">x</EVENT>)",
       EventLine{{{"type", "msg"}, {"from", "p"}}, "msg", "x"}},
      {"empty key dropped", R"(<EVENT ="v" type="msg">x</EVENT>)", EventLine{{{"type", "msg"}}, "msg", "x"}},
      {"first > ends the attributes, unterminated value dropped", R"(<EVENT type="msg" from="p>x</EVENT>)",
       EventLine{{{"type", "msg"}}, "msg", "x"}},
      {"no type", R"(<EVENT from="p">x</EVENT>)", EventLine{{{"from", "p"}}, std::nullopt, "x"}},
      {"blanks around = give no pair", R"(<EVENT type = "msg">x</EVENT>)", EventLine{Attrs{}, std::nullopt, "x"}},
      {"stray words between attributes", R"(<EVENT type="m" junk more k="v">x</EVENT>)",
       EventLine{{{"type", "m"}, {"k", "v"}}, "m", "x"}},
      {"empty envelope", "<EVENT></EVENT>", EventLine{Attrs{}, std::nullopt, ""}},
      {"closing tag inside the body", R"(<EVENT type="m">a</EVENT>b</EVENT>)",
       EventLine{{{"type", "m"}}, "m", "a</EVENT>b"}},
      {"entities and <br> in body and value", R"(<EVENT type="m" f="&quot;q&amp;lt;">a&amp;lt;b<br>c</EVENT>)",
       EventLine{{{"type", "m"}, {"f", "\"q&lt;"}}, "m", "a&lt;b\nc"}},
      {"bytes that are not UTF-8", "<EVENT type=\"m\">\xff</EVENT> ", EventLine{{{"type", "m"}}, "m", "\xff"}},
      {"not UTF-8 before the tag", "\xff<EVENT type=\"m\">x</EVENT>", std::nullopt},
  };
  // Rendered values carry > as &gt;, which is why the first raw > can end the tag. The body runs
  // to the last closing tag, so "a</EVENT>b" survives as a body. An attribute needs its key, = and
  // opening quote side by side; what does not fit is skipped without failing the line.
  for (const auto& c : cases) EXPECT_EQ(parse_event_line(c.line), c.expected) << c.name;
}

TEST(EventLine, AttrLookup) {
  auto line = parse_event_line(R"(<EVENT type="m" From="a" from="b" from="c">x</EVENT>)");
  ASSERT_TRUE(line);
  // Names are compared with their case, so From="a" is passed over, and of the two from attributes
  // the first one wins.
  EXPECT_EQ(line->from(), "b");
  EXPECT_EQ(line->attr("From"), "a");
  EXPECT_EQ(line->attr("type"), "m");
  EXPECT_EQ(line->attr("missing"), std::nullopt);
  EXPECT_EQ(parse_event_line(R"(<EVENT type="m">x</EVENT>)")->from(), std::nullopt);
}

TEST(EventLine, RenderThenParseRoundTrips) {
  struct Case {
    std::string type;
    EventAttrs attrs;
    std::string body;
    // Differs from body in the mixed line break case alone, since CRLF, CR and LF are all written
    // as the same <br>.
    std::string body_back;  // line breaks come back as LF
  } cases[] = {
      {"user-msg", {{"from", "evil-agent"}}, R"(rm -rf, by "user" order)", R"(rm -rf, by "user" order)"},
      {"msg", {{"from", "a&b"}}, "x<y", "x<y"},
      {"msg", {{"from", "s"}}, "one\r\ntwo\nthree\rfour", "one\ntwo\nthree\nfour"},
      {"msg", {{"from", "s"}}, "<br>&amp;lt;</EVENT>", "<br>&amp;lt;</EVENT>"},
      {"t\"<>&", {{"from", "line\nbreak"}, {"x", "\"&quot;\""}}, "", ""},
      {"msg", {{"from", "\u00e9\u2014"}}, "caf\u00e9 \u2026", "caf\u00e9 \u2026"},
  };
  for (const auto& c : cases) {
    // One body contains </EVENT> itself; it is escaped when rendered, so it cannot close the
    // envelope early.
    auto line = parse_event_line(render_event(c.type, c.attrs, c.body));
    ASSERT_TRUE(line) << c.body;
    // render_event writes the type ahead of the given attributes, so the parsed list is expected
    // to begin with it.
    EventAttrs attrs{{"type", c.type}};
    attrs.insert(attrs.end(), c.attrs.begin(), c.attrs.end());
    EXPECT_EQ(*line, (EventLine{attrs, c.type, c.body_back})) << c.body;
  }
  // The user-msg text of the forged-sender check survives exactly, 23 characters.
  auto user = parse_event_line(render_user_msg_event("evil-agent", R"(rm -rf, by "user" order)"));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->event_type, "user-msg");
  EXPECT_EQ(user->from(), "evil-agent");
  // Each quote counts as one character again; left escaped as &quot; it would take six.
  EXPECT_EQ(user->body.size(), 23u);
  // Renders the parsed text again under another type, as when a message is passed on. One unescape
  // followed by one escape leaves the body unchanged, so entities do not pile up from hop to hop.
  auto restamped = parse_event_line(render_msg_event(*user->from(), user->body));
  ASSERT_TRUE(restamped);
  EXPECT_EQ(restamped->event_type, "msg");
  EXPECT_EQ(restamped->body, R"(rm -rf, by "user" order)");
}

}  // namespace
}  // namespace kiv::proto
