/*
 * Pulls CBOR items one by one from a byte span or a gzip stream and turns them into numbers, text,
 * keys and variant indices, or into an error. Bytes come through a window from cur_ to end_ that
 * refill renews when it runs dry, while consumed_ counts the bytes taken and so gives the offsets
 * in errors. One pulled head can be put back, which is how the code looks ahead. A record may be
 * read twice: a survey pass notes list sizes and values by path, and a later pass holds lists to
 * limits that draw on those notes. Nesting is paid for from a budget by enter and returned by
 * leave.
 */
#include "reader.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "../base/interrupt.hpp"
#include "gzip.hpp"

namespace sorvan::io {
namespace {

constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint64_t kUInt32Max = std::numeric_limits<std::uint32_t>::max();
// Held in 128 bits so that a big number's magnitude can be compared before it is narrowed.
constexpr UInt128 kUInt64Max = std::numeric_limits<std::uint64_t>::max();
// A tag 2 or 3 over a definite byte string of at most this many bytes is a big number wherever a tag is not dropped.
constexpr std::uint64_t kBigNumberBytes = 16;

CborError negative_integer() { return CborError::semantic("unexpected negative integer"); }
CborError integer_too_large() { return CborError::semantic("integer too large"); }

bool is_string(const Head& h) { return h.is(Major::Text) || h.is(Major::Bytes); }

// A definite text or byte string that fits the scratch buffer: the only form of a key or a variant name.
bool is_short_string(const Head& h) {
    // The indefinite test comes before the length test because `arg` is a length only in a
    // definite string.
    return is_string(h) && !h.indefinite() && h.arg <= RecordReader::kScratchSize;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A name that is not listed is no error at this level: read_key hands kUnknownKey on to its
// caller, while read_name turns it into a message.
std::size_t match(std::span<const std::uint8_t> name, std::span<const std::string_view> names) {
    const std::string_view s = as_text(name);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == s) return i;
    }
    return RecordReader::kUnknownKey;
}

// The bytes 01 00 give 1 << 8 | 0 = 256, and an empty span gives 0. More than 16 bytes would push
// the leading ones out of the result, so callers bound the length first.
UInt128 big_endian(std::span<const std::uint8_t> bytes) {
    UInt128 v = 0;
    for (const std::uint8_t b : bytes) v = v << 8 | b;
    return v;
}

std::string ticked(std::string_view word, const std::string& value) {
    std::string s(word);
    s += " `";
    s += value;
    s += '`';
    return s;
}

}  // namespace

std::string describe(const Head& h) {
    switch (h.major) {
        case Major::Unsigned: return ticked("integer", uint_text(h.arg));
        // CBOR stores a negative integer as -1 - arg, so arg 0 is -1. The largest arg gives -2^64,
        // which needs the 128-bit type.
        case Major::Negative: return ticked("integer", int_text(-1 - static_cast<Int128>(h.arg)));
        case Major::Bytes: return "bytes";
        case Major::Text: return "string";
        case Major::Array: return "sequence";
        case Major::Map: return "map";
        case Major::Tag: return "tag";
        case Major::Simple: break;
    }
    // Breaks and floats share their major type with the simple values, so they are sorted out
    // before simple() is consulted.
    if (h.is_break()) return "break";
    if (h.is_float()) return ticked("floating point", float_text(h.as_double()));
    switch (h.simple()) {
        case kFalse: return "boolean `false`";
        case kTrue: return "boolean `true`";
        case kNull: return "null";
        case kUndefined: return "undefined";
        default: return "simple";
    }
}

std::string variant_list(std::span<const std::string_view> names) {
    auto tick = [](std::string_view n) {
        std::string s = "`";
        s += n;
        s += '`';
        return s;
    };
    // One name gives `A`, two give `A` or `B`, three give one of `A`, `B`, `C`.
    if (names.size() == 1) return tick(names[0]);
    if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
    std::string s = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) s += ", ";
        s += tick(names[i]);
    }
    return s;
}

