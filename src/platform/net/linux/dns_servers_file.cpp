#include "platform/net/linux/dns_servers_file.hpp"

#include "platform/nofollow_files.hpp"

namespace ovrim::platform::net::linux_impl {

std::map<std::string, std::vector<RawSocketAddress>> read_dns_servers(
    const std::filesystem::path& file) {
  std::map<std::string, std::vector<RawSocketAddress>> servers;
  // Only a regular file is read: never through a link, never waiting on a FIFO.
  auto read = read_file_nofollow(file, kMaxDnsServersFileBytes);
  if (!read || !read->attributes.is_regular_file()) {
    return servers;
  }
  std::string& text = read->bytes;
  // A file that fills the bound is read up to its last whole line.
  if (text.size() == kMaxDnsServersFileBytes) text.resize(text.rfind('\n') + 1);
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(begin, end - begin);
    begin = end + 1;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0) continue;
    if (auto address = common::parse_ip(line.substr(space + 1))) {
      servers[std::string(line.substr(0, space))].push_back(raw_socket_address(*address));
    }
  }
  return servers;
}

}  // namespace ovrim::platform::net::linux_impl
