// DNS messages as they arrive from the TUN and from upstream servers. A message that is read
// writes out (names compressed) to bytes that read back as the same message, and writing that
// again gives the same bytes; every name read turns into labels and back unchanged.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/dns/message.hpp"

namespace dns = ovrim::engine::dns;

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "dns message: %s\n", what);
  std::abort();
}

bool same_records(const std::vector<dns::Record>& a, const std::vector<dns::Record>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].type != b[i].type || a[i].klass != b[i].klass ||
        a[i].ttl != b[i].ttl || a[i].data != b[i].data) {
      return false;
    }
  }
  return true;
}

bool same(const dns::Message& a, const dns::Message& b) {
  if (a.id != b.id || a.response != b.response || a.opcode != b.opcode ||
      a.authoritative != b.authoritative || a.truncated != b.truncated ||
      a.recursion_desired != b.recursion_desired ||
      a.recursion_available != b.recursion_available || a.authentic_data != b.authentic_data ||
      a.checking_disabled != b.checking_disabled || a.rcode != b.rcode ||
      a.questions.size() != b.questions.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.questions.size(); ++i) {
    if (a.questions[i].name != b.questions[i].name || a.questions[i].type != b.questions[i].type ||
        a.questions[i].klass != b.questions[i].klass) {
      return false;
    }
  }
  return same_records(a.answers, b.answers) && same_records(a.authority, b.authority) &&
         same_records(a.additional, b.additional);
}

void check_name(const std::string& name) {
  const auto wire = dns::name_to_wire(name);
  if (!wire) broken("a name read does not turn into labels");
  if (wire->size() > 255) broken("a name read is longer than 255 bytes");
  if (dns::wire_to_name(*wire) != name) broken("a name read does not come back from its labels");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = dns::parse(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  for (const auto& q : message->questions) check_name(q.name);
  for (const auto* section : {&message->answers, &message->authority, &message->additional}) {
    for (const auto& r : *section) {
      check_name(r.name);
      if (const auto target = r.target()) check_name(*target);
    }
  }
  const auto written = dns::build(*message);
  // Names the input compressed into data that now is written out may not fit; that is a refusal.
  if (!written) return 0;
  if (written->size() > dns::kMaxMessageBytes) broken("written message over the size limit");
  const auto again = dns::parse(*written);
  if (!again) broken("written message refused");
  if (!same(*again, *message)) broken("written message reads as another");
  const auto rewritten = dns::build(*again);
  if (!rewritten || *rewritten != *written) broken("second write differs from the first");
  return 0;
}
