/*
 * Supplies tests with bytes and configuration texts. from_hex turns the hex constants into the
 * byte vectors that the sniffers take. document_in starts from sample_document and points its
 * rule-set paths at a folder of the test's own, where write_file can put the files those paths
 * name. golden_documents instead reads finished documents from the source tree and depends on an
 * environment variable. The functions and constants are inline, so several source files of one
 * test program can include this header.
 */
#pragma once
// Test data shared by the engine's test programs: a configuration document of the shape the
// service writes (a tunnel over a kernel WireGuard adapter, IPv6 on), and real captured bytes.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/testing/temp_folder.hpp"

namespace ovrim::engine::test {

// Turns each pair of hex digits into one byte, high digit first: "1f" gives 1 * 16 + 15 = 31. The
// digits must be 0-9 or lower-case a-f, without spaces or separators, because nothing here checks
// them and other characters would give meaningless bytes.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> std::uint8_t {
    // The digits sort before the letters in ASCII, so one comparison separates them: '7' gives 7,
    // and 'c' gives 2 + 10 = 12.
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  };
  std::vector<std::uint8_t> out;
  // Testing i + 1 against the size keeps the second digit in range and copes with empty text,
  // where size() - 1 would wrap around. A single digit left at the end is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>((nibble(hex[i]) << 4) | nibble(hex[i + 1])));
  }
  return out;
}

using TempFolder = platform::testing::TempFolder;

// The eight documents the service's configuration builder writes (every attempt kind, with and
// without IPv6), read from the source tree; an empty text stands for a file that could not be
// read, so a test over them fails rather than passes on nothing.
inline std::vector<std::pair<std::string, std::string>> golden_documents() {
  // Must name the top folder of the source tree, the one that holds src. It is null when the
  // variable is not set, and constructing a path from null is not allowed, hence the test before
  // the file is opened.
  const char* root = std::getenv("OVRIM_SOURCE_DIR");
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* kind : {"vlessReality", "wireGuardGo", "wireGuardNt", "wireGuardUserspace"}) {
    for (const char* family : {"ipv4", "ipv6"}) {
      // Four kinds times two families give the eight names, for example
      // core-config-wireGuardNt-ipv6.json. The name is returned with the text, so a failing test
      // can say which document it was about.
      const std::string name = std::string("core-config-") + kind + "-" + family + ".json";
      std::string text;
      if (root != nullptr) {
        std::ifstream in(std::filesystem::path(root) / "src/connection/config/testdata" / name,
                         std::ios::binary);
        // A stream that did not open yields no characters, so the text stays empty. Binary mode
        // keeps line ends as they are in the file, which matters to a test that compares the text
        // byte for byte.
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      // Added even when the text is empty, so the result has eight entries in a fixed order
      // whatever could be read.
      out.emplace_back(name, std::move(text));
    }
  }
  return out;
}

// Writes a file of the folder, replacing what was there.
inline std::filesystem::path write_file(const TempFolder& folder, const std::string& name,
                                        std::string_view text) {
  const auto p = folder.path() / name;
  // The stream is a temporary that is closed at the end of this statement, so the text has been
  // handed to the file before the path is returned and a reader can open it at once. Binary mode
  // writes line feeds unchanged on Windows too. The stream creates no folders, so any folder
  // within name must exist already.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  return p;
}

// The sample document with its routing folder in `folder`.
inline std::string sample_document();
inline std::string document_in(const std::filesystem::path& folder) {
  std::string doc = sample_document();
  // The generic form separates folders with forward slashes. A Windows path with backslashes would
  // need escaping inside a JSON string, and nothing is escaped here.
  const std::string target = folder.generic_string();
  // Replaces every placeholder, of which the sample has four: one for the country file, two for
  // the sites file and one for the apps file. The 9 below is the length of "@ROUTING@" and must
  // change with it. Each search starts again from the beginning, so the folder's own path must not
  // contain the placeholder, or the loop would not end.
  for (auto at = doc.find("@ROUTING@"); at != std::string::npos; at = doc.find("@ROUTING@")) {
    doc.replace(at, 9, target);
  }
  return doc;
}

// ClientHello records sent by "openssl s_client -tls1_2 -no_ticket -servername <name>".
inline constexpr std::string_view kClientHelloWwwExample =  // server name "www.Example.com"
    "16030100cb010000c703031ba0c977d86d766695ecb51a341f8a48d37faa0766529cfdebf6325cec4c99a2000038"
    "c02cc030009fcca9cca8ccaac02bc02f009ec024c028006bc023c0270067c00ac0140039c009c0130033009d009c"
    "003d003c0035002f00ff0100006600000014001200000f7777772e4578616d706c652e636f6d000b000403000102"
    "000a000c000a001d0017001e001900180016000000170000000d002a0028040305030603080708080809080a080b"
    "080408050806040105010601030303010302040205020602";
