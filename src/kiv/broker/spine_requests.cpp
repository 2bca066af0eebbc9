// The two requests the broker spine answers itself: "sessions" lists the table, "brain-restart" reports
// whether a restart flag was there to set (none ever is).
#include "kiv/broker/requests.hpp"

namespace kiv::broker {

HandlerResult handle_sessions(SessionBroker& broker, NoPayload&, const ClientWriterPtr& writer) {
  std::vector<std::tuple<uint64_t, std::string, OutputLogPtr>> found;
  {
    std::lock_guard lock(broker.sessions->mu);
    for (const auto& [id, e] : broker.sessions->entries) found.emplace_back(id, e.endpoint, e.output_log);
  }
  ipc::SessionsReply reply;
  for (const auto& [id, endpoint, log] : found) {
    std::lock_guard lock(log->mu);
    reply.sessions.push_back(ipc::SessionInfo{id, endpoint, log->resume_seq->load(), controller_by(*log)});
  }
  send_frame(writer, ipc::record_envelope(ipc::kind::SessionsReply, reply));
  return 0;
}

HandlerResult handle_brain_restart(SessionBroker& broker, NoPayload&, const ClientWriterPtr& writer) {
  bool honored = false;
  if (broker.restart_flag) {
    (*broker.restart_flag)->store(true);
    honored = true;
  }
  send_frame(writer, ipc::record_envelope(ipc::kind::BrainRestarted, ipc::BrainRestarted{honored}));
  return 0;
}

}  // namespace kiv::broker
