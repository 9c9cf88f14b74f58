#pragma once
// The update commands: "prepareUpdate" verifies an offer and starts the download of its setup
// program, "installUpdate" hands the prepared update to the updater service, "confirmUpdate" is
// the restarted app's word that the new version runs. Also the "status" command's report that
// the update worker waits for this very caller to exit.

#include <functional>
#include <memory>

#include "common/result.hpp"
#include "pipe/records.hpp"
#include "service/caller_check.hpp"
#include "service/command_context.hpp"
#include "service/dispatcher.hpp"
#include "updater/dispatch.hpp"
#include "updater/download.hpp"
#include "updater/journal.hpp"
#include "updater/manifest.hpp"

namespace ovrim::service {

// What the update handlers use of the system; tests replace parts of it.
struct UpdateCommandDeps {
  updater::UpdaterDeps updater;
  updater::DownloadSettings download;
  // The confirmation of a repaired update (phases rollingBack and repairRequired); without it
  // such a confirmation answers "serviceUnavailable".
  std::function<common::Status(const updater::Journal&, const updater::Manifest&)>
      confirm_repaired_update;
};

// The system's: its service manager, clock and requester check, the fixed download client and
// the installed service program as the worker's source.
UpdateCommandDeps default_update_command_deps();

common::Status handle_prepare_update(const std::shared_ptr<UpdateState>& state,
                                     const pipe::SignedUpdate& offer, const Requester& requester,
                                     const asio::any_io_executor& download_executor,
                                     const UpdateCommandDeps& deps);
common::Status handle_confirm_update(const UpdateState& state, const Requester& requester,
                                     const std::string& version, const UpdateCommandDeps& deps);

// True only while the journal says installing and names this caller: same owner, session and
// pid, and a process start time equal to the one recorded.
bool worker_waits_for_requester(const Requester& requester, const UpdateCommandDeps& deps);

// Installs the three update handlers and the "status" handler with the worker's wait; members of
// `deps.updater` left empty are the system's.
void install_update_handlers(HandlerTable& table, std::shared_ptr<const CommandContext> context,
                             std::shared_ptr<const UpdateCommandDeps> deps);

}  // namespace ovrim::service
