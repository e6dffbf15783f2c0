#pragma once
// The skeleton every class of the module shares: a Python object holding a borrow flag and one owned core object,
// built from the constructor's keyword rows, with a type created on first use, methods adapted from plain functions
// and attributes read from a table. A class describes what differs in one descriptor C:
//
//   Core                  the object the Python object owns
//   Params, KEYWORDS      the constructor's keyword rows (KeywordRow<Params, ...>) in signature order
//   construct(Params&&)   the core object; raises for the first failing check
//   TYPE_NAME, CLASS_DOC  the qualified type name ("sorvan_cluster._core.Name") and the class docstring's body
//   methods(), getters()  the rows of the method and attribute tables (Class<C>::method, static_method, getter)
//   SUBCLASSABLE          optional; false for a type Python code may not subclass
//
// Every entry point runs at the interpreter boundary (`guarded`). A method matches its arguments, then takes its
// borrow (shared for a reader, exclusive for what changes the object) and calls its body with the core; a method
// whose hold says `first` takes the borrow before matching, and one with a `prepare` step converts its arguments
// before it borrows. Either way a borrow conflict and a bad argument are reported in the order the class chose.
// Attributes take the shared borrow. The construction checks run before the object is allocated.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "args.hpp"
#include "borrow.hpp"
#include "errors.hpp"
#include "ref.hpp"
#include "values.hpp"

namespace sorvan::python {

// A method-table row; the docstring (text signature first) is kept with it.
struct MethodRow {
    const char* name;
    FastKeywordsFunction call;
    std::string doc;
    int flags = METH_FASTCALL | METH_KEYWORDS;
};

// An attribute-table row.
struct GetterRow {
    const char* name;
    getter get;
    const char* doc = nullptr;
};

// The borrow a method holds for its whole call: exclusive for what changes the object, shared for readers; `first`
// takes it before the arguments are matched.
struct Hold {
    bool exclusive;
    bool first = false;
};
inline constexpr Hold READ{false};
inline constexpr Hold WRITE{true};
inline constexpr Hold READ_FIRST{false, true};
inline constexpr Hold WRITE_FIRST{true, true};

namespace detail {
// The name after the last dot of a qualified type name.
constexpr const char* short_name(const char* qualified) {
    const char* name = qualified;
    for (const char* p = qualified; *p != '\0'; ++p) {
        if (*p == '.') name = p + 1;
    }
    return name;
}

// A body's result as the interpreter takes it: a new reference, or the error indicator with the exception set.
inline PyObject* result(Ref r) { return check(r.release()); }
inline PyObject* result(PyObject* r) { return check(r); }

template <class C>
constexpr bool subclassable() {
    if constexpr (requires { C::SUBCLASSABLE; }) return C::SUBCLASSABLE;
    else return true;
}
}  // namespace detail

template <class C>
class Class {
public:
    using Core = typename C::Core;

    static constexpr Signature NEW_SIG = signature_of(detail::short_name(C::TYPE_NAME), C::KEYWORDS, "$type");

    // The type object, created on first use (the lock is held) and kept for the life of the process.
    static PyObject* type() {
        static PyObject* type = nullptr;
        if (type == nullptr) type = check(create_type());
        return type;
    }

    // A new object of `type` (this class or a subclass) owning `core`.
    static Ref adopt(PyTypeObject* type, Core core) {
        auto owned = std::make_unique<Core>(std::move(core));
        PyObject* self = check(type->tp_alloc(type, 0));
        Object& obj = object(self);
        obj.flag = BorrowFlag{};
        obj.core = owned.release();
        return Ref::steal(self);
    }

    // The parts of an object of this class (or a subclass), for a body that reads a second one.
    static bool is_instance(PyObject* obj) {
        return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type())) != 0;
    }
    static BorrowFlag& flag_of(PyObject* self) { return object(self).flag; }
    static Core& core_of(PyObject* self) { return *object(self).core; }

    // A method row. BODY takes the core (const under a shared borrow), optionally preceded by self, and then the
    // parsed arguments (or what PREPARE made of them, converted before the borrow); it returns a Ref or a new
    // reference.
    template <const auto& SIG, auto BODY, Hold H, auto PREPARE = nullptr>
    static MethodRow method(std::string_view doc) {
        static_assert(!(H.first && PREPARE != nullptr), "a prepared method borrows after converting");
        return {SIG.name, &adapted<SIG, BODY, H, PREPARE>, docstring(SIG, doc)};
    }

    // A static method row: BODY takes the parsed arguments alone.
    template <const auto& SIG, auto BODY>
    static MethodRow static_method(std::string_view doc) {
        return {SIG.name, &adapted_static<SIG, BODY>, docstring(SIG, doc), METH_FASTCALL | METH_KEYWORDS | METH_STATIC};
    }

    // An attribute row. BODY takes the core (const) and returns a Ref or a new reference.
    template <auto BODY>
    static GetterRow getter(const char* name, const char* doc = nullptr) {
        return {name, &adapted_getter<BODY>, doc};
    }

