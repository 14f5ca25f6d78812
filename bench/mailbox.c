/* The floor of the Python topic benchmark: a one-slot shared-memory mailbox
 * called from Python, the interpreter lock released around each copy.
 *
 *   open(path, capacity) -> handle   map (creating) a mailbox file
 *   put(handle, bytes) -> bool       False while the slot is full
 *   take(handle) -> bytes or None    None while the slot is empty
 *
 * The slot's sequence word is even when empty and odd when full; the writer
 * publishes with a release store after the copy, the reader frees the slot
 * the same way. Built by bench_topic.py with the host's C compiler. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

typedef struct {
    uint64_t seq;
    uint64_t len;
    uint64_t capacity;
    uint64_t pad[5];
    unsigned char data[];
} Box;

static Box* box_of(PyObject* handle) { return (Box*)PyLong_AsVoidPtr(handle); }

static PyObject* mb_open(PyObject* self, PyObject* args) {
    const char* path;
    unsigned long long capacity;
    if (!PyArg_ParseTuple(args, "sK", &path, &capacity)) return NULL;
    int fd = open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0) return PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
    size_t size = sizeof(Box) + capacity;
    if (ftruncate(fd, (off_t)size) != 0) {
        close(fd);
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    void* p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return PyErr_SetFromErrno(PyExc_OSError);
    ((Box*)p)->capacity = capacity;
    return PyLong_FromVoidPtr(p);
}

static PyObject* mb_put(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return PyErr_Format(PyExc_TypeError, "put(handle, bytes)");
    Box* b = box_of(args[0]);
    if (!b || !PyBytes_Check(args[1])) return NULL;
    uint64_t s = __atomic_load_n(&b->seq, __ATOMIC_ACQUIRE);
    if (s & 1) Py_RETURN_FALSE;
    const char* src = PyBytes_AS_STRING(args[1]);
    uint64_t n = (uint64_t)PyBytes_GET_SIZE(args[1]);
    if (n > b->capacity) return PyErr_Format(PyExc_ValueError, "message too large");
    Py_BEGIN_ALLOW_THREADS
    memcpy(b->data, src, n);
    b->len = n;
    __atomic_store_n(&b->seq, s + 1, __ATOMIC_RELEASE);
    Py_END_ALLOW_THREADS
    Py_RETURN_TRUE;
}

static PyObject* mb_take(PyObject* self, PyObject* handle) {
    Box* b = box_of(handle);
    if (!b) return NULL;
    uint64_t s = __atomic_load_n(&b->seq, __ATOMIC_ACQUIRE);
    if (!(s & 1)) Py_RETURN_NONE;
    uint64_t n = b->len;
    if (n > b->capacity) n = b->capacity;
    PyObject* out = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)n);
    if (!out) return NULL;
    char* dst = PyBytes_AS_STRING(out);
    Py_BEGIN_ALLOW_THREADS
    memcpy(dst, b->data, n);
    __atomic_store_n(&b->seq, s + 1, __ATOMIC_RELEASE);
    Py_END_ALLOW_THREADS
    return out;
}

static PyMethodDef methods[] = {
    {"open", mb_open, METH_VARARGS, "open(path, capacity) -> handle"},
    {"put", (PyCFunction)(void (*)(void))mb_put, METH_FASTCALL, "put(handle, bytes) -> bool"},
    {"take", mb_take, METH_O, "take(handle) -> bytes or None"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "tavik_bench_mailbox", NULL, -1, methods};

PyMODINIT_FUNC PyInit_tavik_bench_mailbox(void) { return PyModule_Create(&module); }
