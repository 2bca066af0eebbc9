/*
 * Pins the JSON form of the session, network and pairing payloads in both directions. Builders
 * produce an envelope whose compact text must match a literal byte for byte. Literal JSON then
 * goes the other way, from json::parse to a json::Value and from json::from_value to a record,
 * first to check refusal messages and then to check which values fill members that are absent or
 * null. Splitting the reading in two keeps bad JSON in a test apart from a record's refusal. The
 * tests share no mutable state, so their order doesn't matter.
 */
#include <gtest/gtest.h>

#include "ipc/support.hpp"
#include "kiv/ipc/net_payloads.hpp"
#include "kiv/ipc/session_payloads.hpp"

namespace kiv::ipc {
namespace {

using test::bytes;
using test::body_of;

// Two characters plus 62 make 64 hex digits, the text of 32 bytes. The "dialed without op_id" row
// splices it into the expected body, so both sides of that comparison use the same id.
const std::string kNode = "ab" + std::string(62, 'c');

// Comparing text rather than values means that member order, spacing and the choice between null
// and a missing key all count. Empty optionals don't share one form: Spawned.pid and
// SessionInfo.controller_by are written as null, while op_id in NetDialed, node_id_hex in
// NetStatusReply and cut in the stream records are left out. Changing how a member is declared
// therefore changes the bytes a peer sees.
TEST(Payloads, BuildersWriteExactBytes) {
  // Holds a role, not a session id: the "subscribed viewer" row uses it as the outcome and passes
  // 6 as the session id.
  const auto sid = SubscribeOutcome::Viewer;
  const struct {
    // Printed when the row fails; it has no part in the comparison.
    const char* name;
    // Built while the table is initialised, so the builders have all run before the first row is
    // compared.
    Envelope envelope;
    // The envelope's JSON alone. body_of doesn't go through write_frame, so nothing that framing
    // adds belongs here.
    std::string body;
  } cases[] = {
      {"size", size_envelope(1, 24, 80), R"({"protocol_version":1,"kind":"size","payload":{"session_id":1,"rows":24,"cols":80}})"},
      {"output", output_envelope(2, 5, bytes("hi")),
       R"({"protocol_version":1,"kind":"output","payload":{"session_id":2,"seq":5,"data_b64":"aGk="}})"},
      {"applied", applied_envelope(3, 9, true),
       R"({"protocol_version":1,"kind":"applied","payload":{"session_id":3,"op_id":9,"applied_now":true}})"},
      {"viewer evicted", viewer_evicted_envelope(4),
       R"({"protocol_version":1,"kind":"viewer_evicted","payload":{"session_id":4}})"},
      {"displaced", displaced_envelope(5, ""),
       R"({"protocol_version":1,"kind":"displaced","payload":{"session_id":5,"by":""}})"},
      {"subscribed viewer", subscribed_envelope(6, {sid, ""}),
       R"({"protocol_version":1,"kind":"subscribed","payload":{"session_id":6,"role":"viewer"}})"},
      {"subscribed busy", subscribed_envelope(6, {SubscribeOutcome::BusyControlled, "alice"}),
       R"({"protocol_version":1,"kind":"subscribed","payload":{"session_id":6,"role":"busy_controlled","by":"alice"}})"},
      {"subscribed took", subscribed_envelope(7, {SubscribeOutcome::TookControl, "ignored"}),
       R"({"protocol_version":1,"kind":"subscribed","payload":{"session_id":7,"role":"took_control"}})"},
      {"endpoint injected", endpoint_injected_envelope("ep-1", false),
       R"({"protocol_version":1,"kind":"endpoint-injected","payload":{"endpoint":"ep-1","delivered":false}})"},
      {"spawned without pid", record_envelope(kind::Spawned, Spawned{1, std::nullopt}),
       R"({"protocol_version":1,"kind":"spawned","payload":{"session_id":1,"pid":null}})"},
      {"exit", record_envelope(kind::Exit, ExitEvent{2, -1}),
       R"({"protocol_version":1,"kind":"exit","payload":{"session_id":2,"code":-1}})"},
      {"no sessions", record_envelope(kind::SessionsReply, SessionsReply{}),
       R"({"protocol_version":1,"kind":"sessions-reply","payload":{"sessions":[]}})"},
      {"session without controller", record_envelope(kind::SessionsReply, SessionsReply{{SessionInfo{3, "e", 9, {}}}}),
       R"({"protocol_version":1,"kind":"sessions-reply","payload":{"sessions":[{"session_id":3,"endpoint":"e","resume_seq":9,"controller_by":null}]}})"},
      {"error", record_envelope(kind::Error, ErrorEvent{"unknown command kind x"}),
       R"({"protocol_version":1,"kind":"error","payload":{"message":"unknown command kind x"}})"},
      {"brain restarted", record_envelope(kind::BrainRestarted, BrainRestarted{true}),
       R"({"protocol_version":1,"kind":"brain-restarted","payload":{"honored":true}})"},
      {"stream data empty", net_stream_data_envelope(4, 0, {}),
       R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":4,"seq":0,"data_b64":""}})"},
      {"stream data", net_stream_data_envelope(4, 1, bytes("abcd")),
       R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":4,"seq":1,"data_b64":"YWJjZA=="}})"},
      {"stream eof", net_stream_eof_envelope(4, 3),
       R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":4,"next_seq":3}})"},
      {"stream eof of a stream cut short", net_stream_eof_envelope(4, 3, "connection-lost"),
       R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":4,"next_seq":3,"cut":"connection-lost"}})"},
      {"dialed without op_id", net_dialed_envelope(1, kNode, std::nullopt, true, nullptr),
       R"({"protocol_version":1,"kind":"net-dialed","payload":{"conn_id":1,"remote_id_hex":")" + kNode +
           R"(","applied_now":true,"remote_addr":null}})"},
      {"dialed with op_id", net_dialed_envelope(2, "n", 7, false, json::parse(R"({"id":"n","addrs":[]})").value()),
       R"({"protocol_version":1,"kind":"net-dialed","payload":{"conn_id":2,"remote_id_hex":"n","op_id":7,"applied_now":false,"remote_addr":{"id":"n","addrs":[]}}})"},
      {"presence", net_presence_envelope(NetPresenceEvent{0, "connected", 1, "n"}),
       R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"n"}})"},
      {"status disabled", record_envelope(kind::NetStatusReply, NetStatusReply{false, {}, nullptr, 0}),
       R"({"protocol_version":1,"kind":"net-status-reply","payload":{"enabled":false,"addr":null,"conn_count":0}})"},
      {"status enabled", record_envelope(kind::NetStatusReply, NetStatusReply{true, "n", json::Value::object(), 2}),
       R"({"protocol_version":1,"kind":"net-status-reply","payload":{"enabled":true,"node_id_hex":"n","addr":{},"conn_count":2}})"},
      {"stream opened", record_envelope(kind::NetStreamOpened, NetStreamOpened{5, 1, std::nullopt, true}),
       R"({"protocol_version":1,"kind":"net-stream-opened","payload":{"stream_id":5,"conn_id":1,"applied_now":true}})"},
      {"sent", record_envelope(kind::NetSent, NetSent{5, 9, false}),
       R"({"protocol_version":1,"kind":"net-sent","payload":{"stream_id":5,"op_id":9,"applied_now":false}})"},
      {"streams", record_envelope(kind::NetStreamsReply, NetStreamsReply{{NetStreamInfo{1, 2, "n", 0, false, true}}}),
       R"({"protocol_version":1,"kind":"net-streams-reply","payload":{"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"n","next_seq":0,"finished":false,"initiated_locally":true}]}})"},
      {"streams with a refused one",
       record_envelope(kind::NetStreamsReply, NetStreamsReply{{NetStreamInfo{3, 2, "n", 0, true, true, "refused"}}}),
       R"({"protocol_version":1,"kind":"net-streams-reply","payload":{"streams":[{"stream_id":3,"conn_id":2,"remote_id_hex":"n","next_seq":0,"finished":true,"initiated_locally":true,"cut":"refused"}]}})"},
      {"joined", record_envelope(kind::PairJoined, pair_join_succeeded("joined subnet 'lab'")),
       R"({"protocol_version":1,"kind":"pair-joined","payload":{"ok":true,"detail":"joined subnet 'lab'"}})"},
      {"join rate-limited",
       record_envelope(kind::PairJoined, pair_join_failed(PairJoinErrorClass::RateLimited, 30,
                                                          "rate-limited \u2014 retry in 30s")),
       R"({"protocol_version":1,"kind":"pair-joined","payload":{"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited )"
       "\u2014"
       R"( retry in 30s"}})"},
      {"join wrong code", record_envelope(kind::PairJoined, pair_join_failed(PairJoinErrorClass::WrongCode, {}, "x")),
       R"({"protocol_version":1,"kind":"pair-joined","payload":{"ok":false,"class":"wrong-code","detail":"x"}})"},
      {"dial request", record_envelope(kind::NetDial, NetDialReq{nullptr, std::nullopt}),
       R"({"protocol_version":1,"kind":"net-dial","payload":{"addr":null}})"},
      {"send request", record_envelope(kind::NetStreamSend, NetStreamSendReq{1, "", std::nullopt, false}),
       R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":1,"data_b64":"","finish":false}})"},
      {"pair request", record_envelope(kind::PairJoin, PairJoinReq{"lab", "123456", std::nullopt}),
       R"({"protocol_version":1,"kind":"pair-join","payload":{"subnet":"lab","code":"123456"}})"},
  };
  // An envelope that can't be written comes back from body_of as "<unwritable>" and so fails as an
  // ordinary mismatch. EXPECT rather than ASSERT lets the later rows run as well.
  for (const auto& c : cases) EXPECT_EQ(body_of(c.envelope), c.body) << c.name;
}

