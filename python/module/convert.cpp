/*
 * Checks that a positional argument is a list or a tuple and hands it back borrowed; any other
 * object becomes the argument error for that position.
 */
#include "module/convert.hpp"

#include <string>

namespace quorvane::py {

namespace {

PyResult<PyObject*> container_arg(const Args& args, std::size_t i, int (*check)(PyObject*), const char* what) {
  PyObject* o = args.get(i);
  if (check(o)) return o;
  return args.argument_error(i, PendingError::type_error(std::string("must be ") + what + ", not " + type_name(o)));
}

// PyList_Check and PyTuple_Check are macros, so these wrappers give container_arg function
// pointers it can call.
int is_list(PyObject* o) { return PyList_Check(o); }
int is_tuple(PyObject* o) { return PyTuple_Check(o); }

}  // namespace

PyResult<PyObject*> extract_list_arg(const Args& args, std::size_t i) { return container_arg(args, i, &is_list, "list"); }
PyResult<PyObject*> extract_tuple_arg(const Args& args, std::size_t i) {
  return container_arg(args, i, &is_tuple, "tuple");
}

}  // namespace quorvane::py