// For the three fields of Kind::Hdbscan this gives "struct variant Kind::Hdbscan with 3 elements";
// a single field takes the singular.
std::string length_text(const StructVariant& v) {
    const std::size_t n = v.fields.size();
    return std::string(v.expected) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

float narrow_to_single(double x) noexcept {
    const float f = static_cast<float>(x);
    // The sign is copied from the double's sign bit, so a NaN keeps its sign whatever the
    // conversion does with it.
    return std::copysign(f, std::signbit(x) ? -1.0f : 1.0f);
}

// The error for a byte string standing for a list whose elements cannot be bytes: a byte 7 is
// reported as "integer `7`".
CborError byte_element(std::uint8_t b, std::string_view expected) {
    return invalid_type(ticked("integer", std::to_string(b)), expected);
}

// end_ starts at most one stride in, not at the real end, which last_ keeps. Reads therefore have
// to pass through refill, and its interrupt poll, once per stride. The bytes are not copied and
// must outlive the reader.
RecordReader::RecordReader(std::span<const std::uint8_t> bytes)
    : cur_(bytes.data()),
      end_(bytes.data() + std::min<std::size_t>(bytes.size(), interrupt::WORK_STRIDE)),
      last_(bytes.data() + bytes.size()) {}

RecordReader::RecordReader(GzipDecoder& gzip) : gzip_(&gzip) {}

// ---- Two passes

std::string path_text(std::span<const PathStep> path) {
    // An empty key marks a list step. The steps "mixture", index 3 and "phi" give
    // "mixture[3].phi"; the dot is left out at the start and before a bracket.
    std::string s;
    for (const PathStep& step : path) {
        if (step.key.empty()) {
            s += '[' + std::to_string(step.index) + ']';
        } else {
            if (!s.empty()) s += '.';
            s += step.key;
        }
    }
    return s;
}

// The survey is held by pointer, so it must outlive the reads that fill it. The same goes for the
// limits below.
void RecordReader::survey(Survey& survey) noexcept {
    survey_ = &survey;
    tracking_ = true;
}

void RecordReader::limit(const ListLimits& limits) noexcept {
    limits_ = &limits;
    tracking_ = true;
}

// List indices are left out, so the elements of a list share one key: "a", index 3, "b" gives
// "a//b", the empty step leaving its slash.
std::string survey_key(std::span<const PathStep> path) {
    std::string key;
    for (const PathStep& step : path) {
        if (!key.empty()) key += '/';
        key += step.key;
    }
    return key;
}

Survey::Entry* RecordReader::note() {
    // Inside list elements one key stands for many items, and each would overwrite the last, so
    // nothing is noted there. Elsewhere the entry is created on first use. survey_ is not tested
    // here; callers must do so.
    if (elements_ > 0) return nullptr;
    return &survey_->at[survey_key(path_)];
}

void RecordReader::note_held(std::uint64_t n, std::size_t size) noexcept {
    if (n == 0) return;
    // The product is taken in doubles, so a huge count cannot wrap: 1000 elements of 8 bytes add
    // 8000. Empty lists are not counted at all.
    survey_->held_bytes += static_cast<double>(n) * static_cast<double>(size);
    ++survey_->held_lists;
}

void RecordReader::note_variant(std::string_view name) {
    if (Survey::Entry* e = note()) e->variant = name;
}

Result<RecordReader::Bound> RecordReader::list_bound(std::optional<std::uint64_t> declared) {
    // A survey gathers the figures that limits are worked out from, so it has none to apply yet.
    if (survey_ != nullptr || holds_nothing_) return Bound{{}, false, std::nullopt};
    if (limits_ == nullptr) return Bound{{}, true, std::nullopt};
    const Survey& survey = limits_->survey();
    const ListBound bound = limits_->bound(path_);
    std::optional<std::uint64_t> items;
    if (declared) {
        // A declared length is judged before an element is read. An indefinite list declares
        // nothing and cannot be refused at this point.
        if (*declared > bound.most || *declared < bound.least) return list_refused(bound, *declared);
        // The survey read the whole record: the items a list declares are there.
        items = *declared;
    }
    // Outside list elements the path stands for a single list, so the survey's count serves even
    // when the list is indefinite. Within elements the count under this key could belong to a
    // sibling.
    if (elements_ == 0) {
        // The survey counted this very list.
        if (const Survey::Entry* e = survey.find(survey_key(path_)); e != nullptr && e->items) items = e->items;
    }
    return Bound{bound, true, items};
}

CborError RecordReader::list_refused(const ListBound& bound, std::uint64_t found) const {
    return CborError::corrupt(limits_->refusal(path_, bound, found));
}

// ---- Input

Status RecordReader::refill() {
    // Polled on each call, so that a long read can be interrupted between strides or chunks.
    interrupt::poll();
    if (gzip_ == nullptr) {
        if (end_ == last_) return CborError::end_of_input();
        // The span is contiguous: moving the end is enough and cur_ stays where it is.
        end_ += std::min<std::size_t>(static_cast<std::size_t>(last_ - end_), interrupt::WORK_STRIDE);
        return {};
    }
    Result<std::span<const std::uint8_t>> chunk = gzip_->next();
    if (!chunk) return std::move(chunk).error();
    if (chunk->empty()) return CborError::end_of_input();
    // The new chunk replaces the window, so refill may be called only once cur_ has reached end_;
    // unread bytes would be lost otherwise.
    cur_ = chunk->data();
    end_ = cur_ + chunk->size();
    return {};
}

Status RecordReader::read_into(std::uint8_t* dst, std::size_t n) {
    // A request may span several windows. For n = 0 the loop never runs, so an empty string at the
    // very end of the input succeeds without a refill. After a failure part of `dst` is already
    // written.
    while (n > 0) {
        if (cur_ == end_) {
            if (Status s = refill(); !s) return s;
        }
        const std::size_t k = std::min(n, static_cast<std::size_t>(end_ - cur_));
        std::memcpy(dst, cur_, k);
        cur_ += k;
        dst += k;
        n -= k;
        consumed_ += k;
    }
    return {};
}

Status RecordReader::discard(std::uint64_t n, bool text, std::uint64_t head_offset) {
    Utf8Check check;
    bool valid = true;
    while (n > 0) {
        if (cur_ == end_) {
            if (Status s = refill(); !s) return s;
        }
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - cur_));
        // The checker keeps its state between calls, so a character split across two windows still
        // passes. After the first bad byte the rest is consumed unchecked.
        if (text && valid) valid = check.feed({cur_, k});
        cur_ += k;
        n -= k;
        consumed_ += k;
    }
    // Checked once the whole string is in: a string cut short is the end of the input first.
    if (text && !(valid && check.complete())) return CborError::syntax(head_offset);
    return {};
}

