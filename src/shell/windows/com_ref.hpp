#pragma once
// A counted reference to a COM object, and the event and completion objects the host hands to
// the browser runtime: each forwards its one call to a C++ callable.

#include <windows.h>
// windows.h first
#include <unknwn.h>

#include <atomic>
#include <functional>
#include <utility>

namespace ovrim::shell::windows_host {

template <class T>
class ComRef {
 public:
  ComRef() = default;
  // Takes over one reference the caller owns.
  static ComRef adopt(T* p) {
    ComRef r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  static ComRef share(T* p) {
    if (p) p->AddRef();
    return adopt(p);
  }
  ComRef(const ComRef& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComRef(ComRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComRef& operator=(ComRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComRef() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For an out parameter; drops what is held first.
  T** put() {
    *this = ComRef();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

template <class Method>
struct InvokeOf;
template <class C, class A, class B>
struct InvokeOf<HRESULT (C::*)(A, B)> {
  using First = A;
  using Second = B;
};

// The IUnknown part of an object the host implements: answers the identifiers of IUnknown and
// `iid`, and deletes itself with its last reference. Made with one reference.
template <class Interface>
class ComObject : public Interface {
 public:
  explicit ComObject(const GUID& iid) : iid_(iid) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  const GUID iid_;
  std::atomic<ULONG> refs_{1};
};

// Implements `Interface` (IUnknown and one two-argument Invoke) over a callable.
template <class Interface>
class Handler final : public ComObject<Interface> {
  using Args = InvokeOf<decltype(&Interface::Invoke)>;

 public:
  using Fn = std::function<HRESULT(typename Args::First, typename Args::Second)>;
  Handler(const GUID& iid, Fn fn) : ComObject<Interface>(iid), fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE Invoke(typename Args::First a, typename Args::Second b) override {
    return fn_ ? fn_(a, b) : S_OK;
  }

 private:
  Fn fn_;
};

// A new handler holding one reference, which the ComRef owns.
template <class Interface>
ComRef<Interface> make_handler(const GUID& iid, typename Handler<Interface>::Fn fn) {
  return ComRef<Interface>::adopt(new Handler<Interface>(iid, std::move(fn)));
}

}  // namespace ovrim::shell::windows_host
