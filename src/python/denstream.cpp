// The streaming density clusterer DenStream: what its class adds to the shared streaming skeleton (parameters,
// the state they build, docstrings).

#include <array>

#include "stream_class.hpp"

namespace sorvan::python {

namespace {

// Supplies what StreamClass needs to expose stream::DenStream as a Python class: the parameters
// with their keyword rows, the docstrings, a factory for the state and a micro-cluster count. The
// state is built by create when the first chunk fixes the column count.
struct DenStreamClass {
    using State = stream::DenStream;

    struct Params {
        // The keyword row for eps gives no default text, unlike the other three, so this 0.0 is
        // not shown as a default.
        double eps = 0.0;
        double decay = 0.25;  // lambda of the state
        double beta = 0.2;
        double mu = 10.0;
    };

    static constexpr const char* TYPE_NAME = "sorvan_cluster._core.DenStream";
    static constexpr std::array KEYWORDS{
        member_keyword<&Params::eps>({"eps"}),
        member_keyword<&Params::decay>({"decay", "0.25"}),
        member_keyword<&Params::beta>({"beta", "0.2"}),
        member_keyword<&Params::mu>({"mu", "10.0"}),
    };
    static constexpr const char* CLASS_DOC =
        "Streaming density clustering (DenStream) over a flat set of decaying spherical micro-clusters in double\n"
        "precision: potential micro-clusters that the offline step joins into clusters, and outlier micro-clusters\n"
        "that are promoted once heavy enough. Kept apart from `Sorvan` because it is not a CF-tree. The model is "
        "built\n"
        "lazily on the first `partial_fit`, which fixes the number of columns.";
    static constexpr const char* PREDICT_DOC =
        "Label `data` rows by their nearest potential micro-cluster (`-1` = noise).";
    static constexpr const char* CLUSTER_DOC =
        "Run the offline step (connected components of potential micro-clusters → labels).";

    // The column count goes first, then four doubles by position; the compiler would not notice
    // two of them exchanged.
    static Expected<State> create(const Params& p, std::size_t dim) {
        return State::create(dim, p.eps, p.decay, p.beta, p.mu);
    }

    // Counts the potential micro-clusters alone; outlier ones are left out until they are
    // promoted.
    static std::size_t micro_count(const State& s) { return s.potential().size(); }
};

}  // namespace

PyObject* denstream_type() { return Class<StreamClass<DenStreamClass>>::type(); }

}  // namespace sorvan::python