// ---- Heads

Result<Head> RecordReader::pull_head() {
    // The bytes of a pushed head already left the window, so the stored copy is returned and only
    // the count moves forward again.
    if (has_pushed_) {
        has_pushed_ = false;
        consumed_ += pushed_.size;
        return pushed_;
    }
    Head h;
    h.offset = consumed_;
    // Nine bytes is the longest head, one initial byte and eight of argument.
    if (end_ - cur_ >= 9) {
        // The whole head is in the buffer: no refill can be needed.
        const std::uint8_t initial = *cur_;
        h.major = static_cast<Major>(initial >> 5);
        h.info = initial & 0x1f;
        if (h.info < 24) {
            h.arg = h.info;
        } else if (h.info <= 27) {
            // Info 24 to 27 means 1, 2, 4 or 8 argument bytes. For 19 01 00 in hex, info is 25, n
            // is 2, arg is 256 and size is 3.
            const std::size_t n = std::size_t{1} << (h.info - 24);
            h.arg = static_cast<std::uint64_t>(big_endian({cur_ + 1, n}));
            h.size = static_cast<std::uint8_t>(1 + n);
        } else if (h.info < kIndefinite || h.is(Major::Unsigned) || h.is(Major::Negative) || h.is(Major::Tag)) {
            return CborError::syntax(h.offset);
        }
        cur_ += h.size;
        consumed_ += h.size;
        return h;
    }
    // Near the end of the window the head is decoded piecemeal, since a refill may fall between
    // its bytes. The rules must match the fast path above, or a head's meaning would depend on
    // where it lies.
    std::uint8_t initial = 0;
    if (Status s = read_into(&initial, 1); !s) return std::move(s).error();
    h.major = static_cast<Major>(initial >> 5);
    h.info = initial & 0x1f;
    if (h.info < 24) {
        h.arg = h.info;
        return h;
    }
    if (h.info <= 27) {
        const std::size_t n = std::size_t{1} << (h.info - 24);
        std::array<std::uint8_t, 8> arg{};
        if (Status s = read_into(arg.data(), n); !s) return std::move(s).error();
        h.arg = static_cast<std::uint64_t>(big_endian({arg.data(), n}));
        h.size = static_cast<std::uint8_t>(1 + n);
        return h;
    }
    if (h.info < kIndefinite) return CborError::syntax(h.offset);
    if (h.is(Major::Unsigned) || h.is(Major::Negative) || h.is(Major::Tag)) return CborError::syntax(h.offset);
    return h;
}

