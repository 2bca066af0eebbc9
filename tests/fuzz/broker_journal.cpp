// The effect journal's replay: the input as a journal file. Replay must give what a plain walk over
// parse_effect_key's whole lines (each with its line end) gives (DONE moves a key from in flight to applied,
// PENDING of an applied key is ignored), never a key in both sets; non-UTF-8 files are refused; every line the
// journal writes parses back.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/broker/effect_journal.hpp"

using namespace kiv;
namespace fs = std::filesystem;

namespace {

// One file per process, removed when the process ends.
struct JournalFile {
  fs::path path = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                  ("kiv-fuzz-journal-" + std::to_string(::getpid()));
  ~JournalFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};
JournalFile journal;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  {
    std::ofstream out(journal.path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto sets = broker::replay_journal(journal.path);
  FUZZ_CHECK(sets.has_value() == is_valid_utf8(text));
  if (sets) {
    broker::JournalSets model;
    std::string_view rest = text;
    while (!rest.empty()) {
      const size_t lf = rest.find('\n');
      if (lf == std::string_view::npos) break;  // a line without its end is a torn write, no record
      const auto line = rest.substr(0, lf);
      rest = rest.substr(lf + 1);
      auto parsed = broker::parse_effect_key(line);
      if (!parsed) continue;
      if (parsed->record == broker::JournalRecord::Done) {
        model.in_flight.erase(parsed->key);
        model.applied.insert(parsed->key);
      } else if (!model.applied.contains(parsed->key)) {
        model.in_flight.insert(parsed->key);
      }
    }
    FUZZ_CHECK(sets->applied == model.applied);
    FUZZ_CHECK(sets->in_flight == model.in_flight);
    for (const auto& key : sets->in_flight) FUZZ_CHECK(!sets->applied.contains(key));
  }

  // The lines the journal writes, from numbers taken out of the input.
  if (size >= 16) {
    uint64_t scope = 0, op = 0;
    for (int i = 0; i < 8; ++i) scope = scope << 8 | data[i], op = op << 8 | data[8 + i];
    const auto kind = broker::effect_kind_name(static_cast<broker::EffectKind>(data[0] % 5));
    auto pending = broker::parse_effect_key("PENDING " + std::to_string(scope) + " " + std::to_string(op) + " " +
                                            std::string(kind));
    FUZZ_CHECK(pending && pending->record == broker::JournalRecord::Pending);
    FUZZ_CHECK(pending->key == (broker::EffectKey{scope, op}));
    auto done = broker::parse_effect_key("DONE " + std::to_string(scope) + " " + std::to_string(op));
    FUZZ_CHECK(done && done->record == broker::JournalRecord::Done && done->key == pending->key);
  }
  return 0;
}
