#pragma once
// The record of the fitted point rule.
//
// Written form: the one-pair map {variant: body}. `Centers` and `Lorentz` hold {labels, rows}, `Fuzzy` {labels,
// rows, m}, `Projected` {centre, basis, inner} with `inner` a complete rule record of its own, and `Posterior` the
// mixture record itself. Labels are signed integers and every float takes its narrowest exact width; the lists go
// out as held, with nothing checked between them.
//
// Readers take that form, a body also as the array of its field values (read to its end), keys and names also as
// byte strings, and lists also as byte strings standing for their bytes. Nothing is checked between the fields
// either: whether a rule fits the model it labels for is the loader's question. A `Projected` rule costs two
// levels of the nesting budget (its wrapper and its body) and a leaf rule three, so under the state envelope 125
// nested `Projected` rules read and 126 exhaust the budget.

#include <optional>

#include "../labelling/rule.hpp"
#include "error.hpp"
#include "reader.hpp"
#include "writer.hpp"

namespace sorvan::io {

// The estimator record's entry for its rule: the key "rule", then null for no rule or the rule's record.
void write_rule_field(RecordWriter& w, const std::optional<PointRule>& rule);

// A `Projected` rule must hold its inner rule.
void write_point_rule(RecordWriter& w, const PointRule& rule);

// The value of the estimator key "rule": null or undefined, before any tag, is no rule; anything else is a rule.
Result<std::optional<PointRule>> read_rule_field(RecordReader& r);

// One rule record, positioned at its first item; null is refused here.
Result<PointRule> read_point_rule(RecordReader& r);

}  // namespace sorvan::io
