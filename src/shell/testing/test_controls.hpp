#pragma once
// The test controls of the loopback shell: routes under "/__test/" that let a browser harness see
// and drive the window model and the scripted host. They exist in test builds only (this library
// is linked into no product program) and answer only requests carrying the run secret.
//
//   GET  /__test/windows        [{"label","url","visible","focused","title","width","height"}]
//                               (url: the launch address with the window's token)
//   POST /__test/window         {"op":"create","label","page"?,"visible"?}
//                               {"op":"show"|"hide"|"focus"|"destroy","label"}
//                               {"op":"report-url","label","url"}
//   POST /__test/emit           {"event","payload"}
//   POST /__test/host/snapshot  {"snapshot":{...}} -> {"revision":n}
//   POST /__test/host/reply     {"command","value"} or {"command","error"}
//   GET  /__test/host/calls     [{"command","args","label","url"}]
//   GET  /__test/launches       [{"args":[...],"cwd"}]
//   GET  /__test/tray           {"exists","tooltip","icon","menu":[{"id","text","enabled"}],
//                                "events":["tray:left","menu:<id>",...]}
//   POST /__test/tray           {"op":"click","button":"left"|"right"} or {"op":"menu","id"}

#include "shell/linux/loopback_shell.hpp"
#include "shell/testing/scripted_host.hpp"

namespace ovrim::shell::testing {

loopback::ControlRoutes make_test_controls(loopback::LoopbackShell& shell, ScriptedHost& host);

}  // namespace ovrim::shell::testing
