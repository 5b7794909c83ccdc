// Classes of the module: instance layout, type creation, borrows.
//
// An instance is the object header, a borrow counter and the class's payload
// (its C++ state), placed with placement new by `create` and destroyed by the
// deallocation entry, which also drops the instance's reference to its heap
// type.  Types are heap types built once per process from a `ClassSpec`:
// qualified name "builtins.<Name>", no instance dict, no weak references,
// not subclassable, not instantiable when the class has no `__new__`.
//
// A payload that keeps Python objects alive (callables of its kernel, say)
// defines
//   int traverse(visitproc visit, void* arg) const;   // Py_VISIT each object
//   void clear();                                      // drop every reference
// and its class then takes part in cyclic garbage collection, so a cycle
// through one of those objects (a callable that refers to the instance) is
// freed.  HeldCallables (module/coeff.hpp) implements both for callables.
//
// Declaring a class (see point_eval_py.cpp for a complete one):
//
//   struct Thing { double a; };                     // the payload
//   struct ThingClass : ClassBase<ThingClass, Thing> {
//     static const ClassSpec& desc();                // name, doc, items, slots
//   };
//   ThingClass::type_object()      -> PyResult<PyTypeObject*> (registration)
//   ThingClass::create(cls, Thing{...})  -> PyResult<Ref>   (constructors)
//   ThingClass::borrow_shared(obj) -> PyResult<Shared<Thing>>
//   ThingClass::borrow_exclusive(obj) -> PyResult<Exclusive<Thing>>
#pragma once

#include <concepts>
#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include "binding/borrow.hpp"
#include "binding/ref.hpp"

namespace quorvane::py {

template <class Payload>
struct Instance {
  PyObject ob_base;
  BorrowCounter borrow;
  alignas(Payload) unsigned char storage[sizeof(Payload)];

  Payload& payload() noexcept { return *std::launder(reinterpret_cast<Payload*>(storage)); }
  static Instance* from(PyObject* o) noexcept { return reinterpret_cast<Instance*>(o); }
};

struct ClassSpec {
  const char* name;                    // class name, e.g. "PointEval"
  const char* doc;                     // "Name(sig)\n--\n\n..." (empty: none)
  Py_ssize_t basicsize;                // filled by ClassBase::make_spec
  destructor dealloc;                  // filled by ClassBase::make_spec
  PyMethodDef* methods = nullptr;      // null-terminated, or null
  PyGetSetDef* getters = nullptr;      // null-terminated, or null
  newfunc tp_new = nullptr;            // `__new__`, or null: not instantiable
  reprfunc tp_repr = nullptr;          // `__repr__`
  lenfunc mp_length = nullptr;         // `__len__`
  traverseproc tp_traverse = nullptr;  // filled by ClassBase::make_spec for a
  inquiry tp_clear = nullptr;          // payload that holds Python objects
};

// Creates the heap type (the interpreter's error on failure).
PyResult<PyTypeObject*> build_type(const ClassSpec& desc);

// Once-created type object of one class.
class TypeCell {
 public:
  PyResult<PyTypeObject*> get(const ClassSpec& desc);
  // For users other than registration: a creation failure is written out as
  // unraisable and ends in a panic.
  PyTypeObject* get_or_panic(const ClassSpec& desc);

 private:
  PyTypeObject* type_ = nullptr;
};

// "'T' object is not an instance of 'C'".
PendingError not_an_instance(PyObject* object, const char* class_name);

// A borrow of an instance's payload; keeps the instance alive.
template <class Payload, bool Mutable>
class Borrowed {
 public:
  using Ptr = std::conditional_t<Mutable, Payload*, const Payload*>;
  Borrowed(Ref keep, BorrowGuard guard, Ptr p) noexcept : keep_(std::move(keep)), guard_(std::move(guard)), p_(p) {}
  Ptr get() const noexcept { return p_; }
  Ptr operator->() const noexcept { return p_; }
  auto& operator*() const noexcept { return *p_; }
  PyObject* object() const noexcept { return keep_.get(); }

