import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from sklearn.datasets import make_moons
from sklearn.metrics import adjusted_rand_score

import sorvan_cluster._core as core

DbStream = core.DbStream

DIM_MISMATCH = "dimension mismatch with previously streamed data"


def moons_with_bridge(bridge_rows, seed=0):
    """Two moons (noise 0.05) with `bridge_rows` rows scattered along the gap from the tip of the upper moon,
    (1, 0), down to the lower moon at (1, -0.5), slipped into the stream at random places; the stream, the moon
    rows and their labels."""
    X, y = make_moons(4000, noise=0.05, random_state=seed)
    rng = np.random.default_rng(seed)
    bridge = np.column_stack([np.full(bridge_rows, 1.0), rng.uniform(-0.5, 0.0, bridge_rows)])
    at = np.sort(rng.integers(0, len(X), bridge_rows))
    return np.insert(X, at, bridge, axis=0), X, y


# ----- surface -----


def test_signatures_and_docstrings():
    assert core.__all__.index("DbStream") == core.__all__.index("WindowStream") + 1
    assert DbStream.__text_signature__ == "(r=1.0, decay=0.01, alpha=0.1, min_weight=2.0)"
    assert "shared density" in DbStream.__doc__ and "false bridges" in DbStream.__doc__
    assert DbStream.predict.__doc__ == "Label `data` rows by their nearest micro-cluster within `r` (`-1` = noise)."
    assert DbStream.cluster.__doc__ == (
        "Run the offline step (connected components of the shared-density graph → labels)."
    )


def test_get_params_and_argument_conversion():
    params = DbStream().get_params()
    assert list(params.items()) == [("r", 1.0), ("decay", 0.01), ("alpha", 0.1), ("min_weight", 2.0)]
    assert DbStream(2, min_weight=3).get_params() == {"r": 2.0, "decay": 0.01, "alpha": 0.1, "min_weight": 3.0}
    for kwargs, name in ((dict(r=None), "r"), (dict(alpha="a"), "alpha"), (dict(min_weight=[]), "min_weight")):
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            DbStream(**kwargs)


def test_edges_of_the_parameter_ranges_are_accepted():
    est = DbStream(alpha=1.0, min_weight=5e-324)
    est.fit(np.zeros((3, 2)))
    assert est.n_microclusters_ == 1 and est.n_clusters_ == 1


def test_streaming_fixes_the_width_and_makes_the_labels_stale():
    X = np.random.default_rng(0).normal(scale=0.1, size=(10, 3))
    est = DbStream()
    est.partial_fit(X)
    assert est.dim_check(3) is None
    with pytest.raises(ValueError, match=DIM_MISMATCH):
        est.dim_check(4)
    k = est.n_microclusters_
    assert est.microcluster_centers_.shape == (k, 3)
    assert est.microcluster_weights_.shape == est.microcluster_radii_.shape == (k,)
    np.testing.assert_array_equal(est.predict(X), np.full(10, -1))
    assert est.drift_["window"] == 9  # the first row had nothing to measure against

    est.cluster()
    assert est.n_clusters_ == 1 and (est.predict(X) == 0).all()
    # One more chunk of the same width continues the same clock and makes the labels stale.
    est.partial_fit(X[:1])
    assert est.n_clusters_ == 0 and (est.predict(X) == -1).all()
    assert est.drift_["window"] == 10


# ----- clustering -----


@pytest.mark.parametrize("bridge_rows, clusters", [(10, 2), (300, 1)])
def test_two_moons_stay_apart_across_a_weak_bridge(bridge_rows, clusters):
    # r is two noise widths, a fifth of the gap between the moons. Ten bridge rows leave weak micro-clusters in the
    # gap, which never link; a bridge as dense as the moons is a real connection.
    S, X, y = moons_with_bridge(bridge_rows)
    est = DbStream(r=0.1, decay=0.001)
    est.fit(S)
    assert est.n_clusters_ == clusters
    if clusters == 2:
        labels = est.predict(X)
        assert adjusted_rand_score(y, labels) > 0.9
        assert (labels == -1).mean() < 0.05


def test_results_do_not_depend_on_the_process():
    # The shared density lives in a hash map: its results must not depend on the process, the hash seed or the run.
    script = textwrap.dedent(
        """
        import hashlib, sys
        import numpy as np
        sys.path[:0] = sys.argv[1:]
        import sorvan_cluster._core as core
        rng = np.random.default_rng(1)
        t = rng.uniform(0.0, np.pi, 3000)
        upper = np.column_stack([np.cos(t), np.sin(t)])
        X = np.where(rng.random((3000, 1)) < 0.5, upper, [1.0, 0.5] - upper) + rng.normal(0.0, 0.05, (3000, 2))
        digest = hashlib.sha256()
        for _ in range(2):
            est = core.DbStream(r=0.08, decay=0.002)
            for chunk in np.array_split(X, 7):
                est.partial_fit(chunk)
            est.cluster()
            for a in (est.predict(X), est.microcluster_centers_, est.microcluster_weights_, est.microcluster_radii_):
                digest.update(a.tobytes())
            digest.update(repr(est.drift_).encode())
        print(digest.hexdigest())
        """
    )
    paths = [p for p in sys.path if "build" in p]
    digests = set()
    for seed in ("0", "1", "12345", "random"):
        env = {**os.environ, "PYTHONHASHSEED": seed}
        out = subprocess.run([sys.executable, "-c", script, *paths], env=env, capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        digests.add(out.stdout.strip())
    assert len(digests) == 1
