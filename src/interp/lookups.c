/* Reads that remember, per call site, what the look-up found, and check at
 * the next read that it cannot have changed, with the admission rules and
 * guards of the interpreter's own attribute and global specialisations
 * (specialize.c, analyze_descriptor and specialize_module_load_attr, 3.11 to
 * 3.14):
 *
 * - a type's attribute is remembered only when the attribute's own type is
 *   immutable (a plain function, a staticmethod, a property, a str...): a
 *   mutable type can gain or lose __get__ and __set__, or the object can be
 *   given another class, without the owner type's version tag moving;
 * - the kind (method, value, descriptor) is worked out from the object that
 *   is remembered, when it is remembered, and the object's type is checked
 *   again at every use;
 * - the owner type is checked by its version tag (any change to the type or
 *   its bases gives a new one), the instance's own attributes by its shape;
 * - a dictionary entry is checked by the version of the dictionary's key
 *   table, as the interpreter numbers them for its own caches (where that
 *   numbering is within reach, 3.12+), and always by the current table's
 *   own layout and bounds and the key at the remembered index.
 *
 * The value is always read again. Anything else takes the ordinary read. */
#include "internal.h"
#include "field_test/compiler.h"

enum {
  K_NONE = 0,
  K_ENTRY,    /* a dictionary entry: extent = its index, version = the keys' */
  K_METHOD,   /* a method descriptor the type holds, read unbound for a call */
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

static int version_holds(const interp_site* site, PyTypeObject* tp) {
  return site->owner == tp && site->version != 0 && version_of(tp) == site->version;
}

/* A site filled in another interpreter is forgotten before it is used: from
 * 3.12 on heap types' version tags are numbered per interpreter, so a tag
 * remembered there may name another type here (a freed type's address
 * taken by a new type with the same number). */
static inline long long reading_interpreter(PyThreadState* ts) {
#if FT_TYPE_VERSIONS_PER_INTERPRETER
  return (long long)ts->interp->id;
#else
  (void)ts;
  return 0;
#endif
}

static inline void claim(interp_site* site, long long here) {
  if (site->interpreter != here) {
    site->kind = K_NONE;
    site->interpreter = here;
  }
}

/* The remembered object still has the type it was admitted with: only
 * module objects among immutable types can be given another __class__. */
static int found_intact(const interp_site* site) {
  return Py_TYPE(site->found) == site->found_type;
}

/* descr.__get__(obj, owner) with our own reference to the descriptor: the
 * call may run code that takes it out of the type. 0 with *bound null when
 * the descriptor has no __get__ (any more). */
static int bind(PyObject* descr, PyObject* obj, PyObject* owner, PyObject** bound) {
  descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
  *bound = NULL;
  if (get == NULL) return 0;
  Py_INCREF(descr);
  *bound = get(descr, obj, owner);
  Py_DECREF(descr);
  return *bound ? 1 : -1;
}

enum { SHAPE_NONE, SHAPE_VALUES, SHAPE_DICT, SHAPE_UNKNOWN };

/* Where the instance keeps its own attributes: nowhere, in values laid out
 * by the type's shared keys, or in a dictionary (*dict, borrowed). Mirrors
 * the managed-dictionary tests of _PyObject_GetMethod (3.11 to 3.14). */
static int instance_shape(PyObject* obj, PyTypeObject* tp, PyObject** dict) {
  *dict = NULL;
  if (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
#if FT_INLINE_VALUES
    if ((tp->tp_flags & Py_TPFLAGS_INLINE_VALUES) && _PyObject_InlineValues(obj)->valid)
      return SHAPE_VALUES;
    *dict = (PyObject*)_PyObject_GetManagedDict(obj);
#elif FT_DICT_OR_VALUES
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

/* Values laid out by the type's shared keys cannot hold `name` while the
 * keys are the ones proven not to hold it, with as many entries: shared
 * keys only ever grow, and they live as long as the type, whose version
 * the caller has checked. */
static int values_lack(const interp_site* site, PyTypeObject* tp) {
  PyDictKeysObject* keys = shared_keys(tp);
  return site->keys != NULL && keys == site->keys && keys->dk_nentries == site->extent;
}

/* What the type's remembered attribute gives for `obj` once the instance
 * is known not to hold the name: 1 with *found (and *unbound), -1 on error,
 * 0 when a descriptor has lost its __get__. */
static int type_attr_value(int kind, PyObject* found_attr, PyObject* obj, PyTypeObject* tp,
                           PyObject** found, int* unbound) {
  *unbound = kind == K_METHOD;
  if (kind == K_NONDATA || kind == K_DATA) return bind(found_attr, obj, (PyObject*)tp, found);
  *found = Py_NewRef(found_attr);
  return 1;
}

/* An instance whose attributes live in a dictionary: the dictionary is
 * searched once, as the ordinary read searches it (a colliding key's
 * __eq__ runs once); the name there wins, else the type's attribute that
 * was taken before the search, as the ordinary read takes it. */
static int through_instance_dict(const interp_site* site, PyObject* obj, PyTypeObject* tp,
                                 PyObject* dict, PyObject* name, PyObject** found, int* unbound) {
  PyObject* attr = Py_NewRef(site->found);
  int kind = site->kind;
  Py_INCREF(dict);
  PyObject* own = PyDict_GetItemWithError(dict, name);
  Py_XINCREF(own);
  Py_DECREF(dict);
  int done;
  if (own != NULL) {
    *found = own;
    *unbound = 0;
    done = 1;
  } else if (PyErr_Occurred()) {
    done = -1;
  } else {
    done = type_attr_value(kind, attr, obj, tp, found, unbound);
  }
  Py_DECREF(attr);
  return done;
}

/* Remembers what a generic attribute read of `name` on `obj` finds on its
 * type, when the interpreter's specialiser would: the attribute's type is
 * immutable and the instance's shape is one the checks cover. The kind
 * comes from the object remembered, looked up now. */
static void remember_type_attr(interp_site* site, PyObject* obj, PyTypeObject* tp, PyObject* name,
                               int for_call) {
  site->kind = K_NONE;
  if (tp->tp_getattro != PyObject_GenericGetAttr) return;
  PyObject* descr = _PyType_Lookup(tp, name);
  unsigned int version = version_of(tp);
  if (descr == NULL || version == 0) return;
  PyTypeObject* descr_type = Py_TYPE(descr);
  if (!(descr_type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE)) return;
  int kind;
  if (descr_type->tp_descr_get != NULL && descr_type->tp_descr_set != NULL)
    kind = K_DATA;
  else if (descr_type->tp_descr_get != NULL)
    kind = for_call && (descr_type->tp_flags & Py_TPFLAGS_METHOD_DESCRIPTOR) ? K_METHOD : K_NONDATA;
  else
    kind = K_VALUE;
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
  site->found_type = descr_type;
  site->kind = kind;
}

/* --- Dictionary entries -------------------------------------------------- */

#if FT_DICT_KEYS_VERSION_REACHABLE
/* The key table's version, numbered as the interpreter numbers it for its
 * own global and module-attribute caches (mirrors
 * _PyDictKeys_GetVersionForCurrentState, 3.12 to 3.14, on the same
 * counter): any new key, deletion or new table clears it. 0 when the
 * counter has run out. */
static uint32_t keys_version(PyDictKeysObject* keys) {
  if (keys->dk_version != 0) return keys->dk_version;
  PyInterpreterState* interp = PyInterpreterState_Get();
  if (interp->dict_state.next_keys_version == 0) return 0;
  uint32_t v = interp->dict_state.next_keys_version++;
  keys->dk_version = v;
  return v;
}
#endif

/* The entry's value (borrowed) when the dictionary's table still holds the
 * name at the remembered index; null otherwise. The table is the current
 * one, read within its own layout and bounds, never by a remembered
 * address. */
static inline PyObject* entry_value(const interp_site* site, PyObject* dict, PyObject* name) {
  PyDictObject* mp = (PyDictObject*)dict;
  PyDictKeysObject* keys = mp->ma_keys;
  if (site->kind != K_ENTRY || mp->ma_values != NULL) return NULL;
#if FT_DICT_KEYS_VERSION_REACHABLE
  if (keys->dk_version != site->version) return NULL;
#endif
  /* Versions are numbered per interpreter, and a routine's sites serve
   * every interpreter that the import system gives the module's dictionary
   * to: the layout and bounds are checked in any case. */
  if (keys->dk_kind != DICT_KEYS_UNICODE || site->extent >= keys->dk_nentries) return NULL;
  PyDictUnicodeEntry* entry = &DK_UNICODE_ENTRIES(keys)[site->extent];
  return entry->me_key == name ? entry->me_value : NULL;
}

static void remember_entry(interp_site* site, PyObject* dict, PyObject* name) {
  site->kind = K_NONE;
  PyDictObject* mp = (PyDictObject*)dict;
  if (!PyDict_CheckExact(dict) || mp->ma_values != NULL || mp->ma_keys->dk_kind != DICT_KEYS_UNICODE)
    return;
  PyDictKeysObject* keys = mp->ma_keys;
  PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
  for (Py_ssize_t i = 0; i < keys->dk_nentries; i++) {
    if (entries[i].me_key == name && entries[i].me_value != NULL) {
#if FT_DICT_KEYS_VERSION_REACHABLE
      uint32_t version = keys_version(keys);
      if (version == 0) return;
      site->version = version;
#endif
      site->extent = i;
      site->kind = K_ENTRY;
      return;
    }
  }
}

static FT_NOINLINE int read_global_rest(interp_site* site, PyObject* dict,
                                                      PyObject* name, PyObject** value) {
  PyObject* held = PyDict_GetItemWithError(dict, name);
  if (held == NULL) {
    *value = NULL;
    return PyErr_Occurred() ? -1 : 0;
  }
  *value = Py_NewRef(held);
  remember_entry(site, dict, name);
  return 1;
}

int interp_read_global(interp_site* site, PyObject* dict, PyObject* name, PyObject** value) {
  PyObject* held = entry_value(site, dict, name);
  if (held != NULL) {
    *value = Py_NewRef(held);
    return 1;
  }
  return read_global_rest(site, dict, name, value);
}

/* A module's attribute lives in its dictionary unless the module type
 * itself has the name (ModuleType and object cannot change). */
static int plain_module(PyObject* obj, PyObject* name) {
  return Py_IS_TYPE(obj, &PyModule_Type) && _PyType_Lookup(&PyModule_Type, name) == NULL;
}

/* --- Reads ---------------------------------------------------------------- */

/* The read every routine call meets most: a method or plain value of the
 * type, with an instance that has nothing of its own under the name (no
 * attributes, or values laid out by keys proven not to hold it). Kept small,
 * so that it is inlined into the rows that read; everything else is out of
 * line. */
static inline int plain_type_attr_holds(const interp_site* site, PyObject* obj) {
  PyTypeObject* tp = Py_TYPE(obj);
  if ((site->kind != K_METHOD && site->kind != K_VALUE) || !version_holds(site, tp) ||
      !found_intact(site))
    return 0;
  PyObject* dict;
  int shape = instance_shape(obj, tp, &dict);
  return shape == SHAPE_NONE || (shape == SHAPE_VALUES && values_lack(site, tp));
}

/* The remembered read, if it holds: 1 with a new reference in *found and
 * *unbound set (a method to call with obj); 0 when it does not hold
 * (nothing read, nothing raised); -1 with an exception set. */
static int remembered(interp_site* site, PyObject* obj, PyObject* name, PyObject** found,
                      int* unbound) {
  *found = NULL;
  *unbound = 0;
  PyTypeObject* tp = Py_TYPE(obj);
  switch (site->kind) {
    case K_ENTRY: {
      if (tp != &PyModule_Type) return 0;
      PyObject* value = entry_value(site, ((PyModuleObject*)obj)->md_dict, name);
      if (value == NULL) return 0;
      *found = Py_NewRef(value);
      return 1;
    }
    case K_CLASS: {
      PyTypeObject* cls = (PyTypeObject*)obj;
      if (!Py_IS_TYPE(obj, &PyType_Type) || !version_holds(site, cls) || !found_intact(site))
        return 0;
      if (Py_TYPE(site->found)->tp_descr_get == NULL) {
        *found = Py_NewRef(site->found);
        return 1;
      }
      return bind(site->found, NULL, obj, found);
    }
    case K_DATA:
      if (!version_holds(site, tp) || !found_intact(site)) return 0;
      return bind(site->found, obj, (PyObject*)tp, found);
    case K_METHOD:
    case K_VALUE:
    case K_NONDATA: {
      if (!version_holds(site, tp) || !found_intact(site)) return 0;
      PyObject* dict;
      switch (instance_shape(obj, tp, &dict)) {
        case SHAPE_NONE:
          break;
        case SHAPE_VALUES:
          if (!values_lack(site, tp)) return 0;
          break;
        case SHAPE_DICT:
          return through_instance_dict(site, obj, tp, dict, name, found, unbound);
        default:
          return 0;
      }
      return type_attr_value(site->kind, site->found, obj, tp, found, unbound);
    }
    default:
      return 0;
  }
}

/* After an ordinary read of obj.name: remember how to repeat it, from what
 * obj, its type and the name's owner hold now. */
static void remember(interp_site* site, PyObject* obj, PyObject* name, int for_call) {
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
    if (descr == NULL || version == 0 || !(Py_TYPE(descr)->tp_flags & Py_TPFLAGS_IMMUTABLETYPE))
      return;
    site->owner = cls;
    site->version = version;
    site->found = descr;
    site->found_type = Py_TYPE(descr);
    site->kind = K_CLASS;
  } else {
    remember_type_attr(site, obj, tp, name, for_call);
  }
}

static FT_NOINLINE int read_method_rest(interp_site* site, long long here,
                                                      PyObject* obj, PyObject* name,
                                                      PyObject** found) {
  int unbound;
  int held = remembered(site, obj, name, found, &unbound);
  if (held != 0) return held > 0 ? unbound : 0;
  unbound = _PyObject_GetMethod(obj, name, found);
  if (*found != NULL) {
    /* The read may have run a routine in another interpreter that claimed
     * the site; what is remembered now is this interpreter's. */
    remember(site, obj, name, 1);
    site->interpreter = here;
  }
  return unbound;
}

int interp_read_method(PyThreadState* ts, interp_site* site, PyObject* obj, PyObject* name,
                       PyObject** found) {
  long long here = reading_interpreter(ts);
  claim(site, here);
  if (plain_type_attr_holds(site, obj)) {
    *found = Py_NewRef(site->found);
    return site->kind == K_METHOD;
  }
  if (site->kind == K_ENTRY && Py_IS_TYPE(obj, &PyModule_Type)) {
    /* A module's own attribute, logging.info itself. */
    PyObject* value = entry_value(site, ((PyModuleObject*)obj)->md_dict, name);
    if (value != NULL) {
      *found = Py_NewRef(value);
      return 0;
    }
  }
  return read_method_rest(site, here, obj, name, found);
}

static FT_NOINLINE PyObject* read_attr_rest(interp_site* site, long long here,
                                                          PyObject* obj, PyObject* name) {
  PyObject* found;
  int unbound;
  /* A site filled by a read for a call is not used for a plain read. */
  if (site->kind != K_METHOD) {
    int held = remembered(site, obj, name, &found, &unbound);
    if (held != 0) return found;
  }
  found = PyObject_GetAttr(obj, name);
  if (found != NULL) {
    remember(site, obj, name, 0);
    site->interpreter = here;
  }
  return found;
}

PyObject* interp_read_attr(PyThreadState* ts, interp_site* site, PyObject* obj, PyObject* name) {
  long long here = reading_interpreter(ts);
  claim(site, here);
  if (site->kind == K_VALUE && plain_type_attr_holds(site, obj)) return Py_NewRef(site->found);
  return read_attr_rest(site, here, obj, name);
}
