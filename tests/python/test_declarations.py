"""What the module says about itself holds: each class's text signature shows the defaults that get_params reports,
and every list of names in a message or docstring names exactly the names for which the call it speaks of works."""

import functools
import inspect
import re
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import sorvan_cluster._core as core

# ----- signature defaults and get_params

# What a class cannot be made without.
REQUIRED = {"DenStream": {"eps": 1.5}}
# The classes that report their parameters; any other the module gains is checked as well.
WITH_PARAMS = sorted(
    {"Sorvan", "BregmanSorvan", "KPrototypes", "DenStream", "DbStream", "WindowStream"}
    | {n for n in core.__all__ if isinstance(getattr(core, n), type) and hasattr(getattr(core, n), "get_params")}
)


@pytest.mark.parametrize("name", WITH_PARAMS)
def test_signature_defaults_are_what_get_params_reports(name):
    cls = getattr(core, name)
    given = REQUIRED.get(name, {})
    params = cls(**given).get_params()
    signature = inspect.signature(cls).parameters
    assert sorted(params) == sorted(signature)
    for key, p in signature.items():
        if p.default is Ellipsis:
            continue  # "...": the default follows from other arguments; the key is reported
        expected = given[key] if p.default is inspect.Parameter.empty else p.default
        assert params[key] == expected and type(params[key]) is type(expected), key


# ----- lists of names

# Four blobs of positive rows (the NMF projections take only those), and the same rows on the simplex.
_rng = np.random.default_rng(0)
X = np.vstack([_rng.normal(c, 0.3, size=(60, 3)) for c in [[4, 4, 4], [8, 1, 3], [1, 8, 6], [6, 7, 1]]])
SIMPLEX = X / X.sum(axis=1, keepdims=True)
_csr = sp.csr_matrix(X)
CSR = (_csr.data, _csr.indices.astype(np.int64), _csr.indptr.astype(np.int64), X.shape[1])
TREE = dict(max_leaves=40)


