/*
 * Builds the Python dict for a drift summary from new objects, so the caller must hold the
 * interpreter lock.
 */
#include "streams.hpp"

#include <utility>

#include "kit/errors.hpp"
#include "kit/values.hpp"

namespace sorvan::python {

Ref drift_dict(const stream::DriftSummary& summary) {
    Ref dict = Ref::steal(check(PyDict_New()));
    const auto put = [&](const char* key, const Ref& value) { set_item(dict.get(), key, value); };
    put("alarms", Ref::steal(PyLong_FromUnsignedLongLong(summary.alarms)));
    // Tests presence, not value: a last alarm at 0.0 stays 0.0, and None means no alarm.
    put("last_alarm", summary.last_alarm ? Ref::steal(PyFloat_FromDouble(*summary.last_alarm)) : Ref::borrow(Py_None));
    put("distance", Ref::steal(PyFloat_FromDouble(summary.distance)));
    put("window", Ref::steal(PyLong_FromUnsignedLongLong(summary.window)));
    return dict;
}

}  // namespace sorvan::python