Result<Head> RecordReader::pull_head_skipping_tags() {
    // A loop, not recursion: a chain of tags takes nothing from the nesting budget. Tags passed
    // here are gone and cannot be put back.
    for (;;) {
        Result<Head> h = pull_head();
        if (!h || !h->is(Major::Tag)) return h;
    }
}

void RecordReader::push_back(const Head& h) {
    // There is one slot, and the head must end exactly at consumed_. Putting back an older head
    // would reorder the input and spoil later offsets.
    require(!has_pushed_ && h.offset + h.size == consumed_, "record reader: only the head just pulled goes back");
    pushed_ = h;
    has_pushed_ = true;
    consumed_ -= h.size;
}

// Each success has to be matched by leave once the item is done. A failure takes no level, so it
// needs none.
Status RecordReader::enter() {
    if (budget_ <= 0) return CborError::recursion_limit();
    --budget_;
    return {};
}

Result<bool> RecordReader::next_item(Container& c) {
    // A definite container counts down, a map by pairs. An indefinite one is asked by pulling a
    // head: a break is consumed and ends it, and any other head goes back for the caller. After
    // false, do not ask an indefinite container again, as the next head belongs to what follows
    // it.
    if (!c.indefinite) {
        if (c.remaining == 0) return false;
        --c.remaining;
        return true;
    }
    Result<Head> h = pull_head();
    if (!h) return std::move(h).error();
    if (h->is_break()) return false;
    push_back(*h);
    return true;
}

// ---- Scalars

Result<double> RecordReader::read_float() {
    Result<Head> h = pull_head_skipping_tags();
    if (!h) return std::move(h).error();
    // An integer item is not converted; it fails as the wrong type.
    if (h->is_float()) return h->as_double();
    return invalid_type(describe(*h), "float");
}

Result<float> RecordReader::read_single() {
    Result<double> x = read_float();
    if (!x) return std::move(x).error();
    return narrow_to_single(*x);
}

Result<UInt128> RecordReader::read_big_magnitude() {
    Result<Head> h = pull_head();
    if (!h) return std::move(h).error();
    if (!h->is(Major::Bytes)) return invalid_type(describe(*h), "bytes");
    // Read as it arrives: leading zeros are dropped and no more than the bytes that fit are kept, so a long string
    // of them holds nothing. The whole string is read before its size is judged.
    UInt128 v = 0;
    std::uint64_t significant = 0;
    Status s = read_byte_pieces(*h, [&](std::span<const std::uint8_t> piece) -> Status {
        for (const std::uint8_t b : piece) {
            // For the bytes 00 00 01 02 the two zeros are skipped, v becomes 258 and `significant`
            // 2. The counter stops at 17, which is enough to tell that the number is too large.
            if (significant == 0 && b == 0) continue;
            if (significant < kBigNumberBytes) v = v << 8 | b;
            if (significant <= kBigNumberBytes) ++significant;
        }
        return {};
    });
    if (!s) return std::move(s).error();
    if (significant > kBigNumberBytes) return CborError::semantic("bigint too large");
    return v;
}

Result<RecordReader::Integer> RecordReader::read_integer() {
    for (;;) {
        Result<Head> h = pull_head();
        if (!h) return std::move(h).error();
        if (h->is(Major::Tag)) {
            // Tags other than 2 and 3, the big-number tags, are dropped and the loop goes on to
            // the tagged item.
            if (h->arg != 2 && h->arg != 3) continue;
            Result<UInt128> n = read_big_magnitude();
            // The magnitude of a negative number is the m of -1 - m, not its absolute value: tag 3
            // over the byte 05 gives {true, 5}, which is -6.
            if (!n) return std::move(n).error();
            return Integer{h->arg == 3, *n};
        }
        if (h->is(Major::Unsigned) || h->is(Major::Negative)) return Integer{h->is(Major::Negative), h->arg};
        return invalid_type(describe(*h), "integer");
    }
}

