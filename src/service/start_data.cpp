/*
 * Overwrites a start request's secrets before their memory is freed, either on an explicit call or
 * from the destructor; a second run finds nothing left to wipe.
 */
#include "service/start_data.hpp"

namespace ovrim::service {

StartData::~StartData() { wipe_start_request(*this); }

void wipe_text(std::string& text) noexcept {
  common::secure_wipe(text.data(), text.size());
  text.clear();
  // `clear()` keeps the allocation, so this also reaches bytes that an earlier, longer text left
  // behind.
  common::secure_wipe(text.data(), text.capacity());
}

void wipe_vless_profile(pipe::VlessProfile& v) noexcept {
  for (auto* text :
       {&v.server_address, &v.server_name, &v.public_key, &v.short_id, &v.flow, &v.fingerprint}) {
    wipe_text(*text);
  }
  common::secure_wipe(v.uuid.bytes.data(), v.uuid.bytes.size());
  v.server_port = 0;
  v.lease_expires_at = 0;
}

void wipe_start_request(StartData& start) noexcept {
  start.private_key.clear();
  if (start.vless) {
    wipe_vless_profile(*start.vless);
    start.vless.reset();
  }
}

}  // namespace ovrim::service
