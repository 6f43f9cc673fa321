/* Reads that remember, per call site, what the look-up found, and check at
 * the next read that it cannot have changed, with the admission rules and
 * guards of the interpreter's own attribute and global specialisations
 * (specialize.c: analyze_descriptor, named analyze_descriptor_load from
 * 3.14, and specialize_module_load_attr; 3.11 to 3.15), but where the
 * interpreter checks a dictionary entry by its key table's version, from a
 * counter in the interpreter state, the check here reads the entry:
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
 * - a dictionary entry is checked by the current table's own layout and
 *   bounds and the key at the remembered index: a live entry holding the
 *   name is the name's only entry, whatever happened to the table since.
 *
 * The value is always read again. Anything else takes the ordinary read.
 *
 * On a free-threaded build every thread reads and refills the same sites.
 * A site is then read as one snapshot under a sequence count (a refill that
 * overlaps the read makes it a miss), and filled from a local copy published
 * at once, so that no read ever pairs one fill's kind with another's found.
 * The remembered object follows the specialiser's free-threaded admission
 * rule: immortal or with deferred reference counting, so that it cannot be
 * freed between the check of the owner's version and the new reference,
 * which no stop-the-world pause can come between. A dictionary entry's value
 * is taken with a reference that is tried and compared, and the table is
 * checked again after it. An instance whose attributes are in a dictionary
 * takes the ordinary read there (a dictionary replaced by another thread
 * could be freed under us): one more generic look-up for those instances
 * only. */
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
  K_REFUSED,  /* free-threaded: what the owner holds cannot be remembered (see refuse) */
};

/* --- Types and instances ------------------------------------------------- */

