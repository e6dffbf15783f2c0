// The streaming density clusterer DbStream (DBSTREAM): what its class adds to the shared streaming skeleton
// (parameters, the state they build, docstrings).

#include <array>

#include "stream_class.hpp"

namespace sorvan::python {

namespace {

// Supplies what StreamClass needs to expose stream::DbStream as a Python class: the parameters
// with their keyword rows, the docstrings, a factory for the state and a count of its
// micro-clusters. The parameters are held first and turned into a state by create once the number
// of columns is known.
struct DbStreamClass {
    using State = stream::DbStream;

    struct Params {
        double r = 1.0;
        double decay = 0.01;  // lambda of the state
        double alpha = 0.1;
        double min_weight = 2.0;
    };

    static constexpr const char* TYPE_NAME = "sorvan_cluster._core.DbStream";
    // The default texts repeat the initialisers in Params, so a default has to be changed in both
    // places.
    static constexpr std::array KEYWORDS{
        member_keyword<&Params::r>({"r", "1.0"}),
        member_keyword<&Params::decay>({"decay", "0.01"}),
        member_keyword<&Params::alpha>({"alpha", "0.1"}),
        member_keyword<&Params::min_weight>({"min_weight", "2.0"}),
    };
    static constexpr const char* CLASS_DOC =
        "Streaming density clustering (DBSTREAM) over fading spherical micro-clusters of radius `r` in double\n"
        "precision, connected by their shared density: the overlap mass of the rows that fell within reach of two\n"
        "micro-clusters at once. The offline step joins strong micro-clusters with enough shared density, which\n"
        "recovers clusters of any shape and resists false bridges between close but disconnected regions. The\n"
        "model is built lazily on the first `partial_fit`, which fixes the number of columns.";
    static constexpr const char* PREDICT_DOC =
        "Label `data` rows by their nearest micro-cluster within `r` (`-1` = noise).";
    static constexpr const char* CLUSTER_DOC =
        "Run the offline step (connected components of the shared-density graph → labels).";

    // The four parameters are passed by position and are all doubles, so a swapped pair would
    // still compile; failure travels back in the Expected.
    static Expected<State> create(const Params& p, std::size_t dim) {
        return State::create(dim, p.r, p.decay, p.alpha, p.min_weight);
    }

    // Counts every entry of micros(), with no filter for weak ones.
    static std::size_t micro_count(const State& s) { return s.micros().size(); }
};

}  // namespace

PyObject* dbstream_type() { return Class<StreamClass<DbStreamClass>>::type(); }

}  // namespace sorvan::python
