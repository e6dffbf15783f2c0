#pragma once
// The persisted form of a `Sorvan` record: the map of its 47 fields in declaration order, inside the state envelope.
//
// Keyword texts are written beside their parsed forms and read back independently; optional fields are null when
// absent. The reader takes keys in any order (text or byte strings), skips unknown keys, requires 19 keys and gives
// the others their defaults (`route_beam` 0, which routes like 1). The per-leaf labels, the posterior table and the
// projection components are refused as soon as they grow past the sizes the keys before them gave (the tree's
// leaf count, `nmf_dim`, `dim`). A decoded record is checked before anyone uses it: its settings pass the
// constructor's own checks (keywords::check_settings) and its parsed head selector and routing distance are those
// its texts give; then every tree (io::check_loaded), then everything that indexes by the tree or by the data
// width: `dim`, the per-leaf labels and posterior table, the point rule (with its own numbers) and the projection
// components. A failure is "corrupt model: {what}", for a setting "corrupt model: {the constructor's message}".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "record.hpp"
#include "sorvan/expected.hpp"

namespace sorvan::python {

// The whole state image: a gzip member holding [2, record].
Expected<std::vector<std::uint8_t>> encode_record(const SorvanRecord& r);

// A gzip image or bare CBOR, read and checked.
Expected<SorvanRecord> decode_record(std::span<const std::uint8_t> bytes);

// The check of a decoded record: nothing, or the "corrupt model: ..." message.
std::optional<std::string> check_loaded(const SorvanRecord& r);

}  // namespace sorvan::python
