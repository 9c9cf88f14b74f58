/*
 * Carries out the skill verbs for a target and wraps the outcome as a command-line reply.
 * install_skill is the gate: it resolves the folder and lets install or remove touch it only when
 * it is absent or its receipt checks out. Both then finish by calling skill_status, so the answer
 * describes what is on disk afterwards, not what was attempted.
 */
#include "cli/skill_command.hpp"

#include <cstdlib>
#include <span>

#include "cli/cli_internal.hpp"
#include "platform/files.hpp"
#include "platform/nofollow_files.hpp"

namespace ovrim::cli {

namespace fs = std::filesystem;
namespace json = common::json;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

common::Result<json::Value> install(const SkillPlace& place, std::string_view target,
                                    const fs::path& folder, const fs::path& executable) {
  // Creates the skill folder along with "agents", which has to exist before agents/openai.yaml can
  // be written; folders already there are no error.
  std::error_code ec;
  fs::create_directories(join_relative(folder, "agents"), ec);
  if (ec) return storage_unavailable();
  // The receipt is computed from the same bytes that are written below, so its digests describe
  // exactly this set of files.
  const SkillFiles files = skill_files(executable);
  const std::string receipt = write_receipt_json(receipt_for(files));
  for (const auto& [name, bytes] : files) {
    if (!platform::write_atomic(join_relative(folder, name), bytes_of(bytes))) {
      return storage_unavailable();
    }
  }
  // Last: a receipt exists only once every file it names was written.
  if (!platform::write_atomic(join_relative(folder, kReceiptName), bytes_of(receipt))) {
    return storage_unavailable();
  }
  return skill_status(place, target, executable);
}

common::Result<json::Value> remove(const SkillPlace& place, std::string_view target,
                                   const fs::path& folder, const fs::path& executable) {
  for (std::string_view name :
       {std::string_view("SKILL.md"), std::string_view("agents/openai.yaml"),
        std::string_view("command.txt"), kReceiptName}) {
    if (!platform::remove_file(join_relative(folder, name))) return storage_unavailable();
  }
  // Only when empty: files the user added keep the folder.
  std::error_code ignored;
  // "agents" goes first, since the parent cannot be empty while it is there.
  fs::remove(join_relative(folder, "agents"), ignored);
  fs::remove(folder, ignored);
  return skill_status(place, target, executable);
}

}  // namespace

common::Result<json::Value> install_skill(const common::Result<fs::path>& home,
                                          const std::optional<fs::path>& codex_home,
                                          std::string_view verb, std::string_view target,
                                          const common::Result<fs::path>& executable) {
  if (!home) return common::make_error("home_unavailable");
  if (!executable) return executable.error();
  const SkillPlace place{*home, codex_home};
  // Answered before the receipt check below, so a modified folder is reported as a status rather
  // than refused with an error.
  if (verb == "status") return skill_status(place, target, *executable);
  const auto folder = skill_dir(*home, target);
  if (!folder) return common::make_error("invalid_arguments");
  const bool present = platform::read_path_attributes(*folder).ok();
  // With nothing in our own folder, a skill in one of the places codex_skill_dir knows blocks both
  // install and remove.
  if (target == "codex" && !present && codex_skill_dir(place)) {
    return common::make_error(kSkillConflict);
  }
  // Applies to reinstalling as well as removing: a folder with a changed file, or without a
  // receipt, gives the conflict code and stays untouched.
  if (present) {
    if (const auto receipt = read_receipt(*folder); !receipt) return receipt.error();
  }
  if (verb == "install") return install(place, target, *folder, *executable);
  if (verb == "remove") {
    if (!present) return skill_status(place, target, *executable);
    return remove(place, target, *folder, *executable);
  }
  return common::make_error("invalid_arguments");
}

AgentReply verb_reply(common::Result<json::Value> answer, std::string_view verb) {
  if (!answer) return failure_result(answer.code(), json::Value());
  return success_result(verb, std::move(*answer));
}

std::optional<fs::path> codex_home_variable() {
#ifdef _WIN32
  const wchar_t* value = ::_wgetenv(L"CODEX_HOME");
#else
  const char* value = std::getenv("CODEX_HOME");
#endif
  if (value == nullptr) return std::nullopt;
  return fs::path(value);
}

}  // namespace ovrim::cli
