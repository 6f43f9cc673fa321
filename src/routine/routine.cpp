// The routine type: a native body with the attributes of a Python function.
#include <cstddef>

#include "field_test/kept.h"
#include "field_test/ref.h"
#include "routine/routine.h"

namespace field_test {
namespace {

Routine* as_routine(PyObject* self) { return reinterpret_cast<Routine*>(self); }

PyObject* module_dict(Routine* r) { return PyModule_GetDict(r->module); }

// Parameter count, names and default count follow the code and defaults.
int derive_parameters(Routine* r) {
  r->nparams = r->code->co_argcount;
  r->nlocals = r->code->co_nlocals;
  r->ndefaults = r->defaults ? PyTuple_GET_SIZE(r->defaults) : 0;
  Ref varnames = Ref::steal(PyCode_GetVarnames(r->code));
  if (!varnames) return -1;
  Ref names = Ref::steal(PyTuple_GetSlice(varnames.get(), 0, r->nparams));
  if (!names) return -1;
  Py_XSETREF(r->param_names, names.release());
  return 0;
}

int readonly_type_error(PyObject*, PyObject*, void*) {
  PyErr_SetString(PyExc_TypeError, "readonly attribute");
  return -1;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_routine(self)->name); }

int set_name(PyObject* self, PyObject* value, void*) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
    return -1;
  }
  Py_DECREF(interp_replace_attribute(&as_routine(self)->name, Py_NewRef(value), nullptr, 0));
  return 0;
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_routine(self)->qualname); }

int set_qualname(PyObject* self, PyObject* value, void*) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
    return -1;
  }
  Py_DECREF(interp_replace_attribute(&as_routine(self)->qualname, Py_NewRef(value), nullptr, 0));
  return 0;
}

PyObject* attribute_dict(Routine* r) {
  return interp_first_dict(&r->dict);
}

// An attribute kept in the attribute dictionary, as on a function: 1 with
// a new reference, 0 when none is kept there, -1 with an exception set. The
// value is taken as a new reference in the read itself, and the dictionary
// held before it is searched: another thread may replace either meanwhile.
int own_attribute(Routine* r, Name n, PyObject** value) {
  *value = nullptr;
  Ref dict = Ref::steal(interp_attribute_ref(&r->dict));
  return dict ? interp_dict_get(dict.get(), name(n), value) : 0;
}

// A name in the module's dictionary, as a new reference or None.
PyObject* module_entry_or_none(Routine* r, Name n) {
  PyObject* found;
  int there = interp_dict_get(module_dict(r), name(n), &found);
  if (there < 0) return nullptr;
  return there ? found : Py_NewRef(Py_None);
}

PyObject* get_module(PyObject* self, void*) {
  Routine* r = as_routine(self);
  PyObject* own;
  int kept = own_attribute(r, Name::dunder_module, &own);
  if (kept != 0) return kept > 0 ? own : nullptr;
  return module_entry_or_none(r, Name::dunder_name);
}

int set_module(PyObject* self, PyObject* value, void*) {
  // Held: another thread may replace the dictionary while the item is set.
  Ref dict = Ref::borrow(attribute_dict(as_routine(self)));
  if (!dict) return -1;
  return PyDict_SetItem(dict.get(), name(Name::dunder_module), value ? value : Py_None);
}

PyObject* get_doc(PyObject* self, void*) {
  PyObject* doc = as_routine(self)->doc;
  return Py_NewRef(doc ? doc : Py_None);
}

int set_doc(PyObject* self, PyObject* value, void*) {
  Py_XDECREF(interp_replace_attribute(&as_routine(self)->doc, Py_XNewRef(value), nullptr, 0));
  return 0;
}

PyObject* get_defaults(PyObject* self, void*) {
  PyObject* d = as_routine(self)->defaults;
  return Py_NewRef(d ? d : Py_None);
}

int set_defaults(PyObject* self, PyObject* value, void*) {
  Routine* r = as_routine(self);
  if (value == Py_None) value = nullptr;
  if (value != nullptr && !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  Py_XDECREF(interp_replace_attribute(&r->defaults, Py_XNewRef(value), &r->ndefaults,
                                      value ? PyTuple_GET_SIZE(value) : 0));
  return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
  PyObject* d = as_routine(self)->kwdefaults;
  return Py_NewRef(d ? d : Py_None);
}

int set_kwdefaults(PyObject* self, PyObject* value, void*) {
  if (value == Py_None) value = nullptr;
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
    return -1;
  }
  Py_XDECREF(interp_replace_attribute(&as_routine(self)->kwdefaults, Py_XNewRef(value), nullptr, 0));
  return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
  Routine* r = as_routine(self);
  return Py_XNewRef(interp_first_dict(&r->annotations));
}

