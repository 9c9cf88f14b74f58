#pragma once
// The program's compiled page assets as the loopback shell serves them: decompressed, each with
// its content type.

#include <vector>

#include "common/result.hpp"
#include "shell/linux/loopback_shell.hpp"

namespace ovrim::shell::loopback {

// Fails with "pagesUnavailable" when a compiled asset does not decode.
common::Result<std::vector<Asset>> compiled_page_assets();

}  // namespace ovrim::shell::loopback
