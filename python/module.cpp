/*
 * Defines the extension module with one no-argument function that returns a fixed string;
 * initialization creates the module from the static definition.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString("0.13.1-beta"); }
static PyMethodDef methods[] = {{"version", version, METH_NOARGS, "version()\n--\n\n"}, {nullptr, nullptr, 0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "quorvane", nullptr, 0, methods, nullptr, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit_quorvane() { return PyModule_Create(&def); }
