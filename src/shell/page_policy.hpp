#pragma once
// How the host serves its pages, the same whichever window framework shows them: the content type
// of a file by its name, and the content security policy sent with every page file.

#include <string>
#include <string_view>
#include <vector>

namespace ovrim::shell {

// The content type a file name's extension is served with.
std::string content_type_for(std::string_view path);

// The policy sent with every page file; `connect_origins` are the origins the pages may fetch
// from besides their own (the backend, the analytics service).
std::string content_security_policy(const std::vector<std::string>& connect_origins);

}  // namespace ovrim::shell