 private:
  Ref keep_;
  BorrowGuard guard_;  // released before keep_ is dropped
  Ptr p_;
};

template <class Payload>
using Shared = Borrowed<Payload, false>;
template <class Payload>
using Exclusive = Borrowed<Payload, true>;

// Lock-hold bookkeeping around deallocation and collector clears (code the
// interpreter runs outside any entry into the module).
void dealloc_frame_enter() noexcept;
void dealloc_frame_leave() noexcept;

template <class P>
concept CollectablePayload = requires(const P& cp, P& p, visitproc visit, void* arg) {
  { cp.traverse(visit, arg) } -> std::same_as<int>;
  p.clear();
};

template <class Derived, class PayloadT>
struct ClassBase {
  using Payload = PayloadT;
  using Object = Instance<Payload>;

  static PyResult<PyTypeObject*> type_object() { return cell().get(Derived::desc()); }
  static PyTypeObject* type_object_or_panic() { return cell().get_or_panic(Derived::desc()); }

  // Fills size, deallocation and, for a collectable payload, the collector
  // slots of a class description.
  static ClassSpec make_spec(ClassSpec desc) {
    desc.basicsize = static_cast<Py_ssize_t>(sizeof(Object));
    desc.dealloc = &dealloc;
    if constexpr (CollectablePayload<Payload>) {
      desc.tp_traverse = &traverse;
      desc.tp_clear = &clear;
    }
    return desc;
  }

  static bool is_instance(PyObject* o) { return PyObject_TypeCheck(o, type_object_or_panic()) != 0; }

  static PyResult<Shared<Payload>> borrow_shared(PyObject* o) {
    if (!is_instance(o)) return not_an_instance(o, Derived::desc().name);
    Object* self = Object::from(o);
    QV_PY_ASSIGN(BorrowGuard g, BorrowGuard::shared(self->borrow));
    return Shared<Payload>(Ref::ref(o), std::move(g), &self->payload());
  }
  static PyResult<Exclusive<Payload>> borrow_exclusive(PyObject* o) {
    if (!is_instance(o)) return not_an_instance(o, Derived::desc().name);
    Object* self = Object::from(o);
    QV_PY_ASSIGN(BorrowGuard g, BorrowGuard::exclusive(self->borrow));
    return Exclusive<Payload>(Ref::ref(o), std::move(g), &self->payload());
  }

  // New instance of `cls` (this class or, for constructors, the class being
  // instantiated) holding `payload`.  On allocation failure the payload is
  // dropped and the interpreter's error returned.
  static PyResult<Ref> create(PyTypeObject* cls, Payload payload) {
    Ref obj = Ref::steal(cls->tp_alloc(cls, 0));
    if (!obj) return PendingError::fetch();
    Object* self = Object::from(obj.get());
    new (&self->borrow) BorrowCounter(0);
    new (self->storage) Payload(std::move(payload));
    return obj;
  }
  static PyResult<Ref> create(Payload payload) { return create(type_object_or_panic(), std::move(payload)); }

 private:
  static TypeCell& cell() {
    static TypeCell c;
    return c;
  }
  static void dealloc(PyObject* o) noexcept;
  static int traverse(PyObject* o, visitproc visit, void* arg) noexcept {
    // A heap type's instances keep their type alive.
    Py_VISIT(Py_TYPE(o));
    if constexpr (CollectablePayload<Payload>) return Object::from(o)->payload().traverse(visit, arg);
    return 0;
  }
  static int clear(PyObject* o) noexcept {
    if constexpr (CollectablePayload<Payload>) {
      dealloc_frame_enter();
      Object::from(o)->payload().clear();
      dealloc_frame_leave();
    }
    return 0;
  }
};

template <class Derived, class PayloadT>
void ClassBase<Derived, PayloadT>::dealloc(PyObject* o) noexcept {
  dealloc_frame_enter();
  if constexpr (CollectablePayload<Payload>) PyObject_GC_UnTrack(o);
  Object* self = Object::from(o);
  self->payload().~Payload();
  self->borrow.~BorrowCounter();
  PyTypeObject* type = Py_TYPE(o);
  if (type->tp_free == nullptr) Py_FatalError("type missing tp_free");
  type->tp_free(o);
  Py_DECREF(type);
  dealloc_frame_leave();
}

}  // namespace quorvane::py