private:
    struct Object {
        PyObject_HEAD
        BorrowFlag flag;
        Core* core;
    };

    static Object& object(PyObject* self) { return *reinterpret_cast<Object*>(self); }

    template <Hold H>
    using BorrowOf = std::conditional_t<H.exclusive, ExclusiveBorrow, SharedBorrow>;
    template <Hold H>
    using CoreOf = std::conditional_t<H.exclusive, Core&, const Core&>;

    template <auto BODY, class CoreRef, class In>
    static PyObject* invoke(PyObject* self, CoreRef core, const In& in) {
        if constexpr (std::is_invocable_v<decltype(BODY), PyObject*, CoreRef, const In&>) {
            return detail::result(BODY(self, core, in));
        } else {
            return detail::result(BODY(core, in));
        }
    }

    template <const auto& SIG, auto BODY, Hold H, auto PREPARE>
    static PyObject* adapted(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guarded({C::TYPE_NAME, SIG.name}, [&]() -> PyObject* {
            Object& obj = object(self);
            if constexpr (H.first) {
                BorrowOf<H> borrow(obj.flag);
                const auto a = parse(SIG, args, nargs, kwnames);
                return invoke<BODY, CoreOf<H>>(self, *obj.core, a);
            } else if constexpr (PREPARE != nullptr) {
                const auto prepared = PREPARE(parse(SIG, args, nargs, kwnames));
                BorrowOf<H> borrow(obj.flag);
                return invoke<BODY, CoreOf<H>>(self, *obj.core, prepared);
            } else {
                const auto a = parse(SIG, args, nargs, kwnames);
                BorrowOf<H> borrow(obj.flag);
                return invoke<BODY, CoreOf<H>>(self, *obj.core, a);
            }
        });
    }

    template <const auto& SIG, auto BODY>
    static PyObject* adapted_static(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guarded({C::TYPE_NAME, SIG.name},
                       [&] { return detail::result(BODY(parse(SIG, args, nargs, kwnames))); });
    }

    // `closure` is the attribute's name (its row's closure).
    template <auto BODY>
    static PyObject* adapted_getter(PyObject* self, void* closure) {
        return guarded({C::TYPE_NAME, static_cast<const char*>(closure)}, [&] {
            Object& obj = object(self);
            SharedBorrow borrow(obj.flag);
            return detail::result(BODY(std::as_const(*obj.core)));
        });
    }

    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        return guarded({nullptr, detail::short_name(C::TYPE_NAME)}, [&] {
            const auto a = parse(NEW_SIG, args, kwargs);
            return adopt(type, C::construct(converted(C::KEYWORDS, a))).release();
        });
    }

    static void tp_dealloc(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        delete object(self).core;
        type->tp_free(self);
        Py_DECREF(type);
    }

    static PyObject* create_type() {
        static const std::string doc = docstring(NEW_SIG, C::CLASS_DOC);
        static const std::vector<MethodRow> method_rows = C::methods();
        static std::vector<PyMethodDef> methods = [] {
            std::vector<PyMethodDef> t;
            for (const MethodRow& m : method_rows) {
                PyMethodDef def = method_def(m.name, m.call, m.doc.c_str());
                def.ml_flags = m.flags;
                t.push_back(def);
            }
            t.push_back({nullptr, nullptr, 0, nullptr});
            return t;
        }();
        static std::vector<PyGetSetDef> getters = [] {
            std::vector<PyGetSetDef> t;
            for (const GetterRow& g : C::getters()) {
                t.push_back({g.name, g.get, nullptr, g.doc, const_cast<char*>(g.name)});
            }
            t.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
            return t;
        }();
        PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(tp_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
            {Py_tp_methods, methods.data()},
            {Py_tp_getset, getters.data()},
            {Py_tp_doc, const_cast<char*>(doc.c_str())},
            {0, nullptr},
        };
        constexpr unsigned long base = detail::subclassable<C>() ? Py_TPFLAGS_BASETYPE : 0;
        PyType_Spec shape = {C::TYPE_NAME, static_cast<int>(sizeof(Object)), 0, Py_TPFLAGS_DEFAULT | base, slots};
        return PyType_FromSpec(&shape);
    }
};

}  // namespace sorvan::python