static unsigned int version_of(PyTypeObject* tp) {
#if FT_VALID_VERSION_FLAG
  if (!(tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
  return FT_ATOMIC_LOAD_UINT32_RELAXED(tp->tp_version_tag);
}

/* What a type's look-up finds, with the version tag it was found under
 * (0: none that can be remembered). A new reference on a free-threaded
 * build, where another thread may take it out of the type at any time, and
 * the version is read on both sides of the look-up: equal and non-zero, the
 * type did not change in between. Borrowed otherwise. */
static inline PyObject* type_lookup(PyTypeObject* tp, PyObject* name, unsigned int* version) {
#if FT_FREE_THREADED
  unsigned int before = version_of(tp);
  PyObject* found = _PyType_LookupRef(tp, name);
  *version = version_of(tp);
  if (*version != before) *version = 0;
  return found;
#else
  PyObject* found = _PyType_Lookup(tp, name);
  *version = version_of(tp);
  return found;
#endif
}

static inline void type_lookup_done(PyObject* found) {
#if FT_FREE_THREADED
  Py_XDECREF(found);
#else
  (void)found;
#endif
}

/* Whether an object the type holds may be remembered by address: on a
 * free-threaded build, only one that cannot be freed while a thread that
 * has checked the owner's version takes its reference. */
static inline int admissible(PyObject* found) {
#if FT_FREE_THREADED
  return _Py_IsImmortal(found) || _PyObject_HasDeferredRefcount(found);
#else
  (void)found;
  return 1;
#endif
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
#  if FT_DEBUG_OFFSETS
  if (ft_layout_verified) return (long long)ts->interp->id;
#  endif
  return (long long)PyInterpreterState_GetID(ts->interp);
#else
  (void)ts;
  return 0;
#endif
}

long long interp_reader(PyThreadState* ts) { return reading_interpreter(ts); }

#if !FT_FREE_THREADED
static inline void claim(interp_site* site, long long here) {
  if (site->interpreter != here) {
    site->kind = K_NONE;
    site->interpreter = here;
  }
}
#endif

/* The remembered object still has the type it was admitted with: only
 * module objects among immutable types can be given another __class__. */
static int found_intact(const interp_site* site) {
  return Py_TYPE(site->found) == site->found_type;
}

/* descr.__get__(obj, owner) with our own reference to the descriptor: the
 * call may run code that takes it out of the type. 0 with *bound null when
 * the descriptor has no __get__ (any more). */
static FT_ALWAYS_INLINE int bind(PyObject* descr, PyObject* obj, PyObject* owner,
                                 PyObject** bound) {
  descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
  *bound = NULL;
  if (get == NULL) return 0;
  /* A staticmethod's __get__ hands back what it wraps: it runs nothing and
   * allocates nothing, so the descriptor cannot go meanwhile. */
  if (Py_IS_TYPE(descr, &PyStaticMethod_Type)) {
    *bound = get(descr, obj, owner);
    return *bound ? 1 : -1;
  }
  Py_INCREF(descr);
  *bound = get(descr, obj, owner);
  Py_DECREF(descr);
  return *bound ? 1 : -1;
}

enum { SHAPE_NONE, SHAPE_VALUES, SHAPE_DICT, SHAPE_UNKNOWN };

/* Where the instance keeps its own attributes: nowhere, in values laid out
 * by the type's shared keys, or in a dictionary (*dict, borrowed). Mirrors
 * the managed-dictionary tests of _PyObject_GetMethod (3.11 to 3.15). */
static int instance_shape(PyObject* obj, PyTypeObject* tp, PyObject** dict) {
  *dict = NULL;
  if (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
#if FT_INLINE_VALUES
    if ((tp->tp_flags & Py_TPFLAGS_INLINE_VALUES) &&
        FT_ATOMIC_LOAD_UINT8(_PyObject_InlineValues(obj)->valid))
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
    *dict = FT_ATOMIC_LOAD_PTR_ACQUIRE(*(PyObject**)((char*)obj + tp->tp_dictoffset));
    return *dict ? SHAPE_DICT : SHAPE_NONE;
  }
  return SHAPE_UNKNOWN;
}

static PyDictKeysObject* shared_keys(PyTypeObject* tp) {
  return ((PyHeapTypeObject*)tp)->ht_cached_keys;
}

/* Whether the first n entries of `keys` (a table of str keys) hold `name`. */
static int keys_hold(PyDictKeysObject* keys, PyObject* name, Py_ssize_t n) {
  PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject* key = FT_ATOMIC_LOAD_PTR_RELAXED(entries[i].me_key);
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
  return site->keys != NULL && keys == site->keys &&
         FT_ATOMIC_LOAD_SSIZE_RELAXED(keys->dk_nentries) == site->extent;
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

static void remember_found(interp_site* site, PyObject* obj, PyTypeObject* tp, PyObject* name,
                           int for_call, PyObject* descr, unsigned int version);

/* Remembers what a generic attribute read of `name` on `obj` finds on its
 * type, when the interpreter's specialiser would: the attribute's type is
 * immutable and the instance's shape is one the checks cover. The kind
 * comes from the object remembered, looked up now. */
static void remember_type_attr(interp_site* site, PyObject* obj, PyTypeObject* tp, PyObject* name,
                               int for_call) {
  site->kind = K_NONE;
  if (tp->tp_getattro != PyObject_GenericGetAttr) return;
  unsigned int version;
  PyObject* descr = type_lookup(tp, name, &version);
  if (descr == NULL) return;
  remember_found(site, obj, tp, name, for_call, descr, version);
  type_lookup_done(descr);
}

#if FT_FREE_THREADED
/* What a type holds under a name that cannot be remembered (an object that
 * is neither immortal nor deferred, or one of a mutable type), or an
 * instance whose attributes are in a dictionary: the site remembers the
 * refusal with the owner's version, so that the next reads of the same
 * type take the ordinary read at once instead of looking the name up a
 * second time to refuse it again, and leave the site that every thread
 * reads unwritten. The interpreter's own refused instructions back off the
 * same way. Only the refill is skipped: the value is read as ever. */
enum { REFUSED_OBJECT, REFUSED_CLASS_OBJECT, REFUSED_INSTANCE_DICT };

static void refuse(interp_site* site, PyTypeObject* owner, unsigned int version, int why) {
  site->owner = owner;
  site->version = version;
  site->found = NULL;
  site->found_type = NULL;
  site->keys = NULL;
  site->extent = why;
  site->kind = K_REFUSED;
}
#endif

static void remember_found(interp_site* site, PyObject* obj, PyTypeObject* tp, PyObject* name,
                           int for_call, PyObject* descr, unsigned int version) {
#if FT_FREE_THREADED
  if (version == 0) return;
  if (!admissible(descr) || !(Py_TYPE(descr)->tp_flags & Py_TPFLAGS_IMMUTABLETYPE)) {
    refuse(site, tp, version, REFUSED_OBJECT);
    return;
  }
#else
  if (version == 0 || !admissible(descr)) return;
#endif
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
    /* On a free-threaded build such an instance always takes the ordinary
     * read (see `remembered`): the site remembers the refusal, so that the
     * reads of such instances neither refill the site that all threads
     * read nor look the name up again. */
#if FT_FREE_THREADED
    if (shape == SHAPE_DICT) {
      refuse(site, tp, version, REFUSED_INSTANCE_DICT);
      return;
    }
#endif
    if (shape == SHAPE_VALUES) {
      PyDictKeysObject* keys = shared_keys(tp);
      if (keys == NULL) return;
      /* Another thread may add keys meanwhile: what is remembered is the
       * count of the entries searched. */
      Py_ssize_t n = FT_ATOMIC_LOAD_SSIZE_ACQUIRE(keys->dk_nentries);
      if (keys_hold(keys, name, n)) return;
      site->keys = keys;
      site->extent = n;
    }
  }
  site->owner = tp;
  site->version = version;
  site->found = descr;
  site->found_type = descr_type;
  site->kind = kind;
}

/* --- Dictionary entries -------------------------------------------------- */

/* The entry's value (borrowed) when the dictionary's table still holds the
 * name at the remembered index; null otherwise. The table is the current
 * one, read within its own layout and bounds, never by a remembered
 * address. */
#if FT_FREE_THREADED
/* The free-threaded read of the same entry, a new reference or null. The
 * table is read as the interpreter's lock-free dictionary reads read it: it
 * stays allocated while this thread runs (the dictionary was marked shared
 * when the site was filled, so a replaced table is freed only once every
 * thread has passed a quiescent point); the value's reference is tried and
 * compared with the entry, and the dictionary must still use the table, or
 * the value may have been freed and its memory reused. No version number:
 * the name at the remembered index of the current table is the name's entry. */
static inline PyObject* entry_take(const interp_site* site, PyObject* dict, PyObject* name) {
  PyDictObject* mp = (PyDictObject*)dict;
  if (site->kind != K_ENTRY) return NULL;
  PyDictKeysObject* keys = FT_ATOMIC_LOAD_PTR_ACQUIRE(mp->ma_keys);
  if (keys->dk_kind != DICT_KEYS_UNICODE ||
      site->extent >= FT_ATOMIC_LOAD_SSIZE_ACQUIRE(keys->dk_nentries))
    return NULL;
  PyDictUnicodeEntry* entry = &DK_UNICODE_ENTRIES(keys)[site->extent];
  if (FT_ATOMIC_LOAD_PTR_ACQUIRE(entry->me_key) != name) return NULL;
  PyObject* value = FT_ATOMIC_LOAD_PTR_ACQUIRE(entry->me_value);
  if (value == NULL || !_Py_TryIncrefCompare(&entry->me_value, value)) return NULL;
  if (FT_ATOMIC_LOAD_PTR_ACQUIRE(mp->ma_keys) != keys) {
    Py_DECREF(value);
    return NULL;
  }
  return value;
}

static void remember_entry(interp_site* site, PyObject* dict, PyObject* name) {
  site->kind = K_NONE;
  PyDictObject* mp = (PyDictObject*)dict;
  if (!PyDict_CheckExact(dict)) return;
  _PyDict_EnsureSharedOnRead(mp);
  PyDictKeysObject* keys = FT_ATOMIC_LOAD_PTR_ACQUIRE(mp->ma_keys);
  if (keys->dk_kind != DICT_KEYS_UNICODE) return;
  PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
  Py_ssize_t n = FT_ATOMIC_LOAD_SSIZE_ACQUIRE(keys->dk_nentries);
  for (Py_ssize_t i = 0; i < n; i++) {
    if (FT_ATOMIC_LOAD_PTR_RELAXED(entries[i].me_key) == name &&
        FT_ATOMIC_LOAD_PTR_RELAXED(entries[i].me_value) != NULL) {
      site->extent = i;
      site->kind = K_ENTRY;
      return;
    }
  }
}
#else
static inline PyObject* entry_value(const interp_site* site, PyObject* dict, PyObject* name) {
  PyDictObject* mp = (PyDictObject*)dict;
  PyDictKeysObject* keys = mp->ma_keys;
  if (site->kind != K_ENTRY || mp->ma_values != NULL) return NULL;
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
      site->extent = i;
      site->kind = K_ENTRY;
      return;
    }
  }
}

