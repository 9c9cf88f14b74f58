/*
 * Handles the text side of the setup: it splits the program name from the command line, looks for
 * a silent switch, names the setup folder, writes its access list and picks the box texts. The
 * command-line functions share scan(), which decodes UTF-8 and measures either leading white space
 * or a word, so both split text by the same rule. Apart from the constant texts, no state is kept
 * between calls.
 */
#include "bootstrap/setup_text.hpp"

#include "common/apps/unicode_lower.hpp"

namespace ovrim::bootstrap {

namespace {

// The length of the white space at the start of well-formed UTF-8 text, or of the text up to its
// first white space when `until_white` is set. Nothing for malformed text.
std::optional<std::size_t> scan(std::string_view text, bool until_white) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto decoded = app_paths::decode_utf8(text.substr(at));
    if (!decoded) return std::nullopt;
    // One comparison serves both modes: for "ab c" the word mode stops at 2 and the white-space
    // mode at 0.
    if (app_paths::is_unicode_white_space(decoded->code_point) == until_white) break;
    at += decoded->length;
  }
  return at;
}

std::optional<std::string_view> trim_leading(std::string_view text) {
  const auto white = scan(text, false);
  if (!white) return std::nullopt;
  return text.substr(*white);
}

const SetupTexts kEnglish{
    "Ovrim VPN \u2014 Setup",
    "Ovrim VPN will install the app and its background VPN service. The service manages routes and "
    "DNS.\n\n"
    "Next, Windows may request administrator permission (UAC). Choose Yes, or enter administrator "
    "credentials "
    "in the system prompt. The app never receives or stores that password.\n\n"
    "Choose OK to continue, or Cancel to exit.",
    "Setup could not finish. Please retry with the installer from the official website.",
};

const SetupTexts kRussian{
    "Ovrim VPN \u2014 Setup",
    "Ovrim VPN установит приложение и фоновую службу VPN. Служба нужна для управления маршрутами и "
    "DNS.\n\n"
    "Далее Windows может запросить разрешение администратора (UAC). Нажмите «Да» или введите "
    "данные "
    "администратора в системном окне. Приложение не получает и не хранит этот пароль.\n\n"
    "Нажмите OK, чтобы продолжить, или «Отмена», чтобы выйти.",
    "Не удалось завершить установку. Повторите попытку с установщиком с официального сайта.",
};

}  // namespace

std::optional<std::string> argument_string_from_utf8(std::string_view command_line) {
  const auto text = trim_leading(command_line);
  if (!text) return std::nullopt;
  std::string_view rest;
  // A quoted name may contain spaces and ends at the next quote; without that quote the start of
  // the arguments is unknown, so the result is nothing.
  if (!text->empty() && text->front() == '"') {
    const auto closing = text->find('"', 1);
    if (closing == std::string_view::npos) return std::nullopt;
    rest = text->substr(closing + 1);
  } else {
    const auto name = scan(*text, true);
    if (!name) return std::nullopt;
    rest = text->substr(*name);
  }
  const auto arguments = trim_leading(rest);
  if (!arguments) return std::nullopt;
  return std::string(*arguments);
}

bool is_silent(std::string_view arguments) {
  std::string_view rest = arguments;
  while (true) {
    const auto white = scan(rest, false);
    // Malformed text counts as not silent, so the caller shows its boxes.
    if (!white) return false;
    rest.remove_prefix(*white);
    if (rest.empty()) return false;
    const auto length = scan(rest, true);
    if (!length) return false;
    const std::string_view word = rest.substr(0, *length);
    if (word == "/S" || word == "/P") return true;
    // These switches end the search, so a /S behind them is not taken as a switch: "/S /D=C:\x" is
    // silent, "/D=C:\x /S" is not.
    if ((word.size() >= 5 && word.starts_with("/ARGS")) ||
        (word.size() >= 3 && word.starts_with("/D="))) {
      return false;
    }
    rest.remove_prefix(*length);
  }
}

std::string setup_folder_name(std::span<const std::uint8_t, 16> random) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name(kSetupFolderPrefix);
  for (const std::uint8_t byte : random) {
    // High half first, so 0xAB becomes ab and 16 bytes give 32 digits.
    name.push_back(kDigits[byte >> 4]);
    name.push_back(kDigits[byte & 0xF]);
  }
  return name;
}

std::string setup_folder_security(bool elevated, std::string_view user_sid) {
  // P blocks entries inherited from the parent folder, and OICI passes each entry on to the files
  // and folders inside. SY and BA are the system account and the administrators, both with full
  // access.
  std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  if (!elevated) sddl.append("(A;OICI;FA;;;").append(user_sid).append(")");
  return sddl;
}

const SetupTexts& setup_texts(std::uint16_t ui_language) {
  // The low ten bits of a Windows language identifier hold the primary language: 0x0419 and 0x0819
  // both give 0x19, Russian, while 0x0409 gives 9 and falls to English.
  return (ui_language & 0x3FF) == 0x19 ? kRussian : kEnglish;
}

}  // namespace ovrim::bootstrap
