#pragma once
// The COM handler objects WebView2 calls back: MinGW has no WRL Callback(), so each is a small
// reference-counted object of our own implementing one handler interface around one callable,
// which holds the one value it captured.
#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

#include "WebView2.h"

namespace quor::platform::win32 {

template <typename Interface, typename First, typename Second>
class Handler final : public Interface {
 public:
  using Body = std::function<HRESULT(First, Second)>;

  // Made with one reference, which the caller releases once WebView2 holds its own.
  Handler(const IID& iid, Body body) : iid_(iid), body_(std::move(body)) {}
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, iid_)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE Invoke(First first, Second second) override {
    return body_(first, second);
  }

 private:
  ~Handler() = default;
  std::atomic<ULONG> references_{1};
  const IID& iid_;
  Body body_;
};

using EnvironmentCreatedHandler =
    Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
            ICoreWebView2Environment*>;
using ControllerCreatedHandler =
    Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
            ICoreWebView2Controller*>;
using WebMessageHandler = Handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                  ICoreWebView2WebMessageReceivedEventArgs*>;

// Holds one COM reference and releases it when it goes.
template <typename Interface>
class ComReference {
 public:
  ComReference() = default;
  ComReference(const ComReference&) = delete;
  ComReference& operator=(const ComReference&) = delete;
  ~ComReference() { reset(); }
  // Takes over a reference the caller owns.
  void attach(Interface* object) {
    reset();
    object_ = object;
  }
  // Keeps a reference of its own to an object it was lent.
  void keep(Interface* object) {
    if (object != nullptr) object->AddRef();
    attach(object);
  }
  void reset() {
    if (object_ != nullptr) object_->Release();
    object_ = nullptr;
  }
  Interface* get() const { return object_; }
  Interface* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  Interface** out() {
    reset();
    return &object_;
  }

 private:
  Interface* object_ = nullptr;
};

}  // namespace quor::platform::win32
