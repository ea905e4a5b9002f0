// Single-owner pointers. TAutoPtr deletes its object with delete; TCustomPtr calls
// TCustomPtrDeleter<T>::Delete, which a type specialises when its objects are freed
// another way. Header-only; an owner is used on one thread at a time.
#ifndef RUNTIME_AUTO_PTR_H
#define RUNTIME_AUTO_PTR_H

namespace QUIB {

template <class T>
struct TAutoPtrDeleter {
  static void Delete(T* object) { delete object; }
};

template <class T>
struct TCustomPtrDeleter {
  static void Delete(T* object) { delete object; }
};

template <class T, class TDeleter>
class TOwningPtr {
 public:
  using TElement = T;
  using Deleter = TDeleter;

  TOwningPtr() = default;
  explicit TOwningPtr(T* object) : m_object(object) {}
  TOwningPtr(TOwningPtr&& other) noexcept : m_object(other.Detach()) {}
  TOwningPtr& operator=(TOwningPtr&& other) noexcept {
    if (this != &other) Attach(other.Detach());
    return *this;
  }
  TOwningPtr(const TOwningPtr&) = delete;
  TOwningPtr& operator=(const TOwningPtr&) = delete;
  ~TOwningPtr() { TDeleter::Delete(m_object); }

  T* Get() const { return m_object; }
  T* operator->() const { return m_object; }
  T& operator*() const { return *m_object; }
  explicit operator bool() const { return m_object != nullptr; }

  // Deletes the current object and takes ownership of object.
  void Attach(T* object) {
    T* old = m_object;
    m_object = object;
    if (old != object) TDeleter::Delete(old);
  }
  // Hands the object to the caller.
  T* Detach() {
    T* object = m_object;
    m_object = nullptr;
    return object;
  }

 private:
  T* m_object = nullptr;
};

template <class T>
class TAutoPtr : public TOwningPtr<T, TAutoPtrDeleter<T>> {
 public:
  using TOwningPtr<T, TAutoPtrDeleter<T>>::TOwningPtr;
};

template <class T>
class TCustomPtr : public TOwningPtr<T, TCustomPtrDeleter<T>> {
 public:
  using TOwningPtr<T, TCustomPtrDeleter<T>>::TOwningPtr;
};

}  // namespace QUIB

#endif  // RUNTIME_AUTO_PTR_H