// This name is already in lower case, while the first sample has a capital letter, so together
// they show that the sniffer lowers a name and leaves a lower-case one alone. The digits must stay
// in lower case for from_hex.
inline constexpr std::string_view kClientHelloOtherOrg =  // server name "other.org"
    "16030100c5010000c10303e0820b40552e48764975ef9b371b8812f10d42b73c832b9e8768e82efde46816000038"
    "c02cc030009fcca9cca8ccaac02bc02f009ec024c028006bc023c0270067c00ac0140039c009c0130033009d009c"
    "003d003c0035002f00ff010000600000000e000c0000096f746865722e6f7267000b000403000102000a000c000a"
    "001d0017001e001900180016000000170000000d002a0028040305030603080708080809080a080b080408050806"
    "040105010601030303010302040205020602";

// The controller secret of the sample document.
inline constexpr std::string_view kSampleSecret = "AbXiFlMoFfZkZrLzUkVvDgQkMj4183967407-_IfQkp";

// A document of the shape the service writes, keys in byte order, compact. "@ROUTING@" stands for
// the routing folder; tests replace it with a folder of their own.
inline std::string sample_document() {
  return std::string(
      R"({"dns":{"cache_capacity":4096,"final":"vpn-dns","reverse_mapping":false,"rules":[{"actio)"
      R"(n":"predefined","query_type":["AAAA","HTTPS","SVCB"],"rcode":"NOERROR","rule_set":["site)"
      R"(s"]},{"action":"route","disable_cache":true,"domain":["plorn-abcdefghijklmnopqrstuvwxyz0)"
      R"(123456789-_ab.invalid"],"server":"vpn-dns"},{"action":"route","disable_cache":true,"doma)"
      R"(in":["v4a-0123456789ab.invalid"],"server":"vpn-dns4-cf"},{"action":"route","disable_cach)"
      R"(e":true,"domain":["v4b-0123456789ab.invalid"],"server":"vpn-dns4-gg"},{"action":"route",)"
      R"("disable_cache":true,"domain":["v6a-ba9876543210.invalid"],"server":"vpn-dns6-cf"},{"act)"
      R"(ion":"route","disable_cache":true,"domain":["v6b-ba9876543210.invalid"],"server":"vpn-dn)"
      R"(s6-gg"}],"servers":[{"detour":"vpn","server":"10.64.0.1","tag":"vpn-dns","type":"udp"},{)"
      R"("detour":"vpn","server":"1.1.1.1","tag":"vpn-dns4-cf","type":"tcp"},{"detour":"vpn","ser)"
      R"(ver":"8.8.8.8","tag":"vpn-dns4-gg","type":"tcp"},{"detour":"vpn","server":"2606:4700:470)"
      R"(0::1111","tag":"vpn-dns6-cf","type":"tcp"},{"detour":"vpn","server":"2001:4860:4860::888)"
      R"(8","tag":"vpn-dns6-gg","type":"tcp"}]},"experimental":{"clash_api":{"access_control_allo)"
      R"(w_origin":["http://controller.localhost"],"access_control_allow_private_network":false,")"
      R"(external_controller":"127.0.0.1:47000","secret":"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_A)"
      R"(bCdx"}},"inbounds":[{"address":["172.31.254.1/30","fd7e:6f76:7269:6dff::1/126"],"auto_ro)"
      R"(ute":true,"dns_address":["172.31.254.2","fd7e:6f76:7269:6dff::2"],"dns_mode":"hijack","i)"
      R"(nterface_name":"OvrimVPN 0123456789ab","mtu":1420,"route_exclude_address":["0.0.0.0/8",")"
      R"(10.0.0.0/8","100.64.0.0/10","127.0.0.0/8","169.254.0.0/16","192.168.0.0/16","224.0.0.0/3)"
      R"(","172.16.0.0/13","172.24.0.0/14","172.28.0.0/15","172.30.0.0/16","172.31.0.0/17","172.3)"
      R"(1.128.0/18","172.31.192.0/19","172.31.224.0/20","172.31.240.0/21","172.31.248.0/22","172)"
      R"(.31.252.0/23","172.31.255.0/24","172.31.254.128/25","172.31.254.64/26","172.31.254.32/27)"
      R"(","172.31.254.16/28","172.31.254.8/29","172.31.254.4/30","::1/128","fe80::/10","ff00::/8)"
      R"(","fc00::/8","fd80::/9","fd00::/10","fd40::/11","fd60::/12","fd70::/13","fd78::/14","fd7)"
      R"(c::/15","fd7f::/16"],"stack":"mixed","strict_route":true,"tag":"system","type":"tun"}],")"
      R"(log":{"disabled":true},"outbounds":[{"bind_interface":"Ethernet","tag":"physical","type")"
      R"(:"direct"},{"bind_interface":"Ethernet","tag":"site-physical-v4","type":"direct"},{"bind)"
      R"(_interface":"OvrimNT","inet4_bind_address":"10.70.0.2","inet6_bind_address":"fd00:70::2")"
      R"(,"tag":"vpn","type":"direct"}],"route":{"default_domain_resolver":"vpn-dns","default_int)"
      R"(erface":"Ethernet","final":"vpn","rule_set":[{"format":"source","path":"@ROUTING@/countr)"
      R"(y.json","tag":"country","type":"local"},{"format":"source","path":"@ROUTING@/sites.json")"
      R"(,"tag":"sites","type":"local"},{"format":"source","path":"@ROUTING@/sites.json","tag":"s)"
      R"(ite-candidates","type":"local"},{"format":"source","path":"@ROUTING@/apps.json","tag":"a)"
      R"(pps","type":"local"},{"rules":[],"tag":"overlay-daemons","type":"inline"}],"rules":[{"ac)"
      R"(tion":"hijack-dns","mode":"and","rules":[{"port":53},{"ip_cidr":["172.31.254.2/32","fd7e)"
      R"(:6f76:7269:6dff::2/128"]}],"type":"logical"},{"action":"route","mode":"or","outbound":"v)"
      R"(pn","rules":[{"ip_is_private":true},{"ip_cidr":["0.0.0.0/8","10.0.0.0/8","100.64.0.0/10")"
      R"(,"127.0.0.0/8","169.254.0.0/16","172.16.0.0/12","192.0.0.0/24","192.0.2.0/24","192.168.0)"
      R"(.0/16","198.18.0.0/15","198.51.100.0/24","203.0.113.0/24","224.0.0.0/3","64:ff9b::0:0/10)"
      R"(4","64:ff9b::a00:0/104","64:ff9b::6440:0/106","64:ff9b::7f00:0/104","64:ff9b::a9fe:0/112)"
      R"(","64:ff9b::ac10:0/108","64:ff9b::c000:0/120","64:ff9b::c000:200/120","64:ff9b::c0a8:0/1)"
      R"(12","64:ff9b::c612:0/111","64:ff9b::c633:6400/120","64:ff9b::cb00:7100/120","64:ff9b::e0)"
      R"(00:0/99","2001::/23","2001:db8::/32","2002::/16"]},{"mode":"and","rules":[{"ip_version":)"
      R"(6},{"invert":true,"ip_cidr":["2000::/3","64:ff9b::/96"]}],"type":"logical"}],"type":"log)"
      R"(ical"},{"action":"reject","mode":"and","no_drop":true,"rules":[{"ip_version":6},{"rule_s)"
      R"(et":["overlay-daemons"]}],"type":"logical"},{"action":"route","outbound":"physical","rul)"
      R"(e_set":["overlay-daemons"]},{"action":"hijack-dns","port":53},{"action":"reject","mode":)"
      R"("and","no_drop":true,"rules":[{"ip_version":6},{"rule_set":["country"]}],"type":"logical)"
      R"("},{"action":"reject","mode":"and","no_drop":true,"rules":[{"ip_version":6},{"rule_set":)"
      R"(["apps"]}],"type":"logical"},{"action":"route","outbound":"physical","rule_set":["countr)"
      R"(y"]},{"action":"route","outbound":"physical","rule_set":["apps"]},{"action":"sniff","mod)"
      R"(e":"and","rules":[{"port":[80,443]},{"rule_set":["site-candidates"]}],"sniffer":["tls",")"
      R"(http","quic"],"timeout":"300ms","type":"logical"},{"action":"route","mode":"and","outbou)"
      R"(nd":"physical","rules":[{"ip_version":4},{"protocol":["tls","http","quic"]},{"rule_set":)"
      R"(["sites"]}],"type":"logical"},{"action":"route","mode":"and","outbound":"site-physical-v)"
      R"(4","rules":[{"ip_version":6},{"port":[80,443]},{"protocol":["tls","http","quic"]},{"rule)"
      R"(_set":["site-candidates"]},{"rule_set":["sites"]}],"type":"logical"}]}})");
}

}  // namespace ovrim::engine::test
