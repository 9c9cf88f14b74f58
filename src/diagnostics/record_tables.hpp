#pragma once
// The fixed vocabularies a diagnostic record may carry. Every lookup is an exact, case-sensitive
// byte comparison; a word outside its table never reaches a record as itself.

#include <optional>
#include <span>
#include <string_view>

namespace ovrim::diagnostics {

inline constexpr std::string_view kUnknownWord = "unknown";

// The stage word the desktop shell records with "startupCheckpoint" once its window framework is
// ready. One constant, so the shell's record and the allowlist cannot drift apart.
inline constexpr std::string_view kFrameworkReadyStage = "frameworkReady";

// The 36 event names.
std::span<const std::string_view> event_names();
// The 307 words allowed under "action", "phase", "code", "field", "stage" and "outcome".
std::span<const std::string_view> token_words();
// The four back-end names, including the service journal's names of the routing core's two
// WireGuard back ends.
std::span<const std::string_view> backend_names();
// The six component names.
std::span<const std::string_view> component_names();

bool is_event_name(std::string_view text);
bool is_token_word(std::string_view text);
bool is_component_name(std::string_view text);

// The text when it is one of the four back-end names, else "unknown".
std::string_view allowed_backend(std::string_view text);

// The longest asset name: "index-" ... ".js".
inline constexpr std::size_t kMaxAssetBytes = 79;
// The text when it names one of the pages' script bundles: "index-" + letters, digits, ".", "_"
// or "-" + ".js", at most kMaxAssetBytes bytes.
std::optional<std::string_view> allowed_asset(std::string_view text);

}  // namespace ovrim::diagnostics
