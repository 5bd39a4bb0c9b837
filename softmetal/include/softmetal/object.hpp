#pragma once
// Reference-counted objects, strings and errors.
//
// Every Soft Metal object carries an intrusive reference count. A call that makes an object
// (create_*, new_*, command_buffer(), *_command_encoder()) returns it with one reference that the
// caller owns and gives back with release(). Getters (device(), error(), name(), ...) return
// borrowed pointers that stay valid while the object they came from lives. Error out-parameters
// (`error** err`) receive an owned reference or null.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace softmetal {

class object {
 public:
  object(const object&) = delete;
  object& operator=(const object&) = delete;

  void retain() const noexcept;
  // Drops one reference; the last one destroys the object. Releasing more often than retained
  // ends the process with a message.
  void release() const noexcept;
  uint32_t retain_count() const noexcept { return refs_.load(std::memory_order_acquire); }

 protected:
  object() noexcept;
  virtual ~object();

 private:
  mutable std::atomic<uint32_t> refs_{1};
};

// Null-tolerant helpers.
template <class T>
T* retain(T* o) noexcept {
  if (o) o->retain();
  return o;
}
inline void release(const object* o) noexcept {
  if (o) o->release();
}

// An owning pointer: holds one reference.
template <class T>
class ref {
 public:
  ref() noexcept = default;
  ref(std::nullptr_t) noexcept {}
  // Takes over a reference the caller owns (the result of a creation call).
  static ref adopt(T* p) noexcept {
    ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  static ref retain(T* p) noexcept {
    if (p) p->retain();
    return adopt(p);
  }
  ref(const ref& o) noexcept : p_(o.p_) {
    if (p_) p_->retain();
  }
  ref(ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ref& operator=(ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ref() {
    if (p_) p_->release();
  }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Gives up the reference without releasing it.
  T* detach() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept { *this = ref(); }

 private:
  T* p_ = nullptr;
};

// An immutable UTF-8 string.
class string final : public object {
 public:
  static string* create(std::string_view text);
  const char* utf8() const noexcept { return text_.c_str(); }
  const std::string& str() const noexcept { return text_; }
  uint64_t length() const noexcept { return text_.size(); }

 private:
  explicit string(std::string_view text) : text_(text) {}
  std::string text_;
};

// The error of a failed compilation or command buffer. The error of a command buffer whose
// dispatch failed names the kernel function and gives the fault as its failure reason (the
// description says both: `kernel function "NAME": FAULT`).
class error final : public object {
 public:
  static error* create(std::string_view description, std::string_view failure_reason,
                       std::string_view function_name = {});
  // Any may be null when there is no such text.
  const string* localized_description() const noexcept { return description_.get(); }
  const string* localized_failure_reason() const noexcept { return reason_.get(); }
  const string* function_name() const noexcept { return function_.get(); }

 private:
  error(std::string_view description, std::string_view failure_reason, std::string_view function_name);
  ref<string> description_, reason_, function_;
};

}  // namespace softmetal