static inline PyObject* entry_take(const interp_site* site, PyObject* dict, PyObject* name) {
  return Py_XNewRef(entry_value(site, dict, name));
}
#endif

#if FT_FREE_THREADED
/* A site's fields as one consistent snapshot: kind K_NONE (a miss) when a
 * refill was under way or happened during the read, or when the site was
 * filled in another interpreter. Fields are stored with release and loaded
 * with acquire, not ordered by fences (which ThreadSanitizer cannot follow):
 * a reader that sees any field of a refill sees the odd count stored before
 * it, and the count's second load cannot move above the fields' loads. On
 * x86 each of them is an ordinary move. */
static inline void site_snapshot(const interp_site* site, interp_site* snap, long long here) {
  unsigned int seq = __atomic_load_n(&site->seq, __ATOMIC_ACQUIRE);
  snap->owner = __atomic_load_n(&site->owner, __ATOMIC_ACQUIRE);
  snap->found = __atomic_load_n(&site->found, __ATOMIC_ACQUIRE);
  snap->found_type = __atomic_load_n(&site->found_type, __ATOMIC_ACQUIRE);
  snap->keys = __atomic_load_n(&site->keys, __ATOMIC_ACQUIRE);
  snap->extent = __atomic_load_n(&site->extent, __ATOMIC_ACQUIRE);
  snap->interpreter = __atomic_load_n(&site->interpreter, __ATOMIC_ACQUIRE);
  snap->version = __atomic_load_n(&site->version, __ATOMIC_ACQUIRE);
  snap->kind = __atomic_load_n(&site->kind, __ATOMIC_ACQUIRE);
  if ((seq & 1) || __atomic_load_n(&site->seq, __ATOMIC_RELAXED) != seq ||
      snap->interpreter != here)
    snap->kind = K_NONE;
}

