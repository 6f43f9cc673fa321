/* Reads that remember, per call site, what the look-up found, and check at
 * the next read that it cannot have changed, the way the interpreter's own
 * inline caches do: a type's version tag (any change to the type or its
 * bases gives a new one), proof that the instance cannot shadow the type's
 * attribute, and for a dictionary entry the table it lives in and the key
 * at the remembered index. The value is always read again. Anything the
 * checks do not cover takes the ordinary look-up. */
#include "internal.h"

enum {
  K_NONE = 0,
  K_ENTRY,    /* a dictionary entry: owner = the table, extent = the index */
  K_METHOD,   /* a function the type holds, read unbound */
  K_VALUE,    /* a plain value the type holds */
  K_NONDATA,  /* a non-data descriptor the type holds, bound at each read */
  K_DATA,     /* a data descriptor the type holds, called at each read */
  K_CLASS,    /* an attribute of a class object itself (owner = the class) */
};

/* --- Types and instances ------------------------------------------------- */

static unsigned int version_of(PyTypeObject* tp) {
#if FT_VALID_VERSION_FLAG
  if (!(tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
  return tp->tp_version_tag;
}

/* descr.__get__(obj, owner) with our own reference to the descriptor: the
 * call may run code that takes it out of the type. */
static PyObject* bind(PyObject* descr, PyObject* obj, PyObject* owner) {
  Py_INCREF(descr);
  PyObject* bound = Py_TYPE(descr)->tp_descr_get(descr, obj, owner);
  Py_DECREF(descr);
  return bound;
}

static int version_holds(const interp_site* site, PyTypeObject* tp) {
  return site->owner == tp && site->version != 0 && version_of(tp) == site->version;
}

enum { SHAPE_NONE, SHAPE_VALUES, SHAPE_DICT, SHAPE_UNKNOWN };

/* Where the instance keeps its own attributes: nowhere, in values laid out
 * by the type's shared keys, or in a dictionary (*dict, borrowed). */
static int instance_shape(PyObject* obj, PyTypeObject* tp, PyObject** dict) {
  *dict = NULL;
  if (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
#if FT_PY(3, 13)
    if ((tp->tp_flags & Py_TPFLAGS_INLINE_VALUES) && _PyObject_InlineValues(obj)->valid)
      return SHAPE_VALUES;
    *dict = (PyObject*)_PyObject_GetManagedDict(obj);
#elif FT_PY(3, 12)
    PyDictOrValues dorv = *_PyObject_DictOrValuesPointer(obj);
    if (_PyDictOrValues_IsValues(dorv)) return SHAPE_VALUES;
    *dict = _PyDictOrValues_GetDict(dorv);
#else
    if (*_PyObject_ValuesPointer(obj) != NULL) return SHAPE_VALUES;
    *dict = *_PyObject_ManagedDictPointer(obj);
#endif
    return *dict ? SHAPE_DICT : SHAPE_NONE;
  }
  if (tp->tp_dictoffset == 0) return SHAPE_NONE;
  if (tp->tp_dictoffset > 0) {
    *dict = *(PyObject**)((char*)obj + tp->tp_dictoffset);
    return *dict ? SHAPE_DICT : SHAPE_NONE;
  }
  return SHAPE_UNKNOWN;
}

static PyDictKeysObject* shared_keys(PyTypeObject* tp) {
  return ((PyHeapTypeObject*)tp)->ht_cached_keys;
}

/* Whether `keys` (a table of str keys) holds `name`. */
static int keys_hold(PyDictKeysObject* keys, PyObject* name) {
  PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
  for (Py_ssize_t i = 0; i < keys->dk_nentries; i++) {
    PyObject* key = entries[i].me_key;
    if (key == name || (key != NULL && PyUnicode_CheckExact(key) && PyUnicode_Compare(key, name) == 0))
      return 1;
  }
  return 0;
}

/* 1 when the instance cannot hold `name` itself, 0 when it may (or the
 * proof is not at hand), -1 with an exception set. Shared keys only ever
 * grow, so the same keys with the same entry count still lack the name. */
static int unshadowed(const interp_site* site, PyObject* obj, PyTypeObject* tp, PyObject* name) {
  PyObject* dict;
  switch (instance_shape(obj, tp, &dict)) {
    case SHAPE_NONE:
      return 1;
    case SHAPE_VALUES: {
      PyDictKeysObject* keys = shared_keys(tp);
      return site->keys != NULL && keys == site->keys && keys->dk_nentries == site->extent;
    }
    case SHAPE_DICT: {
      Py_INCREF(dict);
      int held = PyDict_Contains(dict, name);
      Py_DECREF(dict);
      /* The look-up may have run code that changed the type. */
      return held < 0 ? -1 : !held && version_holds(site, tp);
    }
    default:
      return 0;
  }
}

/* Remembers what a generic attribute read of `name` on `obj` finds on its
 * type, when the kind of attribute is one the checks above cover. */
static void remember_type_attr(interp_site* site, PyObject* obj, PyTypeObject* tp, PyObject* name,
                               int kind) {
  site->kind = K_NONE;
  if (tp->tp_getattro != PyObject_GenericGetAttr) return;
  PyObject* descr = _PyType_Lookup(tp, name);
  unsigned int version = version_of(tp);
  if (descr == NULL || version == 0) return;
  if (kind != K_METHOD) {
    descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
    if (get != NULL && Py_TYPE(descr)->tp_descr_set != NULL)
      kind = K_DATA;
    else if (get != NULL)
      kind = K_NONDATA;
    else
      kind = K_VALUE;
  }
  site->keys = NULL;
  site->extent = 0;
  if (kind != K_DATA) {
    PyObject* dict;
    int shape = instance_shape(obj, tp, &dict);
    if (shape == SHAPE_UNKNOWN) return;
    if (shape == SHAPE_VALUES) {
      PyDictKeysObject* keys = shared_keys(tp);
      if (keys == NULL || keys_hold(keys, name)) return;
      site->keys = keys;
      site->extent = keys->dk_nentries;
    }
  }
  site->owner = tp;
  site->version = version;
  site->found = descr;
  site->kind = kind;
}

/* --- Dictionary entries -------------------------------------------------- */

/* The entry's value (borrowed) while the dictionary's table and the key at
 * the remembered index are the remembered ones; null otherwise. */
static PyObject* entry_value(const interp_site* site, PyObject* dict, PyObject* name) {
  PyDictObject* mp = (PyDictObject*)dict;
  if (site->kind != K_ENTRY || mp->ma_keys != site->owner || mp->ma_values != NULL) return NULL;
  PyDictUnicodeEntry* entry = &DK_UNICODE_ENTRIES(mp->ma_keys)[site->extent];
  return entry->me_key == name ? entry->me_value : NULL;
}

static void remember_entry(interp_site* site, PyObject* dict, PyObject* name) {
  site->kind = K_NONE;
  PyDictObject* mp = (PyDictObject*)dict;
  if (!PyDict_CheckExact(dict) || mp->ma_values != NULL || mp->ma_keys->dk_kind != DICT_KEYS_UNICODE)
    return;
  PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(mp->ma_keys);
  for (Py_ssize_t i = 0; i < mp->ma_keys->dk_nentries; i++) {
    if (entries[i].me_key == name && entries[i].me_value != NULL) {
      site->owner = mp->ma_keys;
      site->extent = i;
      site->kind = K_ENTRY;
      return;
    }
  }
}

PyObject* interp_read_global(interp_site* site, PyObject* dict, PyObject* name) {
  PyObject* value = entry_value(site, dict, name);
  if (value != NULL) return Py_NewRef(value);
  value = PyDict_GetItemWithError(dict, name);
  if (value == NULL) return NULL;
  Py_INCREF(value);
  remember_entry(site, dict, name);
  return value;
}

/* A module's attribute lives in its dictionary unless the module type
 * itself has the name (ModuleType and object cannot change). */
static int plain_module(PyObject* obj, PyObject* name) {
  return Py_IS_TYPE(obj, &PyModule_Type) && _PyType_Lookup(&PyModule_Type, name) == NULL;
}

/* --- Reads ---------------------------------------------------------------- */

/* The remembered read, if it holds: a new reference in *found and 1 (an
 * unbound method), 0 (the value); -1 with *found null when it does not hold
 * (nothing raised); -2 with an exception set. The kinds every routine call
 * meets are checked first, inline; the rest out of line. */
static int remembered_rest(interp_site* site, PyObject* obj, PyObject* name, PyObject** found);

static inline int remembered(interp_site* site, PyObject* obj, PyObject* name, PyObject** found) {
  *found = NULL;
  PyTypeObject* tp = Py_TYPE(obj);
  if (site->kind == K_ENTRY) {
    if (tp != &PyModule_Type) return -1;
    PyObject* value = entry_value(site, ((PyModuleObject*)obj)->md_dict, name);
    if (value == NULL) return -1;
    *found = Py_NewRef(value);
    return 0;
  }
  if ((site->kind == K_METHOD || site->kind == K_VALUE) && version_holds(site, tp)) {
    /* The instance shapes that need no look-up of their own. */
    PyObject* dict;
    int shape = instance_shape(obj, tp, &dict);
    if (shape == SHAPE_VALUES) {
      PyDictKeysObject* keys = shared_keys(tp);
      if (site->keys == NULL || keys != site->keys || keys->dk_nentries != site->extent) return -1;
    } else if (shape != SHAPE_NONE) {
      return remembered_rest(site, obj, name, found);
    }
    *found = Py_NewRef(site->found);
    return site->kind == K_METHOD;
  }
  return remembered_rest(site, obj, name, found);
}

static int remembered_rest(interp_site* site, PyObject* obj, PyObject* name, PyObject** found) {
  *found = NULL;
  PyTypeObject* tp = Py_TYPE(obj);
  switch (site->kind) {
    case K_CLASS: {
      PyTypeObject* cls = (PyTypeObject*)obj;
      if (site->owner != obj || !Py_IS_TYPE(obj, &PyType_Type) || version_of(cls) != site->version)
        return -1;
      *found = Py_TYPE(site->found)->tp_descr_get ? bind(site->found, NULL, obj)
                                                   : Py_NewRef(site->found);
      return *found ? 0 : -2;
    }
    case K_DATA:
      if (!version_holds(site, tp)) return -1;
      *found = bind(site->found, obj, (PyObject*)tp);
      return *found ? 0 : -2;
    case K_METHOD:
    case K_VALUE:
    case K_NONDATA: {
      if (!version_holds(site, tp)) return -1;
      int free = unshadowed(site, obj, tp, name);
      if (free <= 0) return free < 0 ? -2 : -1;
      if (site->kind == K_NONDATA) {
        *found = bind(site->found, obj, (PyObject*)tp);
        return *found ? 0 : -2;
      }
      *found = Py_NewRef(site->found);
      return site->kind == K_METHOD;
    }
    default:
      return -1;
  }
}

/* After an ordinary read of obj.name: remember how to repeat it. */
static void remember(interp_site* site, PyObject* obj, PyObject* name, int unbound) {
  PyTypeObject* tp = Py_TYPE(obj);
  if (plain_module(obj, name)) {
    remember_entry(site, PyModule_GetDict(obj), name);
  } else if (Py_IS_TYPE(obj, &PyType_Type)) {
    /* A class read through `type`'s own look-up: the metatype holds no such
     * name (type cannot change), so it is the class's own attribute. */
    PyTypeObject* cls = (PyTypeObject*)obj;
    site->kind = K_NONE;
    if (_PyType_Lookup(&PyType_Type, name) != NULL) return;
    PyObject* descr = _PyType_Lookup(cls, name);
    unsigned int version = version_of(cls);
    if (descr == NULL || version == 0) return;
    site->owner = cls;
    site->version = version;
    site->found = descr;
    site->kind = K_CLASS;
  } else {
    remember_type_attr(site, obj, tp, name, unbound ? K_METHOD : K_VALUE);
  }
}

int interp_read_method(interp_site* site, PyObject* obj, PyObject* name, PyObject** found) {
  int unbound = remembered(site, obj, name, found);
  if (unbound >= 0) return unbound;
  if (unbound == -2) return 0;
  unbound = _PyObject_GetMethod(obj, name, found);
  if (*found != NULL) remember(site, obj, name, unbound);
  return unbound;
}

PyObject* interp_read_attr(interp_site* site, PyObject* obj, PyObject* name) {
  PyObject* found;
  int unbound = remembered(site, obj, name, &found);
  if (unbound == 1) {
    /* Remembered as a method for a call; a plain read binds it. */
    PyObject* bound = PyMethod_New(found, obj);
    Py_DECREF(found);
    return bound;
  }
  if (unbound == 0 || unbound == -2) return found;
  found = PyObject_GetAttr(obj, name);
  if (found != NULL) remember(site, obj, name, 0);
  return found;
}
