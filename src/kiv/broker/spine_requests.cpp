// The two requests the broker spine answers itself: "sessions" lists the table, "brain-restart" reports
// whether a restart flag was there to set (none ever is).
#include "kiv/broker/requests.hpp"

namespace kiv::broker {

HandlerResult handle_sessions(SessionBroker& broker, NoPayload&, const ClientWriterPtr& writer) {
  ipc::SessionsReply reply;
  for (const SessionListing& s : broker.sessions->list()) {
    reply.sessions.push_back(ipc::SessionInfo{s.id, s.endpoint, s.log->resume_seq(), s.log->controller_by()});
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