/* The snapshot of a site that remembers a dictionary entry, from the two
 * fields such a read needs: kind K_NONE unless the site holds an entry. */
static inline void entry_snapshot(const interp_site* site, interp_site* snap) {
  unsigned int seq = __atomic_load_n(&site->seq, __ATOMIC_ACQUIRE);
  snap->kind = __atomic_load_n(&site->kind, __ATOMIC_ACQUIRE);
  snap->extent = __atomic_load_n(&site->extent, __ATOMIC_ACQUIRE);
  if (snap->kind != K_ENTRY || (seq & 1) || __atomic_load_n(&site->seq, __ATOMIC_RELAXED) != seq)
    snap->kind = K_NONE;
}

/* Publishes a refill made in a local copy. A thread that finds another
 * refill under way leaves the site to it: the sites are a cache, and no
 * thread waits for one. Nor is a site written that already holds the same
 * fill (a read that the site cannot serve, such as an attribute the
 * instance holds itself, is refilled with what it held): every thread's
 * reads of it would contend on the write. */
static void site_publish(interp_site* site, const interp_site* fresh) {
  interp_site now;
  site_snapshot(site, &now, fresh->interpreter);
  if (now.kind == fresh->kind && now.owner == fresh->owner && now.found == fresh->found &&
      now.found_type == fresh->found_type && now.keys == fresh->keys &&
      now.extent == fresh->extent && now.version == fresh->version)
    return;
  unsigned int seq = __atomic_load_n(&site->seq, __ATOMIC_RELAXED);
  if ((seq & 1) ||
      !__atomic_compare_exchange_n(&site->seq, &seq, seq + 1, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    return;
  __atomic_store_n(&site->owner, fresh->owner, __ATOMIC_RELEASE);
  __atomic_store_n(&site->found, fresh->found, __ATOMIC_RELEASE);
  __atomic_store_n(&site->found_type, fresh->found_type, __ATOMIC_RELEASE);
  __atomic_store_n(&site->keys, fresh->keys, __ATOMIC_RELEASE);
  __atomic_store_n(&site->extent, fresh->extent, __ATOMIC_RELEASE);
  __atomic_store_n(&site->interpreter, fresh->interpreter, __ATOMIC_RELEASE);
  __atomic_store_n(&site->version, fresh->version, __ATOMIC_RELEASE);
  __atomic_store_n(&site->kind, fresh->kind, __ATOMIC_RELEASE);
  __atomic_store_n(&site->seq, seq + 2, __ATOMIC_RELEASE);
}
#endif

#if !FT_FREE_THREADED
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
#endif

#if FT_FREE_THREADED
static FT_NOINLINE int read_global_shared(interp_site* site, PyObject* dict,
                                                        PyObject* name, PyObject** value) {
  int found = PyDict_GetItemRef(dict, name, value);
  if (found > 0) {
    interp_site fresh = {0};
    remember_entry(&fresh, dict, name);
    if (fresh.kind != K_NONE) site_publish(site, &fresh);
  }
  return found;
}

/* The sites of globals are not told which interpreter reads: a free-threaded
 * build loads the module in its main interpreter only (it refuses
 * single-phase modules in every sub-interpreter). */
int interp_read_global(interp_site* site, PyObject* dict, PyObject* name, PyObject** value) {
  interp_site snap;
  entry_snapshot(site, &snap);
  PyObject* held = entry_take(&snap, dict, name);
  if (held != NULL) {
    *value = held;
    return 1;
  }
  return read_global_shared(site, dict, name, value);
}
#else
int interp_read_global(interp_site* site, PyObject* dict, PyObject* name, PyObject** value) {
  PyObject* held = entry_value(site, dict, name);
  if (held != NULL) {
    *value = Py_NewRef(held);
    return 1;
  }
  return read_global_rest(site, dict, name, value);
}
#endif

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
      PyObject* value = entry_take(site, ((PyModuleObject*)obj)->md_dict, name);
      if (value == NULL) return 0;
      *found = value;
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
          if (FT_FREE_THREADED) return 0;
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
    unsigned int version;
    PyObject* descr = type_lookup(cls, name, &version);
    if (descr == NULL) return;
    if (version != 0 && admissible(descr) && (Py_TYPE(descr)->tp_flags & Py_TPFLAGS_IMMUTABLETYPE)) {
      site->owner = cls;
      site->version = version;
      site->found = descr;
      site->found_type = Py_TYPE(descr);
      site->kind = K_CLASS;
    }
#if FT_FREE_THREADED
    else if (version != 0) {
      refuse(site, cls, version, REFUSED_CLASS_OBJECT);
    }
#endif
    type_lookup_done(descr);
  } else {
    remember_type_attr(site, obj, tp, name, for_call);
  }
}