// These texts are wire values: "rate-limited" and "wrong-code" also stand as the class member in
// the pair-joined bodies above, so rewording one changes the protocol.
TEST(Payloads, PairJoinClassTexts) {
  // Listed by hand, so a new enumerator stays untested until it gets a row here.
  const std::pair<PairJoinErrorClass, const char*> cases[] = {
      {PairJoinErrorClass::NoSeedHolder, "no-seed-holder"}, {PairJoinErrorClass::WrongCode, "wrong-code"},
      {PairJoinErrorClass::RateLimited, "rate-limited"},    {PairJoinErrorClass::UnknownSubnet, "unknown-subnet"},
      {PairJoinErrorClass::ClockSkew, "clock-skew"},        {PairJoinErrorClass::Other, "other"},
  };
  for (const auto& [cls, text] : cases) EXPECT_EQ(pair_join_class_text(cls), text);
}

// The reader's message for a payload, or "" when it reads.
template <class T>
std::string read_error(std::string_view text) {
  // json::parse keeps the last of a repeated key, so a row that repeats a field could not test a
  // duplicate-field refusal through this helper.
  auto value = json::parse(text);
  // The prefix matches no expected message in the table, so a typo in a row's JSON can't pass for
  // the refusal that the row is about.
  if (!value) return "unparsable test input: " + value.error();
  auto r = json::from_value<T>(*value);
  // Mapping success to an empty string lets one message column describe both accepted and refused
  // payloads.
  return r ? std::string() : r.error();
}