Result<std::uint64_t> RecordReader::read_unsigned() {
    Result<Integer> v = read_integer();
    if (!v) return std::move(v).error();
    // With m at least 0, -1 - m is below zero, so no negative form can stand for an acceptable
    // value.
    if (v->negative) return negative_integer();
    if (v->magnitude > kUInt64Max) return integer_too_large();
    const auto n = static_cast<std::uint64_t>(v->magnitude);
    if (survey_ != nullptr) {
        if (Survey::Entry* e = note()) e->value = n;
    }
    return n;
}

Result<std::uint32_t> RecordReader::read_u32() {
    Result<std::uint64_t> v = read_unsigned();
    if (!v) return std::move(v).error();
    // 2^32 fails with "invalid value: integer `4294967296`, expected u32". By then read_unsigned
    // has already noted the value in a survey.
    if (*v > kUInt32Max) {
        return CborError::semantic("invalid value: " + ticked("integer", uint_text(*v)) + ", expected u32");
    }
    return static_cast<std::uint32_t>(*v);
}

Result<std::int64_t> RecordReader::read_signed() {
    Result<Integer> v = read_integer();
    if (!v) return std::move(v).error();
    // -1 - m for a negative one: the same magnitude bound on both sides.
    if (v->magnitude > kInt64Max) return integer_too_large();
    const auto m = static_cast<std::int64_t>(v->magnitude);
    // The largest m, 2^63 - 1, gives -2^63, the lowest value of the type, without overflow.
    return v->negative ? -1 - m : m;
}

Result<bool> RecordReader::read_bool() {
    Result<Head> h = pull_head_skipping_tags();
    if (!h) return std::move(h).error();
    if (h->is_bool()) return h->simple() == kTrue;
    return CborError::semantic_at(h->offset, "expected bool");
}

Result<std::string> RecordReader::read_text() {
    Result<Head> h = pull_head_skipping_tags();
    if (!h) return std::move(h).error();
    if (!h->is(Major::Text)) return invalid_type(describe(*h), "string");
    std::string out;
    if (Status s = read_text(*h, out); !s) return std::move(s).error();
    return out;
}

Result<bool> RecordReader::read_absent() {
    Result<Head> h = pull_head();
    if (!h) return std::move(h).error();
    // A null is consumed, while any other head goes back so that the caller can read the value
    // whole. Tags are not skipped, so a tagged null counts as present.
    if (h->is_null_or_undefined()) return true;
    push_back(*h);
    if (survey_ != nullptr) {
        if (Survey::Entry* e = note()) e->held = true;
    }
    return false;
}

Status RecordReader::read_unit() {
    Result<Head> h = pull_head_skipping_tags();
    if (!h) return std::move(h).error();
    if (h->is_null_or_undefined()) return {};
    return invalid_type(describe(*h), "unit variant");
}

// ---- Strings

Result<std::span<const std::uint8_t>> RecordReader::read_short(const Head& h) {
    require(is_short_string(h), "record reader: a short string is definite and fits the scratch buffer");
    const auto n = static_cast<std::size_t>(h.arg);
    if (Status s = read_into(scratch_.data(), n); !s) return std::move(s).error();
    return std::span<const std::uint8_t>(scratch_.data(), n);
}

// Characters are appended to `out`, and the final cut counts from its start, so it should arrive
// empty. When `most` can be exceeded it must be at least 3, to leave room for the dots.
Status RecordReader::read_text(const Head& h, std::string& out, std::size_t most) {
    // Characters past `most` are checked but not kept.
    std::size_t kept = 0;
    bool cut = false;
    auto append = [&](const Head& piece) -> Status {
        std::uint64_t n = piece.arg;
        Utf8Check check;
        bool valid = true;
        while (n > 0) {
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, kScratchSize));
            if (Status s = read_into(scratch_.data(), k); !s) return s;
            valid = valid && check.feed({scratch_.data(), k});
            // With `most` 10, the lead byte of the eleventh character finds `kept` at 10 and sets
            // `cut`. Reading goes on to the end of the string, so the next item starts in the
            // right place.
            for (std::size_t i = 0; i < k && !cut; ++i) {
                const std::uint8_t b = scratch_[i];
                // A byte that starts a character.
                if ((b & 0xc0) != 0x80 && kept++ == most) {
                    cut = true;
                    break;
                }
                out.push_back(static_cast<char>(b));
            }
            n -= k;
        }
        // Checked per piece: a character may straddle two scratch loads but not two chunks. The
        // error points at the chunk's own head.
        if (!(valid && check.complete())) return CborError::syntax(piece.offset);
        return {};
    };
    Status s;
    if (!h.indefinite()) {
        s = append(h);
    } else {
        for (;;) {
            Result<Head> c = pull_head();
            if (!c) return std::move(c).error();
            if (c->is_break()) break;
            if (!c->is(Major::Text) || c->indefinite()) return CborError::syntax(c->offset);
            if (s = append(*c); !s) break;
        }
    }
    if (!s) return s;
    if (cut) {
        // The first most - 3 characters, then "...".
        std::size_t at = 0;
        // With `most` 10 the scan stops at the lead byte of the eighth character, where 7 + 3 ==
        // 10. Seven characters and three dots remain, and no character is split.
        for (std::size_t chars = 0; at < out.size(); ++at) {
            if ((static_cast<std::uint8_t>(out[at]) & 0xc0) != 0x80 && chars++ + 3 == most) break;
        }
        out.resize(at);
        out += "...";
    }
    return {};
}