#if !FT_FREE_THREADED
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

int interp_read_method(PyThreadState* ts, long long here, interp_site* site, PyObject* obj,
                       PyObject* name, PyObject** found) {
  (void)ts;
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

PyObject* interp_read_attr(PyThreadState* ts, long long here, interp_site* site, PyObject* obj,
                           PyObject* name) {
  (void)ts;
  claim(site, here);
  if (site->kind == K_VALUE && plain_type_attr_holds(site, obj)) return Py_NewRef(site->found);
  return read_attr_rest(site, here, obj, name);
}
#else
/* The same reads, on a free-threaded build. The read every routine call
 * meets most (a method or plain value of the type, as in
 * plain_type_attr_holds) is checked straight from the site, its fields read
 * between two loads of the sequence count and copied nowhere; anything else
 * reads a snapshot of the site. A refill is made in a local copy and
 * published whole. A fill that finds nothing to remember leaves the site as
 * it is; one refused leaves the refusal (see refuse). */
static FT_ALWAYS_INLINE PyObject* fast_type_attr(const interp_site* site, PyObject* obj,
                                                  int* kind) {
  unsigned int seq = __atomic_load_n(&site->seq, __ATOMIC_ACQUIRE);
  int k = __atomic_load_n(&site->kind, __ATOMIC_ACQUIRE);
  PyTypeObject* tp = Py_TYPE(obj);
  if ((k != K_METHOD && k != K_VALUE) || __atomic_load_n(&site->owner, __ATOMIC_ACQUIRE) != tp)
    return NULL;
  unsigned int version = __atomic_load_n(&site->version, __ATOMIC_ACQUIRE);
  PyObject* found = __atomic_load_n(&site->found, __ATOMIC_ACQUIRE);
  const void* found_type = __atomic_load_n(&site->found_type, __ATOMIC_ACQUIRE);
  const void* keys = __atomic_load_n(&site->keys, __ATOMIC_ACQUIRE);
  Py_ssize_t extent = __atomic_load_n(&site->extent, __ATOMIC_ACQUIRE);
  if ((seq & 1) || __atomic_load_n(&site->seq, __ATOMIC_RELAXED) != seq || version == 0 ||
      version_of(tp) != version || (const void*)Py_TYPE(found) != found_type)
    return NULL;
  PyObject* dict;
  switch (instance_shape(obj, tp, &dict)) {
    case SHAPE_NONE:
      break;
    case SHAPE_VALUES: {
      PyDictKeysObject* now = shared_keys(tp);
      if (keys == NULL || now != keys || FT_ATOMIC_LOAD_SSIZE_RELAXED(now->dk_nentries) != extent)
        return NULL;
      break;
    }
    default:
      return NULL;
  }
  *kind = k;
  return found;
}

/* The site's refusal still holds for obj: the same owner at the same
 * version (and, for an instance's dictionary, obj still keeps one). Read
 * straight from the site as fast_type_attr reads. */
static FT_ALWAYS_INLINE int refusal_holds(const interp_site* site, PyObject* obj) {
  unsigned int seq = __atomic_load_n(&site->seq, __ATOMIC_ACQUIRE);
  if (__atomic_load_n(&site->kind, __ATOMIC_ACQUIRE) != K_REFUSED) return 0;
  const void* refused = __atomic_load_n(&site->owner, __ATOMIC_ACQUIRE);
  unsigned int version = __atomic_load_n(&site->version, __ATOMIC_ACQUIRE);
  Py_ssize_t why = __atomic_load_n(&site->extent, __ATOMIC_ACQUIRE);
  if ((seq & 1) || __atomic_load_n(&site->seq, __ATOMIC_RELAXED) != seq) return 0;
  PyTypeObject* owner = Py_TYPE(obj);
  /* A class and a module are remembered by branches of their own in
   * `remember`: a refusal holds only for the branch that made it. */
  if (why == REFUSED_CLASS_OBJECT) {
    if (owner != &PyType_Type) return 0;
    owner = (PyTypeObject*)obj;
  } else if (owner == &PyType_Type || owner == &PyModule_Type) {
    return 0;
  }
  if (refused != owner || version == 0 || version_of(owner) != version) return 0;
  if (why == REFUSED_INSTANCE_DICT) {
    PyObject* dict;
    return instance_shape(obj, owner, &dict) == SHAPE_DICT;
  }
  return 1;
}

static void refill(interp_site* site, PyObject* obj, PyObject* name, int for_call) {
  interp_site fresh = {0};
  remember(&fresh, obj, name, for_call);
  if (fresh.kind != K_NONE) site_publish(site, &fresh);
}

static FT_NOINLINE int read_method_shared(interp_site* site, PyObject* obj, PyObject* name,
                                          PyObject** found) {
  interp_site snap;
  if (Py_IS_TYPE(obj, &PyModule_Type)) {
    /* A module's own attribute, logging.info itself. */
    entry_snapshot(site, &snap);
    PyObject* value = entry_take(&snap, ((PyModuleObject*)obj)->md_dict, name);
    if (value != NULL) {
      *found = value;
      return 0;
    }
  }
  if (refusal_holds(site, obj)) return _PyObject_GetMethod(obj, name, found);
  site_snapshot(site, &snap, 0);
  int unbound;
  int held = remembered(&snap, obj, name, found, &unbound);
  if (held != 0) return held > 0 ? unbound : 0;
  unbound = _PyObject_GetMethod(obj, name, found);
  if (*found != NULL) refill(site, obj, name, 1);
  return unbound;
}

int interp_read_method(PyThreadState* ts, long long here, interp_site* site, PyObject* obj,
                       PyObject* name, PyObject** found) {
  (void)ts;
  (void)here;
  int kind;
  PyObject* held = fast_type_attr(site, obj, &kind);
  if (held != NULL) {
    *found = Py_NewRef(held);
    return kind == K_METHOD;
  }
  return read_method_shared(site, obj, name, found);
}

static FT_NOINLINE PyObject* read_attr_shared(interp_site* site, PyObject* obj, PyObject* name) {
  if (refusal_holds(site, obj)) return PyObject_GetAttr(obj, name);
  interp_site snap;
  site_snapshot(site, &snap, 0);
  PyObject* found;
  int unbound;
  if (snap.kind != K_METHOD) {
    int held = remembered(&snap, obj, name, &found, &unbound);
    if (held != 0) return found;
  }
  found = PyObject_GetAttr(obj, name);
  if (found != NULL) refill(site, obj, name, 0);
  return found;
}

PyObject* interp_read_attr(PyThreadState* ts, long long here, interp_site* site, PyObject* obj,
                           PyObject* name) {
  (void)ts;
  (void)here;
  int kind;
  PyObject* held = fast_type_attr(site, obj, &kind);
  /* A site filled by a read for a call is not used for a plain read. */
  if (held != NULL && kind == K_VALUE) return Py_NewRef(held);
  return read_attr_shared(site, obj, name);
}
#endif

#if FT_FREE_THREADED
_Static_assert(sizeof(interp_held) == sizeof(_PyCStackRef), "interp_held is a _PyCStackRef");

/* A deferred value still in the remembered entry of the dictionary's
 * current table, held uncounted in *ref: 1, or 0 (nothing held). The held
 * reference keeps it alive from the moment it is seen there: no thread
 * frees it before this one reaches a safe point. */
static int entry_hold(const interp_site* snap, PyObject* dict, PyObject* name, _PyCStackRef* ref) {
  if (snap->kind != K_ENTRY) return 0;
  PyDictObject* mp = (PyDictObject*)dict;
  PyDictKeysObject* keys = FT_ATOMIC_LOAD_PTR_ACQUIRE(mp->ma_keys);
  if (keys->dk_kind != DICT_KEYS_UNICODE ||
      snap->extent >= FT_ATOMIC_LOAD_SSIZE_ACQUIRE(keys->dk_nentries))
    return 0;
  PyDictUnicodeEntry* entry = &DK_UNICODE_ENTRIES(keys)[snap->extent];
  PyObject* value = FT_ATOMIC_LOAD_PTR_ACQUIRE(entry->me_value);
  if (FT_ATOMIC_LOAD_PTR_ACQUIRE(entry->me_key) != name || value == NULL ||
      !_PyObject_HasDeferredRefcount(value))
    return 0;
  ref->ref = (_PyStackRef){.bits = (uintptr_t)value | Py_TAG_DEFERRED};
  if (FT_ATOMIC_LOAD_PTR_ACQUIRE(entry->me_value) == value &&
      FT_ATOMIC_LOAD_PTR_ACQUIRE(mp->ma_keys) == keys)
    return 1;
  ref->ref = PyStackRef_NULL;
  return 0;
}

/* The common read alone, with no reference taken, for a call made at once:
 * an object that is immortal or deferred (as every admitted one was; the
 * collector stops deferring only cyclic trash) is freed only by a
 * collection, which waits for this thread's next safe point. */
PyObject* interp_read_method_admitted(interp_site* site, PyObject* obj, int* unbound) {
  int kind;
  PyObject* found = fast_type_attr(site, obj, &kind);
  if (found == NULL || !(_Py_IsImmortal(found) || _PyObject_HasDeferredRefcount(found)))
    return NULL;
  *unbound = kind == K_METHOD;
  return found;
}

int interp_read_method_held(PyThreadState* ts, interp_site* site, PyObject* obj, PyObject* name,
                            interp_held* held) {
  _PyCStackRef* ref = (_PyCStackRef*)held;
  _PyThreadState_PushCStackRef(ts, ref);
  int kind;
  PyObject* admitted = fast_type_attr(site, obj, &kind);
  if (admitted != NULL) {
    /* Admitted objects are immortal or deferred: no count is written. */
    ref->ref = PyStackRef_FromPyObjectNew(admitted);
    return kind == K_METHOD;
  }
  long long here = reading_interpreter(ts);
  interp_site snap;
  site_snapshot(site, &snap, here);
  /* A class's own function or plain value (LOAD_ATTR_CLASS: a function's
   * __get__ without an instance gives the function itself), and a
   * module's deferred attribute (LOAD_ATTR_MODULE, logging.info), held
   * uncounted as the interpreter's stack holds them. */
  if (snap.kind == K_CLASS && Py_IS_TYPE(obj, &PyType_Type) &&
      version_holds(&snap, (PyTypeObject*)obj) && found_intact(&snap) &&
      (Py_TYPE(snap.found)->tp_descr_get == NULL ||
       (Py_TYPE(snap.found)->tp_flags & Py_TPFLAGS_METHOD_DESCRIPTOR))) {
    ref->ref = PyStackRef_FromPyObjectNew(snap.found);
    return 0;
  }
  if (Py_IS_TYPE(obj, &PyModule_Type) &&
      entry_hold(&snap, ((PyModuleObject*)obj)->md_dict, name, ref))
    return 0;
  PyObject* found;
  int unbound = interp_read_method(ts, here, site, obj, name, &found);
  if (found != NULL) ref->ref = PyStackRef_FromPyObjectSteal(found);
  return unbound;
}

int interp_read_global_held(PyThreadState* ts, interp_site* site, PyObject* dict, PyObject* name,
                            interp_held* held) {
  _PyCStackRef* ref = (_PyCStackRef*)held;
  _PyThreadState_PushCStackRef(ts, ref);
  interp_site snap;
  entry_snapshot(site, &snap);
  if (entry_hold(&snap, dict, name, ref)) return 1;
  PyObject* value;
  int found = interp_read_global(site, dict, name, &value);
  if (value != NULL) ref->ref = PyStackRef_FromPyObjectSteal(value);
  return found;
}

int interp_read_attr_held(PyThreadState* ts, interp_site* site, PyObject* obj, PyObject* name,
                          interp_held* held) {
  _PyCStackRef* ref = (_PyCStackRef*)held;
  _PyThreadState_PushCStackRef(ts, ref);
  int kind;
  PyObject* admitted = fast_type_attr(site, obj, &kind);
  if (admitted != NULL && kind == K_VALUE) {
    /* A class the type holds (a field's runtime_form): deferred, uncounted. */
    ref->ref = PyStackRef_FromPyObjectNew(admitted);
    return 0;
  }
  PyObject* found = read_attr_shared(site, obj, name);
  if (found == NULL) return -1;
  ref->ref = PyStackRef_FromPyObjectSteal(found);
  return 0;
}

PyObject* interp_held_object(const interp_held* held) {
  _PyStackRef ref = ((const _PyCStackRef*)held)->ref;
  return PyStackRef_IsNull(ref) ? NULL : PyStackRef_AsPyObjectBorrow(ref);
}

void interp_release_held(PyThreadState* ts, interp_held* held) {
  _PyThreadState_PopCStackRef(ts, (_PyCStackRef*)held);
}
#endif
