/*
 * Restricts what a child inherits to its three standard streams by means of a process attribute
 * list. standard_streams builds the list and startup() returns data pointing at it, so the object
 * must outlive the CreateProcessW call.
 */
#include "platform/windows/inherit_only.hpp"

#include <algorithm>

namespace ovrim::platform::windows_impl {

SysResult<InheritOnly> InheritOnly::standard_streams(HANDLE input, HANDLE output, HANDLE error) {
  InheritOnly out;
  out.input_ = input;
  out.output_ = output;
  out.error_ = error;
  // The list names each handle once.
  for (const HANDLE h : {input, output, error}) {
    if (std::find(out.handles_.begin(), out.handles_.end(), h) == out.handles_.end()) {
      out.handles_.push_back(h);
    }
  }
  SIZE_T size = 0;
  // This first call is expected to fail; it only reports the size needed.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  out.memory_ = std::make_unique<unsigned char[]>(size);
  if (!InitializeProcThreadAttributeList(out.list(), 1, 0, &size)) {
    return Win32Failure{GetLastError()};
  }
  // Set before the update, so the destructor also deletes the list if that step fails.
  out.initialized_ = true;
  // The list keeps a pointer to the handle array, not a copy.
  if (!UpdateProcThreadAttribute(out.list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 out.handles_.data(), out.handles_.size() * sizeof(HANDLE), nullptr,
                                 nullptr)) {
    return Win32Failure{GetLastError()};
  }
  return out;
}

STARTUPINFOEXW InheritOnly::startup() const {
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  // Without this flag the three stream handles would be ignored.
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input_;
  startup.StartupInfo.hStdOutput = output_;
  startup.StartupInfo.hStdError = error_;
  startup.lpAttributeList = list();
  return startup;
}

InheritOnly::~InheritOnly() {
  if (initialized_ && memory_) DeleteProcThreadAttributeList(list());
}

}  // namespace ovrim::platform::windows_impl
