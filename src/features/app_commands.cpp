/*
 * Carries one chosen program from the picker to its restart through a slot that holds the step
 * reached. Picking stores the selection; preparing takes it out, checks it and, if the program is
 * running, stores the instances found; finishing restarts those or lets them go. The order
 * matters: preparing without a selection, or restarting with nothing prepared, answers
 * kMissingSelection. Slow work goes through run_blocking, and its closures hold shared_from_this,
 * so an AppCommands must be owned by a shared_ptr before a command is called.
 */
#include "features/app_commands.hpp"

#include <algorithm>
#include <thread>

#include "host/routing/app_path_check.hpp"
#include "platform/app/app_path_probe.hpp"

namespace ovrim::features {
namespace {

namespace json = common::json;

void reply_null(const shell::InvokeReply& reply) { reply(std::string("null")); }

// A successful reply is JSON text, not a bare string, so a path such as C:\a.exe has to go out in
// quotes with its backslash doubled.
void reply_text(const shell::InvokeReply& reply, std::string_view text) {
  std::string out;
  json::StringWriter w(out);
  w.string(text);
  reply(std::move(out));
}

void reply_error(const shell::InvokeReply& reply, std::string_view word) {
  reply(common::make_error(std::string(word)));
}

// Builds {"operation": "status"}, the request whose answer restart_still_routed examines.
json::Value status_request() {
  json::Object object;
  object.push_back({common::WipingString("operation"), json::Value::make_string("status")});
  return json::Value::make_object(std::move(object));
}

}  // namespace

AppCommands::AppCommands(AppCommandDeps deps) : deps_(std::move(deps)) {
  if (!deps_.run_blocking) {
    // Nobody joins these threads, so each task must own or share what it uses.
    deps_.run_blocking = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  }
}

void AppCommands::record_picked_app(std::optional<std::string> path) {
  if (path) {
    slot_.put(SlotSelected{std::move(*path)});
  } else {
    // A cancelled pick clears the slot as well, so a later prepare cannot act on an earlier
    // choice.
    slot_.put(SlotIdle{});
  }
}

void AppCommands::finish_pick(std::optional<std::string> path, const shell::InvokeReply& reply) {
  // The slot is filled before the reply goes out, so a window that prepares as soon as it gets the
  // path finds its selection. The path is copied here because the reply still needs it.
  record_picked_app(path);
  if (path) {
    reply_text(reply, *path);
  } else {
    reply_null(reply);
  }
}

void AppCommands::pick_app(const json::Value& args, shell::InvokeReply reply) {
  // Any language other than "ru" gets the English texts.
  const bool russian = args.find("language")->as_string() == "ru";
  const auto owner = deps_.host->native_window_handle("settings");
  // A host without native handles shows the picker without an owner; a window that is gone
  // has none to give.
  if (!owner && !deps_.host->window("settings")) {
    reply_error(reply, "not_found");
    return;
  }
  deps_.run_blocking([self = shared_from_this(), owner, russian, reply = std::move(reply)] {
    auto picked = self->deps_.run_picker(owner, russian);
    // Two layers: an error falls through to the native dialog, while a success holding no path
    // means the user cancelled and is final, so no second dialog appears.
    if (picked) {
      self->finish_pick(std::move(*picked), reply);
      return;
    }
    // Whatever went wrong with the picker, the user still gets to choose a program.
    shell::OpenDialogRequest request;
    // The dialog request names its owner by window label, not by the handle used for the picker.
    // Being a file dialog limited to exe files, it offers no choice of folder.
    request.owner_label = "settings";
    request.title = russian ? "Выберите приложение" : "Choose an app";
    request.filter_name = russian ? "Программы" : "Programs";
    request.filter_extensions = {"exe"};
    self->deps_.host->open_file_dialog(request, [self, reply](std::optional<std::string> path) {
      self->finish_pick(std::move(path), reply);
    });
  });
}

common::Result<std::string> AppCommands::app_restart_states(const std::vector<std::string>& added) {
  // Takes the selection out for good, so each pick can be prepared once; a second call without a
  // new pick answers kMissingSelection.
  SlotContent taken = slot_.exchange(SlotIdle{});
  auto* selected = std::get_if<SlotSelected>(&taken);
  if (selected == nullptr) return common::make_error(kMissingSelection);
  const std::string chosen = std::move(selected->path);
  // Resetting the variant destroys what selected points to, so only the moved-out chosen may be
  // used from here on.
  taken = SlotIdle{};
  auto validated = deps_.validate(chosen);
  if (!validated) return std::move(validated).error();
  // Looks for the validated form among the paths the window says it added. Only ASCII case is
  // ignored: C:\App.exe matches c:\app.exe, but a non-ASCII letter must match exactly.
  const bool was_added = std::any_of(added.begin(), added.end(), [&](const std::string& path) {
    return path.size() == validated->size() &&
           platform::equals_ignoring_ascii_case(path, *validated);
  });
  // A program that was not added gets the same word as one that is not running; in both cases the
  // slot stays idle.
  if (!was_added) return std::string("closed");
  // Tested before the search for instances, so a folder is never prepared for a restart.
  if (deps_.is_folder(chosen)) return std::string("folder");
  auto found = deps_.system.find_instances(chosen);
  if (!found) return std::move(found).error();
  if (found->empty()) return std::string("closed");
  // The one outcome that leaves something in the slot for finish_app_restart. The validated path
  // serves the later routing check, the chosen path and the instances the restart itself.
  slot_.put(SlotPrepared{std::move(*validated), chosen, std::move(*found)});
  return std::string("running");
}

void AppCommands::prepare_app_restart(const json::Value& args, shell::InvokeReply reply) {
  // Copied out because the task may run after args is gone.
  std::vector<std::string> added;
  for (const auto& path : args.find("addedPaths")->as_array()) {
    added.emplace_back(path.as_string());
  }
  deps_.run_blocking(
      [self = shared_from_this(), added = std::move(added), reply = std::move(reply)] {
        auto answer = self->app_restart_states(added);
        if (answer) {
          reply_text(reply, *answer);
        } else {
          reply_error(reply, answer.code());
        }
      });
}

void AppCommands::finish_app_restart(const json::Value& args, shell::InvokeReply reply) {
  const auto cancel = make_restart_cancel();
  if (!args.find("restart")->as_bool()) {
    // Declining empties the slot, which releases prepared instances, and raises the cancel flag of
    // a restart already under way. The answer is null even if the slot was idle.
    SlotContent taken = slot_.exchange(SlotIdle{});
    if (auto* restarting = std::get_if<SlotRestarting>(&taken)) restarting->cancel->store(true);
    reply_null(reply);
    return;
  }
  // The same flag goes to the slot here and, through run_restart, to restart_apps; storing true in
  // it is how a later call with restart false asks the work to stop.
  auto prepared = slot_.begin_restart(cancel);
  if (!prepared) {
    reply_error(reply, kMissingSelection);
    return;
  }
  // The prepared handles are move-only; the host's callback must be copyable.
  auto held = std::make_shared<SlotPrepared>(std::move(*prepared));
  // The host's state is fetched before any process is touched, and the answer arrives in a
  // callback, so everything needed later is captured by value or shared.
  deps_.host_call(status_request(), [self = shared_from_this(), held, cancel,
                                     reply](common::Result<json::Value> state) {
    if (!state) {
      reply_error(reply, state.code());
      return;
    }
    // Routing may have changed between preparing and confirming; restarting a program that is no
    // longer routed would disturb it for nothing.
    if (!restart_still_routed(*state, held->validated_path)) {
      reply_error(reply, kRoutingChanged);
      return;
    }
    // Moves the instances out of the shared holder, so the callback can do this only once.
    self->run_restart(std::move(*held), cancel, reply);
  });
}

void AppCommands::run_restart(SlotPrepared prepared, RestartCancel cancel,
                              shell::InvokeReply reply) {
  // Shared again for the same reason as above: run_blocking takes a std::function, which must be
  // copyable.
  auto held = std::make_shared<SlotPrepared>(std::move(prepared));
  deps_.run_blocking([self = shared_from_this(), held, cancel, reply = std::move(reply)] {
    // An empty result means success; otherwise it holds the failure word, which is both recorded
    // and sent to the window.
    const auto failed =
        restart_apps(held->chosen_path, std::move(held->processes), cancel, self->deps_.system);
    if (!failed) {
      reply_null(reply);
      return;
    }
    self->deps_.record_restart_failure(*failed);
    reply_error(reply, *failed);
  });
}

AppCommandDeps system_app_command_deps(shell::WindowHost* host, tray::HostCall host_call,
                                       tray::RuntimeRecords* records) {
  AppCommandDeps deps;
  deps.host = host;
  deps.host_call = std::move(host_call);
  // Holds a raw pointer, as deps.host does, so the host and any records object must outlive these
  // deps. Null records means failures are not recorded.
  deps.record_restart_failure = [records](std::string_view stage) {
    if (records != nullptr) records->record_runtime_event("appRestart", stage, std::nullopt);
  };
  deps.run_picker = [picker = system_picker_system()](std::optional<std::uint64_t> owner,
                                                      bool russian) {
    return run_app_picker(picker, owner, russian);
  };
  deps.validate = [](std::string_view path) { return host::validate_app_path(path); };
  deps.is_folder = [](std::string_view path) {
    // A path that cannot be resolved counts as no folder, so preparing goes on to look for running
    // instances.
    const auto resolved = platform::resolve_final_path(path);
    return resolved && (resolved->attributes & platform::kFileAttributeDirectory) != 0;
  };
  deps.system = system_restart_system();
  return deps;
}

// Each handler shares ownership of the commands object, which keeps it alive as long as the
// feature map holds one of them.
void register_app_commands(tray::DispatcherDeps& deps, std::shared_ptr<AppCommands> commands) {
  deps.features["pick_app"] = [commands](const shell::Caller&, const json::Value& args,
                                         shell::InvokeReply reply) {
    commands->pick_app(args, std::move(reply));
  };
  deps.features["prepare_app_restart"] = [commands](const shell::Caller&, const json::Value& args,
                                                    shell::InvokeReply reply) {
    commands->prepare_app_restart(args, std::move(reply));
  };
  deps.features["finish_app_restart"] = [commands](const shell::Caller&, const json::Value& args,
                                                   shell::InvokeReply reply) {
    commands->finish_app_restart(args, std::move(reply));
  };
}

}  // namespace ovrim::features