int set_annotations(PyObject* self, PyObject* value, void*) {
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XDECREF(interp_replace_attribute(&as_routine(self)->annotations, Py_XNewRef(value), nullptr, 0));
  return 0;
}

PyObject* get_dict(PyObject* self, void*) { return Py_XNewRef(attribute_dict(as_routine(self))); }

int set_dict(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
    return -1;
  }
  if (!PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
    return -1;
  }
  Py_XDECREF(interp_replace_attribute(&as_routine(self)->dict, Py_NewRef(value), nullptr, 0));
  return 0;
}

PyObject* get_code(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<PyObject*>(as_routine(self)->code));
}

int set_code(PyObject*, PyObject*, void*) {
  PyErr_SetString(PyExc_RuntimeError, "the code of a field_test routine cannot be replaced");
  return -1;
}

PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(module_dict(as_routine(self))); }

PyObject* get_builtins(PyObject* self, void*) {
  return module_entry_or_none(as_routine(self), Name::dunder_builtins);
}

PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }

int set_closure(PyObject*, PyObject*, void*) {
  PyErr_SetString(PyExc_AttributeError, "readonly attribute");
  return -1;
}

// An attribute kept in the attribute dictionary, as on a function, with a
// value of its own until one is assigned there.
PyObject* own_or(Routine* r, Name n, PyObject* fallback) {
  PyObject* own;
  int kept = own_attribute(r, n, &own);
  if (kept != 0) return kept > 0 ? own : nullptr;
  return Py_NewRef(fallback);
}

int set_own(Routine* r, Name n, PyObject* value) {
  Ref dict = Ref::borrow(attribute_dict(r));
  if (!dict) return -1;
  if (value != nullptr) return PyDict_SetItem(dict.get(), name(n), value);
  if (PyDict_DelItem(dict.get(), name(n)) == 0) return 0;
  if (PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();
    PyErr_SetObject(PyExc_AttributeError, name(n));
  }
  return -1;
}

// What inspect's source functions follow (inspect.unwrap) to the code
// object, whose file and first line give the routine's source.
PyObject* get_wrapped(PyObject* self, void*) {
  Routine* r = as_routine(self);
  return own_or(r, Name::dunder_wrapped, reinterpret_cast<PyObject*>(r->code));
}

int set_wrapped(PyObject* self, PyObject* value, void*) {
  return set_own(as_routine(self), Name::dunder_wrapped, value);
}

// None: inspect.signature stops unwrapping here and reads the routine's own
// parameters, as before it had __wrapped__.
PyObject* get_signature(PyObject* self, void*) {
  return own_or(as_routine(self), Name::dunder_signature, Py_None);
}

int set_signature(PyObject* self, PyObject* value, void*) {
  return set_own(as_routine(self), Name::dunder_signature, value);
}

// The routine reports the class of Python functions, as a proxy reports
// the class it stands for: isinstance(r, types.FunctionType), and with it
// inspect.isfunction, holds, so the tools that accept only functions
// (inspect's getfile and getsourcefile, help, mock's autospec) read the
// routine through the function attributes it has. type(r) stays the
// routine type, which is what the interpreter, copy and pickle go by.
PyObject* get_class(PyObject*, void*) {
  return Py_NewRef(reinterpret_cast<PyObject*>(&PyFunction_Type));
}

// Assigning or deleting __class__ fails as it fails for a function: object's
// own setter, which refuses a type that cannot change.
int set_class(PyObject* self, PyObject* value, void*) {
  Ref slots = Ref::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__dict__"));
  if (!slots) return -1;
  Ref setter = Ref::steal(PyMapping_GetItemString(slots.get(), "__class__"));
  if (!setter) return -1;
  descrsetfunc set = Py_TYPE(setter.get())->tp_descr_set;
  if (set == nullptr) {
    PyErr_SetString(PyExc_TypeError, "readonly attribute");
    return -1;
  }
  return set(setter.get(), self, value);
}

