#pragma once
// The program's entry: without arguments the process becomes the service; with one verb it does
// that verb once and ends with exit code 0, or 1 after the code word on a line of its own as the
// last output on standard error.

#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "service/cli/console.hpp"
#include "service/cli/setup_journal.hpp"

namespace ovrim::service {

inline constexpr std::string_view kProgramVersion = OVRIM_VERSION;

// What the verbs do.
class TormaneVerbs {
 public:
  virtual ~TormaneVerbs() = default;
  virtual common::Status install() = 0;
  virtual common::Status repair() = 0;
  virtual common::Status uninstall() = 0;
  virtual common::Status prepare_uninstall() = 0;
  virtual common::Status stop_app() = 0;
  virtual common::Result<bool> find_app() = 0;
  virtual common::Status begin_update_repair() = 0;
  virtual common::Status finish_update_repair() = 0;
  virtual common::Status apply_update() = 0;
};

// This machine's verbs.
std::unique_ptr<TormaneVerbs> system_verbs();

// Runs the verb the arguments (at least one, the program name left out) name and gives the exit
// code. The first argument is compared byte for byte; every verb but "--expect-version" must be
// the only argument. For "--install", "--repair" and "--apply-update" (whatever follows them)
// the journal gets "operationStarted" before and "operationFinished" after, with the failure's
// canonical code word.
int run_verbs(const std::vector<std::string>& arguments, TormaneVerbs& verbs, SetupJournal& journal,
              const Console& console);

// The whole program: the process's arguments, the service without them, a verb with them.
int tormane_main(int argc, char** argv);

}  // namespace ovrim::service
