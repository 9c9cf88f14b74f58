#include "platform/windows/inherit_only.hpp"

#include <utility>

namespace ovrim::platform::windows_impl {

SysResult<InheritOnly> InheritOnly::of(std::span<const HANDLE> handles) {
  InheritOnly out;
  out.handles_.assign(handles.begin(), handles.end());
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  out.memory_ = std::make_unique<unsigned char[]>(size);
  if (!InitializeProcThreadAttributeList(out.list(), 1, 0, &size)) {
    return Win32Failure{GetLastError()};
  }
  out.initialized_ = true;
  if (!UpdateProcThreadAttribute(out.list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 out.handles_.data(), out.handles_.size() * sizeof(HANDLE), nullptr,
                                 nullptr)) {
    return Win32Failure{GetLastError()};
  }
  return out;
}

InheritOnly::~InheritOnly() {
  if (initialized_ && memory_) DeleteProcThreadAttributeList(list());
}

}  // namespace ovrim::platform::windows_impl