// ---- Skipping

Status RecordReader::skip_string(const Head& h) {
    const bool text = h.is(Major::Text);
    if (!h.indefinite()) return discard(h.arg, text, h.offset);
    for (;;) {
        Result<Head> c = pull_head();
        if (!c) return std::move(c).error();
        if (c->is_break()) return {};
        // A chunk must be a definite string of the same kind as the whole.
        if (c->major != h.major || c->indefinite()) return CborError::syntax(c->offset);
        if (Status s = discard(c->arg, text, c->offset); !s) return s;
    }
}

// Passes over one complete item while still checking that it is well formed: UTF-8 in texts, the
// range of negative big numbers, and which simple values are known.
Status RecordReader::skip_value() {
    Result<Head> h = pull_head();
    if (!h) return std::move(h).error();
    switch (h->major) {
        case Major::Unsigned:
        case Major::Negative: return {};
        case Major::Bytes:
        case Major::Text: return skip_string(*h);
        case Major::Array:
        case Major::Map: return each_item(*h, [this] { return skip_value(); });
        case Major::Tag: {
            // Tags 2 and 3 over a short definite byte string form one number. Over anything else
            // they are ordinary tags, and the item's head goes back to be skipped below.
            if (h->arg == 2 || h->arg == 3) {
                Result<Head> item = pull_head();
                if (!item) return std::move(item).error();
                if (item->is(Major::Bytes) && !item->indefinite() && item->arg <= kBigNumberBytes) {
                    Result<std::span<const std::uint8_t>> bytes = read_short(*item);
                    if (!bytes) return std::move(bytes).error();
                    // A negative big number -1 - n must fit 128 signed bits.
                    if (h->arg == 3 && big_endian(*bytes) >> 127) return integer_too_large();
                    return {};
                }
                push_back(*item);
            }
            // Here a tag takes a level, because skipping its item recurses; a long chain of tags
            // ends in an error, not in an exhausted stack.
            if (Status s = enter(); !s) return s;
            if (Status s = skip_value(); !s) return s;
            leave();
            return {};
        }
        case Major::Simple: break;
    }
    if (h->is_break()) return invalid_type("break", "non-break");
    if (h->is_float() || (h->simple() >= kFalse && h->simple() <= kUndefined)) return {};
    return invalid_type("simple", "known simple value");
}

