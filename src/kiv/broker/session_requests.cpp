// "spawn", "kill" and "resize", and the exit watcher that reports a child's end to every subscriber and
// removes its session. A session enters the table once its console and output reader run, and leaves it only
// through its exit watcher; the spawning client is its first controller. Once the child has ended, the exit
// watcher hangs the console up (its descriptors close, the reader ends) before it reports the end.
#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/invariant.hpp"
#include "kiv/broker/requests.hpp"
#include "kiv/broker/threads.hpp"
#include "kiv/broker/translation.hpp"

namespace kiv::broker {

namespace {

// How long the exit watcher lets the output reader hand on what the console still holds.
constexpr std::chrono::milliseconds kHangUpDrain{2000};
// How long an ended session stays listed for its subscribers' "exit" at most: past it a client that reads
// that slowly still gets its "exit" last, but the session is no longer listed meanwhile.
constexpr std::chrono::minutes kExitDelivery{2};

void exit_watcher(std::shared_ptr<term::PtySession> pty, uint64_t session_id, OutputLogPtr session,
                  SessionTablePtr sessions) {
  auto code = pty->wait();
  // Processes the child left behind lose the terminal; the output it held goes out before "exit".
  pty->hang_up(kHangUpDrain);
  if (code) {
    auto event = std::make_shared<const ipc::Envelope>(
        ipc::record_envelope(ipc::kind::Exit, ipc::ExitEvent{session_id, static_cast<int32_t>(*code)}));
    // Each subscriber's pumps write "exit" after what is queued for it, so no output follows it; one that joins
    // while the session is still listed gets its replay and then "exit". The session is listed until every
    // "exit" went out: a client that does not read holds only its own, for up to its send timeout.
    session->close_for_exit(std::move(event));
    (void)session->wait_exit_delivered(kExitDelivery);
  }
  // Let go here, with no lock held.
  const std::optional<SessionEntry> removed = sessions->remove(session_id);
  // The translator ends with its session, whatever its worker waits for (a commit may be seconds away).
  if (removed && removed->translator && removed->translator->child) stop_translator(*removed->translator->child);
}

// What of a spawn request cannot reach the system calls as it stands: their strings end at the first NUL, and
// a key with "=" would set another variable. Nothing is started for such a request.
std::optional<std::string> unfit_spawn_text(const ipc::SpawnReq& req) {
  const auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has_nul(req.program)) return "program contains a NUL character";
  for (size_t i = 0; i < req.args.size(); ++i)
    if (has_nul(req.args[i])) return fmt::format("argument {} contains a NUL character", i);
  if (req.cwd && has_nul(*req.cwd)) return "cwd contains a NUL character";
  for (const auto& [key, value] : req.env) {
    if (has_nul(key)) return fmt::format("environment key {} contains a NUL character", debug_quote(key));
    if (key.find('=') != std::string::npos) return fmt::format("environment key {} contains \"=\"", debug_quote(key));
    if (has_nul(value)) return fmt::format("environment value of {} contains a NUL character", debug_quote(key));
  }
  if (req.translation_binary && has_nul(*req.translation_binary)) return "translation_binary contains a NUL character";
  return std::nullopt;
}

}  // namespace

HandlerResult handle_spawn(SessionBroker& broker, ipc::SpawnReq& req, const ClientWriterPtr& writer) {
  if (auto unfit = unfit_spawn_text(req)) return std::unexpected(fmt::format("spawn failed: {}", cut_echo(*unfit)));
  auto pty = term::PtySession::spawn(req.program, req.args, term::term_size(req.rows, req.cols), req.cwd,
                                     req.env);
  if (!pty) return std::unexpected(fmt::format("spawn failed: {}", cut_echo(pty.error().to_string())));
  std::shared_ptr<term::PtySession> console = std::move(*pty);
  const uint64_t session_id = broker.next_session_id.fetch_add(1);
  const std::optional<uint32_t> pid = console->pid();

  auto input = InputWriter::create(console, req.endpoint);
  auto session = std::make_shared<OutputLog>(session_id, broker.output_capacity, req.endpoint, req.rows, req.cols);
  // The spawning client is the first controller.
  (void)session->subscribe(writer, 0, ipc::AttachIntent::Control, std::nullopt);
  session->settle_info();
  auto reader = term::start_output_reader(*console, [session](std::span<const uint8_t> chunk) {
    output_sink(session, chunk);
  });
  if (!reader) return std::unexpected(fmt::format("drain failed: {}", cut_echo(reader.error().to_string())));

  std::optional<TranslationHandle> translator;
  if (req.translation_binary) translator = start_translation(req.endpoint, input, *req.translation_binary);

  broker.sessions->insert(session_id, SessionEntry{req.endpoint, console, std::move(input), std::move(*reader),
                                                   session, std::move(translator)});
  start_thread("exit watcher", [console, session_id, session, sessions = broker.sessions]() mutable {
    exit_watcher(std::move(console), session_id, std::move(session), std::move(sessions));
  });

  send_frame(writer, ipc::record_envelope(ipc::kind::Spawned, ipc::Spawned{session_id, pid}));
  return session_id;
}

HandlerResult handle_kill(SessionBroker& broker, ipc::KillReq& req, const ClientWriterPtr&) {
  if (!broker.sessions->kill(req.session_id)) return std::unexpected(fmt::format("no such session {}", req.session_id));
  return 0;
}

HandlerResult handle_resize(SessionBroker& broker, ipc::ResizeReq& req, const ClientWriterPtr& writer) {
  auto found = broker.sessions->handles(req.session_id);
  if (!found) return std::unexpected(fmt::format("no such session {}", req.session_id));
  if (!found->log->is_controller(writer)) {
    return std::unexpected("resize is controller-exclusive: only the interactive controller may resize");
  }
  if (auto r = found->pty->resize(term::term_size(req.rows, req.cols)); !r) {
    return std::unexpected(fmt::format("resize failed: {}", cut_echo(r.error().to_string())));
  }
  found->log->apply_size(req.rows, req.cols);
  return 0;
}

}  // namespace kiv::broker