def works(call):
    """True when `call` runs; False when it raises ValueError (any other exception fails the test)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            call()
        except ValueError:
            return False
    return True


def refusal(call):
    with pytest.raises(ValueError) as info:
        call()
    return str(info.value)


def quoted(text, mark="'"):
    return re.findall(f"{mark}([^{mark}]+){mark}", text)


def between(text, start, end):
    """The part of `text` (whitespace folded) after the first `start` and before the next `end`."""
    text = " ".join(text.split())
    head = text.index(start) + len(start)
    return text[head : text.index(end, head)]


@functools.cache
def fitted(method):
    return core.Sorvan(method=method, n_clusters=3, **TREE).fit(X)


@functools.cache
def projected(projection):
    return core.Sorvan(method="kmeans", n_clusters=3, projection=projection, projection_dim=2, **TREE).fit(X)


@functools.cache
def labels(method, k):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return core.fit_predict(X, method=method, n_clusters=k, **TREE)


@functools.cache
def accepts_no_k(method):
    # A bound of 8 keeps the directional heads' searches short (every count up to the bound, with restarts).
    return works(lambda: core.fit_predict(X, method=method, n_clusters=0, auto_k_max=8, **TREE))


def follows_k(method):
    return not np.array_equal(labels(method, 2), labels(method, 4))


FIT_PREDICT_DOC = core.fit_predict.__doc__

# (what, the names listed, whether a name works, names that work but a text fixed as it is does not name).
LISTS = [
    ("Sorvan method", lambda: quoted(refusal(lambda: core.Sorvan(method="?"))),
     lambda m: works(lambda: core.Sorvan(method=m)), ()),
    ("fit_predict method", lambda: quoted(refusal(lambda: core.fit_predict(X, method="?"))),
     lambda m: works(lambda: labels(m, 3)), ()),
    ("fit_predict_sparse method", lambda: quoted(refusal(lambda: core.fit_predict_sparse(*CSR, method="?"))),
     lambda m: works(lambda: core.fit_predict_sparse(*CSR, n_clusters=3, method=m)), ()),
    ("feature", lambda: quoted(refusal(lambda: core.Sorvan(feature="?"))),
     lambda f: works(lambda: core.Sorvan(feature=f, method="kmeans")), ()),
    ("distance", lambda: quoted(refusal(lambda: core.Sorvan(distance="?"))),
     lambda d: works(lambda: core.Sorvan(distance=d)), ()),
    ("absorb", lambda: quoted(refusal(lambda: core.Sorvan(absorb="?"))),
     lambda a: works(lambda: core.Sorvan(absorb=a, chi2_scale=1.0)), ()),
    # The docstring's text leaves out "subspace", which fit_predict takes.
    ("fit_predict absorb, docstring", lambda: quoted(between(FIT_PREDICT_DOC, "absorb selects", "threshold is"), '"'),
     lambda a: works(lambda: core.fit_predict(X, absorb=a, chi2_scale=1.0, n_clusters=3, **TREE)), ("subspace",)),
    ("projection", lambda: quoted(refusal(lambda: core.Sorvan(projection="?"))),
     lambda p: works(lambda: core.Sorvan(projection=p)), ()),
    ("n_init", lambda: quoted(between(refusal(lambda: core.Sorvan(method="gmm", n_init=2)), "(", ")")),
     lambda m: works(lambda: core.Sorvan(method=m, n_init=2)), ()),
    ("n_clusters=0 chosen, message",
     lambda: quoted(refusal(lambda: core.Sorvan(method="spectral", n_clusters=0)).split("chooses it:")[1]),
     lambda m: accepts_no_k(m) and follows_k(m), ()),
    ("n_clusters=0 chosen, fit_predict docstring",
     lambda: quoted(between(FIT_PREDICT_DOC, "The heads that choose it:", ".")),
     lambda m: accepts_no_k(m) and follows_k(m), ()),
    ("n_clusters=0 ignored, fit_predict docstring",
     lambda: quoted(between(FIT_PREDICT_DOC, "'gmm-toeplitz-gs'.", "find their own count")),
     lambda m: accepts_no_k(m) and not follows_k(m), ()),
    ("predict_proba", lambda: quoted(refusal(lambda: fitted("kmeans").predict_proba(X))),
     lambda m: works(lambda: fitted(m).predict_proba(X)), ()),
    # The text names the EM heads only; fuzzy c-means leaves its leaf memberships as the posterior table too.
    ("microcluster_proba_", lambda: quoted(refusal(lambda: fitted("kmeans").microcluster_proba_)),
     lambda m: works(lambda: fitted(m).microcluster_proba_), ("fuzzy-cmeans",)),
    ("components_", lambda: quoted(refusal(lambda: projected("none").components_)),
     lambda p: works(lambda: projected(p).components_), ()),
    ("reconstruction_err_", lambda: quoted(refusal(lambda: projected("none").reconstruction_err_)),
     lambda p: works(lambda: projected(p).reconstruction_err_), ()),
    ("outlier_scores metric", lambda: quoted(refusal(lambda: fitted("kmeans").outlier_scores(X, metric="?")))[:-1],
     lambda m: works(lambda: fitted("kmeans").outlier_scores(X, metric=m)), ()),
    ("mapper lens", lambda: quoted(refusal(lambda: fitted("kmeans").mapper(lens="?"))),
     lambda lens: works(lambda: fitted("kmeans").mapper(lens=lens)), ()),
    ("mapper lens, docstring", lambda: quoted(between(core.Sorvan.mapper.__doc__, "filter function (", ")"), "`"),
     lambda lens: works(lambda: fitted("kmeans").mapper(lens=lens)), ()),
    ("mapper link", lambda: quoted(refusal(lambda: fitted("kmeans").mapper(link="?"))),
     lambda link: works(lambda: fitted("kmeans").mapper(link=link)), ()),
    ("BregmanSorvan method",
     lambda: quoted(refusal(lambda: core.BregmanSorvan(method="?").fit_predict(SIMPLEX)), '"')[1:],
     lambda m: works(lambda: core.BregmanSorvan(n_clusters=3, method=m).fit_predict(SIMPLEX)), ()),
    ("BregmanSorvan method, docstring", lambda: quoted(between(core.BregmanSorvan.__doc__, "a head (", ")"), '"'),
     lambda m: works(lambda: core.BregmanSorvan(n_clusters=3, method=m).fit_predict(SIMPLEX)), ()),
    ("BregmanSorvan divergence",
     lambda: quoted(refusal(lambda: core.BregmanSorvan(divergence="?").fit_predict(SIMPLEX)), '"')[1:],
     lambda d: works(lambda: core.BregmanSorvan(n_clusters=3, divergence=d).fit_predict(SIMPLEX)), ()),
]  # fmt: skip


@functools.cache
def every_listed_name():
    """The names all the lists hold: each list is held to the whole set, so a name of another list, or of another
    keyword, that a call takes though its list leaves it out is found too."""
    return frozenset(n for _, listed, _, _ in LISTS for n in listed())


@pytest.mark.parametrize("listed, accepted, unlisted", [row[1:] for row in LISTS], ids=[row[0] for row in LISTS])
def test_a_list_of_names_names_what_works(listed, accepted, unlisted):
    names = listed()
    assert len(names) == len(set(names)) and not set(names) & set(unlisted)
    candidates = every_listed_name() | set(unlisted) | {"?"}
    assert sorted(n for n in candidates if accepted(n)) == sorted(set(names) | set(unlisted))