PyGetSetDef routine_getset[] = {
    {"__class__", get_class, set_class, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", get_dict, set_dict, nullptr, nullptr},
    {"__code__", get_code, set_code, nullptr, nullptr},
    {"__globals__", get_globals, readonly_type_error, nullptr, nullptr},
    {"__builtins__", get_builtins, readonly_type_error, nullptr, nullptr},
    {"__closure__", get_closure, set_closure, nullptr, nullptr},
    {"__wrapped__", get_wrapped, set_wrapped, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// pickle treats the routine as a reference to a global of this name.
PyObject* routine_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_routine(self)->qualname); }

PyMethodDef routine_methods[] = {
    {"__reduce__", routine_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* routine_get(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

PyObject* routine_repr(PyObject* self) {
  return PyUnicode_FromFormat("<routine %U at %p>", as_routine(self)->qualname, self);
}

int routine_traverse(PyObject* self, visitproc visit, void* arg) {
  Routine* r = as_routine(self);
  Py_VISIT(r->name);
  Py_VISIT(r->qualname);
  Py_VISIT(r->code);
  Py_VISIT(r->param_names);
  Py_VISIT(r->defaults);
  Py_VISIT(r->kwdefaults);
  Py_VISIT(r->annotations);
  Py_VISIT(r->dict);
  Py_VISIT(r->doc);
  Py_VISIT(r->module);
  Py_VISIT(r->builtins);
  for (PyFrameObject* f : r->idle_frames) Py_VISIT(f);
  return 0;
}

int routine_clear(PyObject* self) {
  Routine* r = as_routine(self);
  for (PyFrameObject*& f : r->idle_frames) Py_CLEAR(f);
  Py_CLEAR(r->defaults);
  Py_CLEAR(r->kwdefaults);
  Py_CLEAR(r->annotations);
  Py_CLEAR(r->dict);
  Py_CLEAR(r->doc);
  // The module stays until deallocation: a call that is still possible
  // while a cycle is being cleared needs its globals. The module's own
  // clearing breaks the cycle.
  return 0;
}

void routine_dealloc(PyObject* self) {
  Routine* r = as_routine(self);
  PyObject_GC_UnTrack(self);
  if (r->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
  routine_clear(self);
  Py_CLEAR(r->module);
  Py_CLEAR(r->builtins);
  Py_CLEAR(r->name);
  Py_CLEAR(r->qualname);
  PyMem_Free(r->watch);
  r->watch = nullptr;
  Py_CLEAR(r->code);
  Py_CLEAR(r->param_names);
  PyObject_GC_Del(self);
}

PyTypeObject RoutineType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "field_test.routine",
    .tp_basicsize = sizeof(Routine),
    .tp_dealloc = routine_dealloc,
    .tp_vectorcall_offset = offsetof(Routine, vectorcall),
    .tp_repr = routine_repr,
    .tp_call = routine_call,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_setattro = PyObject_GenericSetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = routine_traverse,
    .tp_clear = routine_clear,
    .tp_weaklistoffset = offsetof(Routine, weakreflist),
    .tp_methods = routine_methods,
    .tp_getset = routine_getset,
    .tp_descr_get = routine_get,
    .tp_dictoffset = offsetof(Routine, dict),
};

}  // namespace

PyObject* make_routine(Body body, PyObject* name, PyObject* qualname, PyCodeObject* code,
                       PyObject* defaults, PyObject* module, PyObject* builtins) {
  if (!(RoutineType.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&RoutineType) < 0) return nullptr;
  Routine* r = PyObject_GC_New(Routine, &RoutineType);
  if (r == nullptr) return nullptr;
  r->vectorcall = routine_vectorcall;
  r->body = body;
  r->name = Py_NewRef(name);
  r->qualname = Py_NewRef(qualname ? qualname : name);
  r->code = reinterpret_cast<PyCodeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(code)));
  r->param_names = nullptr;
  r->defaults = Py_XNewRef(defaults);
  r->kwdefaults = nullptr;
  r->annotations = nullptr;
  r->dict = nullptr;
  r->doc = nullptr;
  r->module = Py_NewRef(module);
  r->builtins = Py_NewRef(builtins);
  r->weakreflist = nullptr;
  for (PyFrameObject*& f : r->idle_frames) f = nullptr;
  // Kept beside the object rather than in it: with the GIL the object stays
  // the size of the interpreter's small blocks (a free-threaded build, with
  // no such blocks, spreads the idle-frame slots over cache lines instead).
  r->watch = static_cast<interp_watch*>(PyMem_Calloc(1, sizeof(interp_watch)));
  Ref owned = Ref::steal(reinterpret_cast<PyObject*>(r));
  if (r->watch == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  r->watch->code = r->code;
  if (derive_parameters(r) < 0) return nullptr;
  if (r->nlocals > kMaxLocals || r->nparams > r->nlocals) {
    PyErr_SetString(PyExc_SystemError, "field_test routine has too many variables");
    return nullptr;
  }
  PyObject_GC_Track(owned.get());
  // Every call holds the routine: with the GIL off, threads that call it
  // then write no count of it, as for a class's functions.
  interp_defer_counting(owned.get());
  return owned.release();
}

}  // namespace field_test