// The survey's way past an item, which needs survey_ to be set. It is looser than skip_value: tags
// are dropped, texts are not checked as UTF-8, and unlisted simple values pass.
Status RecordReader::step_over() {
    // What the lists of the item hold once read: each element a float of its element's precision (number_bytes_),
    // counted with the list's head, and an integer 8 bytes (the difference counted where it stands); a byte of a byte
    // string standing for a list 8 bytes; a text nothing (a key, or a name). The numbers themselves take no count of
    // their own in the common case, which a survey passes over by the million.
    constexpr double kInteger = sizeof(std::uint64_t);
    // The common items, a float or a small integer whole in the buffer, without decoding their head.
    if (!has_pushed_ && end_ - cur_ >= 9) {
        const std::uint8_t initial = *cur_;
        std::size_t size = 0;
        // These are the one-byte integers, 0 to 23 and -1 to -24.
        if (initial < 0x18 || (initial >= 0x20 && initial < 0x38)) {
            size = 1;
            // The list's head counted number_bytes_ for this element. If that is 4, the integer's
            // 8 bytes need 4 more.
            if (number_bytes_ < sizeof(std::uint64_t)) survey_->held_bytes += kInteger - number_bytes_;
        } else if (initial >= 0xf9 && initial <= 0xfb) {
            // The argument of a float is 2, 4 or 8 bytes, so the sizes are 3, 5 and 9.
            size = 1 + (std::size_t{2} << (initial - 0xf9));
        }
        if (size > 0) {
            cur_ += size;
            consumed_ += size;
            return {};
        }
    }
    Result<Head> h = pull_head_skipping_tags();
    if (!h) return std::move(h).error();
    const auto number = static_cast<double>(number_bytes_);
    const bool bytes = h->is(Major::Bytes);
    switch (h->major) {
        case Major::Unsigned:
        case Major::Negative:
            if (number < kInteger) survey_->held_bytes += kInteger - number;
            return {};
        case Major::Tag: return {};
        case Major::Bytes:
        case Major::Text: {
            if (!h->indefinite()) {
                // As a list, 100 bytes would hold 800, since each becomes an 8-byte integer.
                if (bytes) survey_->held_bytes += kInteger * static_cast<double>(h->arg);
                return discard(h->arg, false, h->offset);
            }
            // Chunks of either kind, an indefinite one opening a nested string closed by its own break.
            for (std::size_t open = 1; open > 0;) {
                Result<Head> c = pull_head();
                if (!c) return std::move(c).error();
                if (c->is_break()) {
                    --open;
                } else if (!c->is(Major::Bytes) && !c->is(Major::Text)) {
                    return CborError::syntax(c->offset);
                } else if (c->indefinite()) {
                    ++open;
                } else {
                    if (bytes) survey_->held_bytes += kInteger * static_cast<double>(c->arg);
                    if (Status s = discard(c->arg, false, c->offset); !s) return s;
                }
            }
            return {};
        }
        case Major::Array:
            ++survey_->held_lists;
            // An indefinite list has no length to multiply by, so each element adds its own share
            // as it comes.
            if (h->indefinite()) {
                return each_item(*h, [this, number] {
                    survey_->held_bytes += number;
                    return step_over();
                });
            }
            // The length may be any 64-bit number; multiplying as doubles keeps it from wrapping.
            survey_->held_bytes += number * static_cast<double>(h->arg);
            return each_item(*h, [this] { return step_over(); });
        case Major::Map: return each_item(*h, [this] { return step_over(); });
        case Major::Simple: break;
    }
    if (h->is_break()) return invalid_type("break", "non-break");
    return {};
}

// ---- Keys and names

Result<std::size_t> RecordReader::read_key(Container& map, std::span<const std::string_view> names) {
    Result<bool> more = next_item(map);
    if (!more) return std::move(more).error();
    if (!*more) return kEndOfMap;
    Result<Head> h = pull_head_skipping_tags();
    if (!h) return std::move(h).error();
    // A key longer than the scratch buffer fails here, even where an unknown key would have been
    // acceptable.
    if (!is_short_string(*h)) return invalid_type(describe(*h), "str or bytes");
    Result<std::span<const std::uint8_t>> key = read_short(*h);
    if (!key) return std::move(key).error();
    if (h->is(Major::Text) && !valid_utf8(*key)) return CborError::syntax(h->offset);
    return match(*key, names);
}

Result<std::size_t> RecordReader::read_name(std::span<const std::string_view> names) {
    Result<Head> h = pull_head_skipping_tags();
    if (!h) return std::move(h).error();
    if (!is_short_string(*h)) return invalid_type(describe(*h), "str or bytes");
    Result<std::span<const std::uint8_t>> name = read_short(*h);
    if (!name) return std::move(name).error();
    if (h->is(Major::Text) && !valid_utf8(*name)) return CborError::syntax(h->offset);
    const std::size_t i = match(*name, names);
    if (i != kUnknownKey) return i;
    // A name given as a byte string was not checked as UTF-8, so it is converted before it enters
    // a message.
    const std::string shown = h->is(Major::Text) ? std::string(as_text(*name)) : lossy_utf8(*name);
    return CborError::semantic("unknown variant `" + shown + "`, expected " + variant_list(names));
}

