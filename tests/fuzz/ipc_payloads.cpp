// Every session and network payload reader of the IPC link: the first byte picks the record, the rest is
// the payload's JSON text. A payload that reads must write and read back to the same record.
#include <functional>

#include "fuzz_check.hpp"
#include "kiv/ipc/net_payloads.hpp"
#include "kiv/ipc/session_payloads.hpp"
#include "kiv/json/record.hpp"

namespace {

using namespace kiv;

template <class T>
void round_trip(std::string_view text) {
  auto record = json::from_text<T>(text);
  if (!record) {
    FUZZ_CHECK(!record.error().empty());
    return;
  }
  const json::Value written = json::to_value(*record);
  auto again = json::from_value<T>(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *record);
  // What the writer wrote is text the strict reader takes (senders' frames go through it).
  auto compact = json::write_compact(written);
  FUZZ_CHECK(compact.has_value());
  auto reread = json::from_text<T>(*compact);
  FUZZ_CHECK(reread.has_value() && *reread == *record);
}

using Reader = void (*)(std::string_view);
constexpr Reader kReaders[] = {
    // session side
    round_trip<ipc::SpawnReq>, round_trip<ipc::InputReq>, round_trip<ipc::ResizeReq>, round_trip<ipc::KillReq>,
    round_trip<ipc::UnsubscribeReq>, round_trip<ipc::SubscribeReq>, round_trip<ipc::EndpointInputReq>,
    round_trip<ipc::Spawned>, round_trip<ipc::ExitEvent>, round_trip<ipc::SizeEvent>, round_trip<ipc::ErrorEvent>,
    round_trip<ipc::OutputEvent>, round_trip<ipc::AppliedEvent>, round_trip<ipc::SessionInfo>, round_trip<ipc::SessionsReply>,
    round_trip<ipc::DisplacedEvent>, round_trip<ipc::ViewerEvictedEvent>, round_trip<ipc::EndpointInjected>,
    round_trip<ipc::BrainRestarted>, round_trip<ipc::SubscribeOutcome>, round_trip<ipc::SubscribedReply>,
    round_trip<ipc::Hello>, round_trip<ipc::Envelope>,
    // network side
    round_trip<ipc::NetStatusReply>, round_trip<ipc::NetDialReq>, round_trip<ipc::NetDialed>,
    round_trip<ipc::NetStreamOpenReq>, round_trip<ipc::NetStreamOpened>, round_trip<ipc::NetStreamSendReq>,
    round_trip<ipc::NetSent>, round_trip<ipc::NetStreamSubscribeReq>, round_trip<ipc::NetStreamData>,
    round_trip<ipc::NetStreamEof>, round_trip<ipc::NetStreamInfo>, round_trip<ipc::NetStreamsReply>,
    round_trip<ipc::NetPresenceSubscribeReq>, round_trip<ipc::NetPresenceEvent>, round_trip<ipc::PairJoinReq>,
    round_trip<ipc::PairJoinReply>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr size_t n = sizeof(kReaders) / sizeof(kReaders[0]);
  kReaders[data[0] % n](fuzz::as_text(data + 1, size - 1));
  return 0;
}