// The rows fix the wording and also which complaint wins. A wrong kind of value is an "invalid
// type", while an integer out of range is an "invalid value": rows of 65535 reads as u16 and 65536
// doesn't. A whole number written 1.0 still counts as floating point. InputReq can be a positional
// array with its last two members left off, so [1,"AA=="] reads, [1] is too short and five
// elements are too many. SubscribedReply refuses an array altogether.
TEST(Payloads, ReaderMessages) {
  // Null doesn't stand in for a default: ack, args, env, endpoint, intent and finish may be absent
  // but are refused when null. Other rows show how open a member is: NetDialReq takes the number 1
  // as addr and complains about op_id instead, and the presence kind "renamed" reads, so that kind
  // is plain text and not a closed list.
  const struct {
    // Names the record in a failure message; the type actually read is fixed by the function
    // pointer beside it.
    const char* record;
    // The record type isn't part of read_error's signature, so instantiations for different
    // records share this pointer type and fit in one table. Keep this field in step with the name
    // before it, since nothing checks that they agree.
    std::string (*read)(std::string_view);
    // The payload alone, without the envelope around it.
    const char* payload;
    const char* message;  // "" when the payload reads
  } cases[] = {
      // session records
      {"InputReq", read_error<InputReq>, R"({"session_id":1,"data_b64":"","ack":null})",
       "invalid type: null, expected a boolean"},
      {"InputReq", read_error<InputReq>, R"([1,"AA=="])", ""},
      {"InputReq", read_error<InputReq>, R"([1])", "invalid length 1, expected struct InputReq with 4 elements"},
      {"InputReq", read_error<InputReq>, R"([1,"",null,true,5])", "invalid length 5, expected fewer elements in array"},
      {"InputReq", read_error<InputReq>, R"({"session_id":1.0,"data_b64":""})",
       "invalid type: floating point `1.0`, expected u64"},
      {"SubscribeReq", read_error<SubscribeReq>, R"({"session_id":1})", "missing field `from_seq`"},
      {"SubscribeReq", read_error<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":"Viewer"})",
       "unknown variant `Viewer`, expected one of `viewer`, `control`, `take`"},
      {"SubscribeReq", read_error<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":null})",
       "invalid type: null, expected enum AttachIntent"},
      {"SubscribeReq", read_error<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":["take"]})",
       "invalid type: sequence, expected enum AttachIntent"},
      {"SpawnReq", read_error<SpawnReq>, R"({"program":"sh","rows":65536,"cols":80})",
       "invalid value: integer `65536`, expected u16"},
      {"SpawnReq", read_error<SpawnReq>, R"({"program":"sh","rows":-1,"cols":80})",
       "invalid value: integer `-1`, expected u16"},
      {"SpawnReq", read_error<SpawnReq>, R"({"program":"sh","rows":65535,"cols":80})", ""},
      {"SpawnReq", read_error<SpawnReq>, R"({"program":"sh","rows":1,"cols":1,"args":null})",
       "invalid type: null, expected a sequence"},
      {"SpawnReq", read_error<SpawnReq>, R"({"program":"sh","rows":1,"cols":1,"env":null})",
       "invalid type: null, expected a map"},
      {"SpawnReq", read_error<SpawnReq>, R"({"program":"sh","rows":1,"cols":1,"env":{"A":1}})",
       "invalid type: integer `1`, expected a string"},
      {"SpawnReq", read_error<SpawnReq>, R"({"program":"sh","rows":1,"cols":1,"endpoint":null})",
       "invalid type: null, expected a string"},
      {"ExitEvent", read_error<ExitEvent>, R"({"session_id":1,"code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {"ExitEvent", read_error<ExitEvent>, R"({"session_id":1,"code":-2147483648})", ""},
      {"KillReq", read_error<KillReq>, "null", "invalid type: null, expected struct KillReq"},
      {"KillReq", read_error<KillReq>, "[]", "invalid length 0, expected struct KillReq with 1 element"},
      {"SubscribedReply", read_error<SubscribedReply>, R"({"session_id":1})", "missing field `role`"},
      {"SubscribedReply", read_error<SubscribedReply>, R"({"role":"viewer"})", "missing field `session_id`"},
      {"SubscribedReply", read_error<SubscribedReply>, R"({"session_id":1,"role":"owner"})",
       "unknown variant `owner`, expected one of `controller`, `viewer`, `busy_controlled`, `took_control`"},
      {"SubscribedReply", read_error<SubscribedReply>, R"({"session_id":1,"role":"busy_controlled"})",
       "missing field `by`"},
      {"SubscribedReply", read_error<SubscribedReply>, R"([1,"viewer"])",
       "invalid type: sequence, expected struct SubscribedReply"},
      {"SessionsReply", read_error<SessionsReply>, R"({"sessions":[{"endpoint":"e"}]})", "missing field `session_id`"},
      // network and pairing records
      {"NetStatusReply", read_error<NetStatusReply>, "{}", "missing field `enabled`"},
      {"NetDialReq", read_error<NetDialReq>, R"({"op_id":5})", "missing field `addr`"},
      {"NetDialReq", read_error<NetDialReq>, R"({"addr":1,"op_id":-5})", "invalid value: integer `-5`, expected u64"},
      {"NetStreamSendReq", read_error<NetStreamSendReq>, R"({"stream_id":1,"data_b64":"","finish":null})",
       "invalid type: null, expected a boolean"},
      {"NetSent", read_error<NetSent>, R"({"stream_id":2,"applied_now":true})", "missing field `op_id`"},
      {"NetStreamEof", read_error<NetStreamEof>, "[7]", "invalid length 1, expected struct NetStreamEof with 3 elements"},
      {"NetStreamEof", read_error<NetStreamEof>, "[7,3,0]", "invalid type: integer `0`, expected a string"},
      {"NetStreamEof", read_error<NetStreamEof>, R"([7,3,"reset",0])",
       "invalid length 4, expected fewer elements in array"},
      {"NetStreamEof", read_error<NetStreamEof>, R"("x")", "invalid type: string \"x\", expected struct NetStreamEof"},
      {"NetStreamsReply", read_error<NetStreamsReply>, R"({"streams":null})", "invalid type: null, expected a sequence"},
      {"NetStreamsReply", read_error<NetStreamsReply>, R"({"streams":[{"stream_id":1}]})", "missing field `conn_id`"},
      {"NetStreamsReply", read_error<NetStreamsReply>, "null", "invalid type: null, expected struct NetStreamsReply"},
      {"NetStreamData", read_error<NetStreamData>, "{}", "missing field `stream_id`"},
      {"NetStreamData", read_error<NetStreamData>, R"({"stream_id":"x"})",
       "invalid type: string \"x\", expected u64"},
      {"NetStreamData", read_error<NetStreamData>, R"({"stream_id":-1,"seq":0,"data_b64":""})",
       "invalid value: integer `-1`, expected u64"},
      {"NetStreamData", read_error<NetStreamData>, R"({"stream_id":1.5,"seq":0,"data_b64":""})",
       "invalid type: floating point `1.5`, expected u64"},
      {"NetStreamData", read_error<NetStreamData>, R"({"stream_id":2.0,"seq":0,"data_b64":""})",
       "invalid type: floating point `2.0`, expected u64"},
      {"NetStreamData", read_error<NetStreamData>, R"({"stream_id":18446744073709551615,"seq":0,"data_b64":""})", ""},
      {"NetStreamOpenReq", read_error<NetStreamOpenReq>, R"({"conn_id":3,"op_id":9,"extra":[1,2]})", ""},
      {"NetPresenceEvent", read_error<NetPresenceEvent>, R"({"seq":0,"kind":"connected","conn_id":1})",
       "missing field `remote_id_hex`"},
      {"NetPresenceEvent", read_error<NetPresenceEvent>, R"({"seq":0,"kind":"renamed","conn_id":1,"remote_id_hex":""})",
       ""},
      {"NetPresenceSubscribeReq", read_error<NetPresenceSubscribeReq>, "[]",
       "invalid length 0, expected struct NetPresenceSubscribeReq with 1 element"},
      {"PairJoinReq", read_error<PairJoinReq>, R"({"subnet":"lab"})", "missing field `code`"},
      {"PairJoinReply", read_error<PairJoinReply>, R"({"ok":false,"retry_after_secs":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
  };
  // The payload is printed along with the record name because many rows share a record and the
  // name alone wouldn't identify the row.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.payload), c.message) << c.record << " " << c.payload;
}

// Returns the record that a payload reads as, recording a test failure if it doesn't read. The
// checks are EXPECT because a gtest ASSERT returns without a value and can't be used in a function
// that returns T. The function therefore carries on after a failure, and T must be default
// constructible.
template <class T>
T read_ok(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  // After a failed parse, null is read in its place, so the empty result is never dereferenced.
  auto r = json::from_value<T>(value.value_or(nullptr));
  // error() may be called only when there is no value, hence the test of r inside the message.
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  // After a failed read the caller gets a default record. A caller that expects just that, such as
  // the SessionsReply{} check, would then pass its own comparison, so the EXPECT_TRUE above is
  // what reports the failure.
  return r.value_or(T{});
}

// Most checks compare the whole record, so a member that picks up an unexpected value fails even
// when the payload never mentions it.
TEST(Payloads, DefaultsAndNulls) {
  // An absent ack reads as true, unlike the other flags in this test, which default to false.
  EXPECT_EQ(read_ok<InputReq>(R"({"session_id":1,"data_b64":"AA=="})"), (InputReq{1, "AA==", std::nullopt, true}));
  // A null op_id gives the same empty optional as a missing one, and an explicit false overrides
  // the default of ack.
  EXPECT_EQ(read_ok<InputReq>(R"({"session_id":1,"data_b64":"","op_id":null,"ack":false})"),
            (InputReq{1, "", std::nullopt, false}));
  // The array form fills members by position and gives the same defaults for the missing tail as
  // the keyed form above.
  EXPECT_EQ(read_ok<InputReq>(R"([1,"AA=="])"), (InputReq{1, "AA==", std::nullopt, true}));
  // Without an intent the request asks for Control, not for the weaker Viewer.
  EXPECT_EQ(read_ok<SubscribeReq>(R"({"session_id":1,"from_seq":4,"by":null})"),
            (SubscribeReq{1, 4, AttachIntent::Control, std::nullopt}));
  EXPECT_EQ(read_ok<SubscribeReq>(R"({"session_id":1,"from_seq":4,"intent":"take","by":"me"})"),
            (SubscribeReq{1, 4, AttachIntent::Take, "me"}));
  // The keys arrive in a different order from the members: rows and cols come before program. The
  // absent endpoint becomes an empty string, while the absent cwd stays an empty optional.
  EXPECT_EQ(read_ok<SpawnReq>(R"({"rows":24,"cols":80,"program":"sh"})"),
            (SpawnReq{"sh", {}, 24, 80, "", std::nullopt, {}, std::nullopt}));
  // env is sent as B then A but expected as A then B, so equality must not depend on the order in
  // which the variables arrived.
  EXPECT_EQ(read_ok<SpawnReq>(R"({"program":"sh","rows":1,"cols":2,"env":{"B":"2","A":"1"},"args":["-c"],"cwd":"/"})"),
            (SpawnReq{"sh", {"-c"}, 1, 2, "", "/", {{"A", "1"}, {"B", "2"}}, std::nullopt}));
  EXPECT_EQ(read_ok<ExitEvent>(R"({"session_id":1,"code":-1})"), (ExitEvent{1, -1}));
  // Of the members of SessionInfo, session_id is the one that must be present; the ReaderMessages
  // row without it is refused.
  EXPECT_EQ(read_ok<SessionInfo>(R"({"session_id":3})"), (SessionInfo{3, "", 0, std::nullopt}));
  // A missing list reads as an empty one.
  EXPECT_EQ(read_ok<SessionsReply>("{}"), SessionsReply{});
  // A missing applied_now reads as false, so a peer that leaves it out never claims to have
  // applied the operation.
  EXPECT_EQ(read_ok<AppliedEvent>(R"({"session_id":1,"op_id":2})"), (AppliedEvent{1, 2, false}));
  // The role may come before the session id, an unknown key is skipped, and by isn't needed for
  // took_control.
  EXPECT_EQ(read_ok<SubscribedReply>(R"({"role":"took_control","session_id":9,"junk":[1]})"),
            (SubscribedReply{9, {SubscribeOutcome::TookControl, ""}}));
  // Here by comes before the role that makes it required, so the reader can't decide about by at
  // the moment it meets the key.
  EXPECT_EQ(read_ok<SubscribedReply>(R"({"session_id":9,"by":"x","role":"busy_controlled"})"),
            (SubscribedReply{9, {SubscribeOutcome::BusyControlled, "x"}}));
  // A by sent with a role other than busy_controlled is accepted but dropped, matching the
  // builder, which leaves out the name for TookControl.
  EXPECT_EQ(read_ok<SubscribedReply>(R"({"session_id":9,"role":"controller","by":"x"})"),
            (SubscribedReply{9, {SubscribeOutcome::Controller, ""}}));

  // The absent addr becomes a JSON null value, and node_id_hex becomes an empty optional.
  EXPECT_EQ(read_ok<NetStatusReply>(R"({"enabled":true})"), (NetStatusReply{true, std::nullopt, nullptr, 0}));
  // A null addr counts as present and is kept as a null value; leaving the key out is the "missing
  // field `addr`" refusal in ReaderMessages. For op_id, null means no value.
  auto dial = read_ok<NetDialReq>(R"({"addr":null,"op_id":null})");
  EXPECT_TRUE(dial.addr.is_null());
  EXPECT_FALSE(dial.op_id.has_value());
  // finish defaults to false, so a sender has to ask explicitly for the stream to end.
  EXPECT_EQ(read_ok<NetStreamSendReq>(R"({"stream_id":1,"data_b64":"QQ=="})"),
            (NetStreamSendReq{1, "QQ==", std::nullopt, false}));
  // op_id is required here, unlike in NetStreamSendReq, and its absence is refused in
  // ReaderMessages.
  EXPECT_EQ(read_ok<NetSent>(R"({"stream_id":2,"op_id":7})"), (NetSent{2, 7, false}));
  // Two elements are enough because the third, cut, is optional, although the refusal of "[7]"
  // speaks of 3 elements.
  EXPECT_EQ(read_ok<NetStreamEof>("[7,3]"), (NetStreamEof{7, 3}));
  // With cut present the record says why the stream ended early; without it, as above, the end is
  // an ordinary one.
  EXPECT_EQ(read_ok<NetStreamEof>(R"({"stream_id":7,"next_seq":3,"cut":"reset"})"), (NetStreamEof{7, 3, "reset"}));
  // Positions three and four, op_id and applied_now, are missing and take their defaults.
  EXPECT_EQ(read_ok<NetStreamOpened>("[5,1]"), (NetStreamOpened{5, 1, std::nullopt, false}));
  EXPECT_EQ(read_ok<NetStreamsReply>("{}"), NetStreamsReply{});
  // The two flags default to false, and cut, which the expected value doesn't list, must be empty
  // as well.
  EXPECT_EQ(read_ok<NetStreamInfo>(R"({"stream_id":1,"conn_id":2,"remote_id_hex":"n","next_seq":3})"),
            (NetStreamInfo{1, 2, "n", 3, false, false}));
  // A refusal needs no class, delay or detail to be readable, so code using the reply must cope
  // with ok being false and nothing else being set.
  EXPECT_EQ(read_ok<PairJoinReply>(R"({"ok":false})"), (PairJoinReply{false, std::nullopt, std::nullopt, ""}));
  // A null responder_addr and a missing one, in the next check, must give equal requests.
  EXPECT_EQ(read_ok<PairJoinReq>(R"({"subnet":"s","code":"1","responder_addr":null})"),
            (PairJoinReq{"s", "1", std::nullopt}));
  EXPECT_EQ(read_ok<PairJoinReq>(R"({"subnet":"s","code":"1"})"), (PairJoinReq{"s", "1", std::nullopt}));
  // remote_addr is a JSON value rather than an optional, so its absence shows up as null.
  EXPECT_EQ(read_ok<NetDialed>(R"({"conn_id":1,"remote_id_hex":"n"})"),
            (NetDialed{1, "n", std::nullopt, false, nullptr}));
}

// A record holds just its declared members, so reading a payload and writing it again is not a
// faithful copy. Code that must pass on keys it doesn't know has to keep the json::Value.
TEST(Payloads, UnknownKeysAreDroppedOnRewrite) {
  auto req = read_ok<NetStreamSendReq>(R"({"data_b64":"","zzz":{"a":1},"stream_id":3})");
  // The output follows the record's order, not the input's: stream_id moves to the front, zzz is
  // gone, the empty op_id is omitted and finish appears with its default.
  EXPECT_EQ(*json::write_compact(json::to_value(req)), R"({"stream_id":3,"data_b64":"","finish":false})");
}

}  // namespace
}  // namespace kiv::ipc