Result<RecordReader::EnumStart> RecordReader::start_enum(const Variants& variants) {
    // `units` holds one bit per variant in 64 bits.
    require(variants.names.size() <= 64, "record reader: at most 64 variants");
    Result<Head> h = pull_head_skipping_tags();
    if (!h) return std::move(h).error();
    bool map_form = false;
    // A bare text is the name itself and goes back for read_name. In the map form the name is the
    // key of the single pair, so the head of the map stays consumed. A byte string can name a
    // variant only as such a key.
    if (h->is(Major::Text)) {
        push_back(*h);
    } else if (h->is(Major::Map) && !h->indefinite() && h->arg == 1) {
        map_form = true;
    } else {
        return invalid_type(describe(*h), "enum");
    }
    if (Status s = enter(); !s) return std::move(s).error();
    Result<std::size_t> i = read_name(variants.names);
    if (!i) {
        leave();
        return std::move(i).error();
    }
    // The level taken above is still held on success, for the variant's data; only the failed name
    // gives it back here.
    return EnumStart{*i, map_form};
}

// ---- Struct-variant bodies

CborError RecordReader::reject_body(const Head& h, std::string_view expected) {
    switch (h.major) {
        case Major::Unsigned: return invalid_type(describe(h), expected);
        case Major::Negative: {
            const std::string v = int_text(-1 - static_cast<Int128>(h.arg));
            // With arg 2^63 the value is -2^63 - 1, which no longer fits 64 signed bits, so the
            // text gains " as i128".
            return invalid_type(ticked("integer", v) + (h.arg > kInt64Max ? " as i128" : ""), expected);
        }
        case Major::Bytes: {
            if (Status s = read_byte_pieces(h, [](std::span<const std::uint8_t>) { return Status(); }); !s) {
                return std::move(s).error();
            }
            return invalid_type("byte array", expected);
        }
        case Major::Text: {
            std::string text;
            if (Status s = read_text(h, text); !s) return std::move(s).error();
            return invalid_type("string " + quote(text), expected);
        }
        case Major::Tag: {
            if (h.arg == 2 || h.arg == 3) {
                Result<Head> item = pull_head();
                if (!item) return std::move(item).error();
                if (item->is(Major::Bytes) && !item->indefinite() && item->arg <= kBigNumberBytes) {
                    Result<std::span<const std::uint8_t>> bytes = read_short(*item);
                    if (!bytes) return std::move(bytes).error();
                    const UInt128 n = big_endian(*bytes);
                    if (h.arg == 2) return invalid_type(ticked("integer", uint_text(n)) + " as u128", expected);
                    // Bit 127 set would put -1 - n below the lowest 128-bit value, so this test
                    // comes before the cast.
                    if (n >> 127) return integer_too_large();
                    const std::string v = int_text(-1 - static_cast<Int128>(n));
                    return invalid_type(ticked("integer", v) + " as i128", expected);
                }
            }
            // The tagged item is not read; the tag still takes its level first.
            if (Status s = enter(); !s) return std::move(s).error();
            leave();
            return invalid_type("enum", expected);
        }
        case Major::Array:
        case Major::Map:
        case Major::Simple: break;
    }
    if (h.is_break()) return invalid_type("break", "non-break");
    if (h.is_float() || h.is_bool()) return invalid_type(describe(h), expected);
    if (h.is_null_or_undefined()) return invalid_type("Option value", expected);
    return invalid_type("simple", "known simple value");
}

// Skips the elements left after those already read, so that the reader stands behind the array; an
// indefinite one has its break consumed as well.
Status RecordReader::finish_array(Container& c) {
    for (;;) {
        Result<bool> more = next_item(c);
        if (!more) return std::move(more).error();
        if (!*more) return {};
        if (Status s = skip_value(); !s) return s;
    }
}

// ---- Lists

Result<std::vector<std::int64_t>> RecordReader::read_signed_array() {
    return read_list<std::int64_t>([this] { return read_signed(); },
                                   [](std::uint8_t b) -> Result<std::int64_t> { return std::int64_t{b}; });
}

Result<std::vector<std::uint64_t>> RecordReader::read_unsigned_array() {
    return read_list<std::uint64_t>([this] { return read_unsigned(); },
                                    [](std::uint8_t b) -> Result<std::uint64_t> { return std::uint64_t{b}; });
}

}  // namespace sorvan::io
