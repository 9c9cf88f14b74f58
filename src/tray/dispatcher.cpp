/*
 * Answers the commands that the app's own pages send to the native side. invoke finds the command
 * in kPageCommands, checks its arguments and then the calling window and origin, and only then
 * acts: through the host object, through a helper here, or through a handler registered in
 * deps_.features. Requests to the host service go through deps_.spawn and are answered later from
 * a callback, while most other commands reply at once. The callbacks hold this, so the dispatcher
 * must outlive the calls in flight.
 */
#include "tray/dispatcher.hpp"

#include <array>
#include <optional>
#include <span>

#include "tray/page_links.hpp"
#include "tray/state_fields.hpp"

namespace ovrim::tray {

namespace json = common::json;

namespace {

// The optional kinds accept a missing argument or null. kValue takes any JSON value, null
// included, but the argument must be there.
enum class Kind { kString, kOptionalString, kOptionalU32, kNumber, kBoolean, kStrings, kValue };

struct Arg {
  std::string_view name;
  Kind kind;
};

// Only the first count entries of args are real; the rest are empty padding.
struct PageCommandSpec {
  std::string_view name;
  std::array<Arg, 4> args;
  std::size_t count;
};

// A command has to be listed here to be handled at all. Entries without a branch in invoke, such
// as "pick_app" or "fit_window", are served by deps_.features under the same name.
constexpr std::array<PageCommandSpec, 15> kPageCommands{{
    {"host_request", {{{"action", Kind::kValue}}}, 1},
    {"track_analytics", {{{"action", Kind::kValue}}}, 1},
    {"save_diagnostics", {{{"language", Kind::kString}}}, 1},
    {"diagnostic_ui_event",
     {{{"event", Kind::kString},
       {"asset", Kind::kOptionalString},
       {"line", Kind::kOptionalU32},
       {"column", Kind::kOptionalU32}}},
     4},
    {"open_surface", {{{"label", Kind::kString}}}, 1},
    {"open_support", {{{"draft", Kind::kString}}}, 1},
    {"open_web_page", {{{"page", Kind::kString}}}, 1},
    {"fit_window", {{{"height", Kind::kNumber}}}, 1},
    {"agent_integration", {{{"target", Kind::kString}, {"operation", Kind::kString}}}, 2},
    {"pick_app", {{{"language", Kind::kString}}}, 1},
    {"prepare_app_restart", {{{"addedPaths", Kind::kStrings}}}, 1},
    {"finish_app_restart", {{{"restart", Kind::kBoolean}}}, 1},
    {"dismiss_popover", {}, 0},
    {"dismiss_onboarding", {}, 0},
    {"quit_app", {}, 0},
}};

bool is_u32(const json::Value& v) { return v.is_unsigned() && v.as_unsigned() <= 0xFFFFFFFFu; }

// Accepts integers and fractions of either sign, unlike is_u32, which takes only whole numbers
// from 0 to 4294967295.
bool is_number(const json::Value& v) {
  return v.type() == json::Type::Unsigned || v.type() == json::Type::Negative ||
         v.type() == json::Type::Float;
}

// A null pointer means the argument was left out. After a true result the matching as_ accessor
// can be used without another type check.
bool fits(const json::Value* v, Kind kind) {
  switch (kind) {
    case Kind::kString:
      return v != nullptr && v->is_string();
    case Kind::kOptionalString:
      return v == nullptr || v->is_null() || v->is_string();
    case Kind::kOptionalU32:
      return v == nullptr || v->is_null() || is_u32(*v);
    case Kind::kNumber:
      return v != nullptr && is_number(*v);
    case Kind::kBoolean:
      return v != nullptr && v->is_bool();
    case Kind::kStrings:
      if (v == nullptr || !v->is_array()) return false;
      // An empty array passes, as there is no item to object to.
      for (const auto& item : v->as_array())
        if (!item.is_string()) return false;
      return true;
    case Kind::kValue:
      return v != nullptr;
  }
  return false;
}

// Empty text counts as an empty object, so commands without arguments need not send one. Only the
// listed arguments are checked; further members are neither refused nor removed. Nullopt covers
// broken JSON, a value that is not an object and an argument of the wrong kind.
std::optional<json::Value> read_args(const PageCommandSpec& spec, std::string_view text) {
  if (text.empty()) text = "{}";
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  for (std::size_t i = 0; i < spec.count; ++i)
    if (!fits(parsed->find(spec.args[i].name), spec.args[i].kind)) return std::nullopt;
  return std::move(parsed).value();
}

std::optional<std::string> optional_string(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return std::string(v->as_string());
}

// The cast keeps the value, because fits has already limited it to 32 bits.
std::optional<std::uint32_t> optional_u32(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return static_cast<std::uint32_t>(v->as_unsigned());
}

// The reply is JSON text, so this is the four letters null and not an empty answer.
void reply_null(const shell::InvokeReply& reply) { reply(std::string("null")); }

void reply_error(const shell::InvokeReply& reply, std::string_view code) {
  reply(common::make_error(std::string(code)));
}

// The origin of an absolute URL: "scheme://authority", or nullopt when it has none.
std::optional<std::string_view> origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  // A scheme starts with a letter; digits, plus, minus and dot are allowed only after it.
  for (std::size_t i = 0; i < scheme_end; ++i) {
    const char c = url[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
  const auto origin = url.substr(0, authority_end);
  if (origin.size() == scheme_end + 3) return std::nullopt;
  // Credentials in the authority would make "own origin" text appear in a foreign URL.
  if (origin.find('@') != std::string_view::npos) return std::nullopt;
  return origin;
}

}  // namespace

// Both the window label and the page's origin must match. The origins are compared byte for byte,
// so a difference in letter case or an explicit port counts as a different origin, and an empty
// own_origin refuses every caller.
bool is_trusted_caller(const shell::Caller& caller, std::string_view own_origin) {
  if (caller.label != "main" && caller.label != "welcome" && caller.label != "settings")
    return false;
  const auto origin = origin_of(caller.url);
  return origin && !own_origin.empty() && *origin == own_origin;
}

bool Dispatcher::trusted(const shell::Caller& caller) const {
  return is_trusted_caller(caller, deps_.host->own_origin());
}

// False means the command is not one of ours and reply was not used. True means the reply has been
// given or handed on to whoever will give it, refusals included.
bool Dispatcher::invoke(const shell::Invocation& call, shell::InvokeReply reply) {
  const PageCommandSpec* spec = nullptr;
  for (const auto& c : kPageCommands)
    if (c.name == call.command) spec = &c;
  if (spec == nullptr) return false;
  auto args = read_args(*spec, call.args_json);
  if (!args) {
    reply_error(reply, kInvalidArguments);
    return true;
  }
  const std::string_view name = spec->name;
  const shell::Caller& caller = call.caller;
  // These three are for the settings window alone, just as "dismiss_onboarding" is for the welcome
  // window; the other commands are open to all three windows.
  const bool settings_only =
      name == "pick_app" || name == "prepare_app_restart" || name == "finish_app_restart";
  if (!trusted(caller) || (settings_only && caller.label != "settings") ||
      (name == "dismiss_onboarding" && caller.label != "welcome")) {
    reply_error(reply, "forbidden");
    return true;
  }
  if (name == "host_request") {
    host_request(*args->find("action"), std::move(reply));
  } else if (name == "track_analytics") {
    track_analytics(*args->find("action"), std::move(reply));
  } else if (name == "diagnostic_ui_event") {
    const std::string_view event = args->find("event")->as_string();
    if (event == "uiReady" || event == "heartbeat" || event == "resourceError" ||
        event == "unhandledRejection") {
      deps_.records->record_ui_heartbeat(event, caller.label);
    } else if (event == "jsError") {
      // Asset, line and column may each be missing or null and are then recorded as absent.
      deps_.records->record_js_error(optional_string(args->find("asset")),
                                     optional_u32(args->find("line")),
                                     optional_u32(args->find("column")));
    } else {
      reply_error(reply, "invalid_request");
      return true;
    }
    reply_null(reply);
  } else if (name == "open_surface") {
    open_surface(caller, args->find("label")->as_string(), std::move(reply));
  } else if (name == "open_support") {
    auto link = support_link(deps_.support_chat_link, args->find("draft")->as_string());
    if (!link) {
      reply_error(reply, link.code());
    } else if (!deps_.host->open_url(*link)) {
      reply_error(reply, "open_failed");
    } else {
      reply_null(reply);
    }
  } else if (name == "open_web_page") {
    auto link = web_page_link(deps_.website, args->find("page")->as_string());
    if (!link) {
      reply_error(reply, "invalid_page");
    } else if (!deps_.host->open_url(*link)) {
      reply_error(reply, "open_failed");
    } else {
      reply_null(reply);
    }
  } else if (name == "dismiss_popover") {
    // From another window nothing is hidden, yet the reply is still null and not an error.
    if (caller.label == "main") {
      if (deps_.hide_main_window) {
        deps_.hide_main_window();
      } else {
        (void)deps_.host->hide("main");
      }
    }
    reply_null(reply);
  } else if (name == "dismiss_onboarding") {
    dismiss_onboarding(std::move(reply));
  } else if (name == "quit_app") {
    quit_app(caller, std::move(reply));
  } else {
    const auto feature = deps_.features.find(name);
    if (feature == deps_.features.end()) {
      reply_error(reply, "unavailable");
    } else {
      feature->second(caller, *args, std::move(reply));
    }
  }
  return true;
}

void Dispatcher::host_request(json::Value action, shell::InvokeReply reply) {
  deps_.spawn([this, action = std::move(action), reply = std::move(reply)]() mutable {
    deps_.host_call(std::move(action), [this, reply](common::Result<json::Value> answer) {
      if (!answer) {
        reply_error(reply, answer.code());
        return;
      }
      // The new state is drawn before the page gets its answer.
      if (deps_.render_state) deps_.render_state(*answer);
      const bool ends = QuitController::ends_the_app(*answer);
      reply(compact_text(*answer));
      // Comes after the reply, so the page has its answer before the app starts to end.
      if (ends && deps_.quit != nullptr) deps_.quit->end_for_host_phase();
    });
  });
}

// Lets through just the two analytics operations. The page is answered before the host is called
// and the host's answer is dropped, so a failed delivery does not reach the page.
void Dispatcher::track_analytics(json::Value action, shell::InvokeReply reply) {
  const auto* operation = action.find("operation");
  if (operation == nullptr || !operation->is_string() ||
      (operation->as_string() != "analyticsInteraction" &&
       operation->as_string() != "analyticsView")) {
    reply_error(reply, "forbidden");
    return;
  }
  reply_null(reply);
  deps_.spawn([this, action = std::move(action)]() mutable {
    deps_.host_call(std::move(action), [](common::Result<json::Value>) {});
  });
}

void Dispatcher::open_surface(const shell::Caller& caller, std::string_view label,
                              shell::InvokeReply reply) {
  if (label != "main" && label != "welcome" && label != "settings") {
    reply_error(reply, "forbidden");
    return;
  }
  // The main window gives way to the surface it opens, so it is hidden first; other callers stay
  // as they are.
  if (caller.label == "main") {
    if (deps_.hide_main_surface) {
      deps_.hide_main_surface(caller.label);
    } else {
      (void)deps_.host->hide("main");
    }
  }
  // The callbacks take precedence where they are set; otherwise the host shows and focuses the
  // window itself.
  if (label == "main" && deps_.show_main_window) {
    deps_.show_main_window();
  } else if (label != "main" && deps_.open_window) {
    deps_.open_window(label);
  } else {
    (void)deps_.host->show(label);
    (void)deps_.host->set_focus(label);
  }
  reply_null(reply);
}

void Dispatcher::dismiss_onboarding(shell::InvokeReply reply) {
  if (deps_.record_onboarding_result) deps_.record_onboarding_result();
  deps_.host->emit("onboarding-dismissed", "null");
  if (deps_.forget_welcome) deps_.forget_welcome();
  // If the window cannot be destroyed, the page gets that error and the host is not told to
  // cancel, although the result is already recorded and the event sent.
  if (auto st = deps_.host->destroy_window("welcome"); !st) {
    reply_error(reply, st.code());
    return;
  }
  deps_.spawn([this] {
    // The text is a fixed, valid object, so the parse result is used without a check.
    deps_.host_call(*json::parse(R"({"operation":"cancelOnboarding"})"),
                    [this](common::Result<json::Value> answer) {
                      if (answer && deps_.render_state) deps_.render_state(*answer);
                    });
  });
  reply_null(reply);
}

void Dispatcher::quit_app(const shell::Caller& caller, shell::InvokeReply reply) {
  if (caller.label == "main" && deps_.hide_main_surface) {
    deps_.hide_main_surface(caller.label);
  } else {
    (void)deps_.host->hide(caller.label);
  }
  // Replies before exit, since the page could not be answered afterwards.
  reply_null(reply);
  deps_.host->exit(0);
}

}  // namespace ovrim::tray
