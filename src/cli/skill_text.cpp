/*
 * Holds the instructions an agent reads as SKILL.md, as one constant that skill_markdown() hands
 * out. The raw string uses its own delimiter, so quotes, backslashes and parentheses can stand in
 * the text unescaped; only a closing parenthesis followed by that delimiter and a quote would end
 * it early. The front matter starts directly after the opening parenthesis, because a line break
 * there would put an empty line before the first dashes. Every byte counts, spaces and the final
 * line feed included, since a different byte gives a different SHA-256 digest.
 */
#include "cli/skill_store.hpp"

namespace ovrim::cli {

namespace {

// Fixed per build: its digest is part of every installation's receipt.
constexpr std::string_view kSkillMarkdown = R"skill(---
name: ovrimvpn
description: Inspect and control the local Ovrim VPN app on macOS or Windows through its command-line client - connect, disconnect, the global split-routing switch, sites and applications that bypass the VPN, and bounded read-only diagnostics. For Codex and Claude Code, including local Claude Desktop code sessions.
---

# Ovrim VPN

Use the `ovrim` command-line client to inspect and manage the Ovrim VPN app that runs in the
user's desktop session. Every command talks to the running app (or, for status, to its system
service) on this machine only; nothing here reaches a remote account.

## Find the executable

1. Read `command.txt` next to this file. Its single line is the full path of the `ovrim`
   executable that installed this skill. Use it when the file exists and the path still exists.
2. Otherwise run `ovrim capabilities --json` from the PATH.
3. Otherwise try the standard installation paths:
   - Windows: `C:\Program Files\OvrimVPN\ovrim.exe`
   - macOS: `/Applications/Ovrim VPN.app/Contents/MacOS/ovrim`
4. From Git Bash on Windows, quote the path and use forward slashes
   (`"/c/Program Files/OvrimVPN/ovrim.exe"`). From WSL, call the Windows executable through
   `/mnt/c/Program Files/OvrimVPN/ovrim.exe`; the Linux side has no client of its own.

Never use elevated prompts, `sudo`, service control commands or raw pipe access to reach the VPN.
When no executable exists, ask the user to install or open Ovrim VPN and stop.

## Read the state first

Run `ovrim capabilities --json`, then `ovrim status --json`. Check that the envelope's
`schemaVersion` is 3, that the app is running, and what the connection's phase is before you
change anything. JSON goes to standard output as one line: `schemaVersion`, `ok`,
`operationId`, `outcome`, `state` and `error` (`code` and `nextAction`).

## What a request authorizes

- Connect and disconnect only when the user asked for it, or when a check the user asked for
  needs it. Restore every temporary change (connection, routing switch, site or app
  exceptions) once the test is done, unless the user wants to keep it.
- `restore-internet` ends a protected session whose tunnel is gone; use it only for that
  recovery and only when the user agrees.

## Commands

Always add `--json` and use bounded waits:

- `ovrim connect --wait 30 --json` and `ovrim disconnect --wait 10 --json` set a state; they
  do not toggle. Running connect while connected is harmless.
- `ovrim routing on|off --json` is the global BY/RU split-routing switch. Saved site and app
  choices are preserved either way.
- `ovrim protection on|off --json` configures the session kill switch.
- `ovrim sites list|add URL|remove URL|check URL|open URL|managed on|off --json` manages sites
  opened without the VPN. `check` and `open` need split routing on and otherwise answer
  `splitRoutingDisabled`.
- `ovrim apps list|add PATH|remove PATH --json` manages applications without the VPN (an
  `.exe` or a folder on Windows, an `.app` on macOS).
- `ovrim operation UUID --json` reads the result of an earlier change.

Changes may carry `--request-id UUID` so that a retry is recognised as the same request.

## Pending and uncertain results

`operation_pending`, `transport_timeout` and `transport_uncertain` mean the change may still be
running. Do not repeat the command: query `ovrim operation <operationId> --json` until it
settles. `operation_unknown` means the app restarted or the result expired; read the status
again before issuing another change. `state_changed` means another window or agent changed the
connection meanwhile; read the status and decide again. `busy` asks you to let the current
operation finish.

## Read-only diagnosis

- `ovrim doctor --json`: the status with five checks (app running, service available,
  connected, DNS ready, routing pending).
- `ovrim usage --seconds 10 --json`: watches the tunnel's byte counters for a short window and
  answers `traffic_observed` only when traffic flowed both ways within one unbroken session.
- `ovrim egress --expect-ip ADDRESS --json`: asks a public trace page which address the
  internet sees and compares it with ADDRESS. The expected address must come from the user;
  never guess it. The answer covers this one HTTPS request only.
- `ovrim diagnostics [output.zip]` saves a bounded diagnostic archive without starting the app.
  It contains account and device identifiers and network configuration: tell the user before
  you share it.

## When the user must act

`login_required`, `setup_required` and `update_required` are answered in the app: send the user
to Ovrim VPN (sign in, finish setup and approve the system prompt, or update from Settings).
`app_not_running` means the app is closed; connect starts it in the background, other commands
ask the user to open it.

## Exit codes

0 success; 1 unavailable, not verified or failed; 2 invalid arguments; 3 pending. JSON is on
standard output; do not parse standard error.

## Installing this skill

From the app's settings page for agents, or with `ovrim skill install codex --json` and
`ovrim skill install claude --json` (`status` and `remove` work the same way). A manual copy
goes to `~/.agents/skills/ovrimvpn` for Codex or `~/.claude/skills/ovrimvpn` for Claude Code.
`skill_conflict` means another or modified installation is in the way: preserve it and manage
it through whatever installed it.

## Retired commands

The old `filtering` and `bypass` commands answer `unsupported_command`; use `routing on|off` and
`sites` instead. Protocol version 3 needs an app and command-line client of the same release;
on `incompatible_protocol`, update both and read the capabilities again.
)skill";

}  // namespace

// The view points into a constant that lives as long as the program, so callers may keep it
// without copying. Whoever stores the text must write it in binary mode: on Windows a text-mode
// stream turns each line feed into two bytes, and the file would then no longer match a digest
// taken from this view. The text tells agents to expect schemaVersion 3, the number the reply
// envelope carries, so a change of that number has to be made here as well.
std::string_view skill_markdown() { return kSkillMarkdown; }

}  // namespace ovrim::cli
